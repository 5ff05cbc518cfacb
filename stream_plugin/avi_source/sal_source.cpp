/*
 * Routes each SAL call to the file or HTTP source through a table of SalKind function pointers.
 * SAL_Open picks the kind from the URL and leaves creating the object to that kind's open; the
 * later calls look the kind up again from the object's tag and hand their arguments on unchanged.
 * A null source or an unknown tag gives -1, or no action in SAL_Close. The text of a failed open
 * is kept apart, per thread, since such an open may leave no object to ask.
 */
#include "stream_plugin/avi_source/sal_source.h"

#include <cstring>

#include "stream_plugin/avi_source/hfb_log.h"
#include "stream_plugin/avi_source/http_source.h"

namespace {

// Kinds other than the file source; the file source serves every URL without "http://".
const SalKind* const sal_kinds[] = {&file_source_kind, &http_source_kind};

const SalKind* sal_kind_of_tag(uint32_t tag)
{
    for (const SalKind* k : sal_kinds)
        if (k->tag == tag) return k;
    return nullptr;
}

const SalKind* sal_kind_of(SalSource* s)
{
    return s ? sal_kind_of_tag(s->tag) : nullptr;
}

struct sal_error_entry {
    int code;
    const char* text;
};
const sal_error_entry sal_errors[] = {
    {SAL_ERR_WSASTARTUP, "Error with WSAStartup"},
    {SAL_ERR_SOCKET_CREATE, "Error creating socket"},
    {SAL_ERR_RESOLVING_HOSTNAME, "Error resolving hostname"},
    {SAL_ERR_SERVER_CONNECTION, "Error connecting to server"},
    {SAL_ERR_SENDING_DATA, "Error sending data"},
    {SAL_ERR_RECEIVING_DATA, "Error receiving data"},
    {SAL_ERR_404_FILE_NOT_FOUND, "Error file not found "},
    {SAL_ERR_PARSING_HTTP_HEADER, "Error parsing http header"},
    {SAL_ERR_PARSING_CONTENT_LEN, "Error parsing content length"},
    {SAL_ERR_CONNECTION_TIMED_OUT, "Error Connection timed out"},
    {SAL_ERR_OPENING_FILE, "Error opening file"},
    {SAL_ERR_HTTP_STATUS, "Error status from server"},
};

// Static storage starts zeroed, so a thread that has opened nothing reads "".
thread_local char sal_open_error[256];

} // namespace

const char* SAL_LastOpenError(void)
{
    return sal_open_error;
}

void sal_set_open_error(const char* text)
{
    std::strncpy(sal_open_error, text ? text : "", sizeof sal_open_error - 1);
    // strncpy writes no terminator when the text fills the 255 bytes it may copy.
    sal_open_error[sizeof sal_open_error - 1] = 0;
}

const char* sal_error_text(int code)
{
    for (const sal_error_entry& e : sal_errors)
        if (e.code == code) return e.text;
    return nullptr;
}

int SAL_Open(const char* url, SalSource** out, const SalStart* start)
{
    if (!url) return -1;
    uint32_t tag = std::strstr(url, "http://") ? SAL_TAG_HTTP : SAL_TAG_FILE;
    const SalKind* k = sal_kind_of_tag(tag);
    if (!k) {
        hfb_log_error("SAL_Open: no source for %s\n", tag == SAL_TAG_HTTP ? "http" : "file");
        return -1;
    }
    // Cleared before the open, so a source that fails without giving a reason does not leave an
    // earlier open's text behind.
    sal_set_open_error("");
    return k->open(url, out, start);
}

void SAL_Close(SalSource* s)
{
    if (const SalKind* k = sal_kind_of(s)) k->close(s);
}

int SAL_Read(SalSource* s, void* dst, int n)
{
    const SalKind* k = sal_kind_of(s);
    return k ? k->read(s, dst, n) : -1;
}

int SAL_ReadFull(SalSource* s, void* dst, int n)
{
    const SalKind* k = sal_kind_of(s);
    return k ? k->read_full(s, dst, n) : -1;
}

int64_t SAL_Seek(SalSource* s, int64_t offset, int whence)
{
    const SalKind* k = sal_kind_of(s);
    return k ? k->seek(s, offset, whence) : -1;
}

int SAL_GetName(SalSource* s, char* dst, int size)
{
    const SalKind* k = sal_kind_of(s);
    return k ? k->get_name(s, dst, size) : -1;
}

int64_t SAL_Remaining(SalSource* s)
{
    const SalKind* k = sal_kind_of(s);
    return k ? k->remaining(s) : -1;
}

int SAL_GetError(SalSource* s, int* code, char* dst, int size)
{
    const SalKind* k = sal_kind_of(s);
    // Set before the dispatch, so the caller's code is defined even for a bad source.
    if (code) *code = 0;
    return k ? k->get_error(s, code, dst, size) : -1;
}
