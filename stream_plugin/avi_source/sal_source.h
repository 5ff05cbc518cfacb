// Source layer: one byte-stream interface over the kinds of source the file reader reads
// (a local file; an HTTP resource joins the same table). The kind is chosen once, at open,
// from the URL; every later call dispatches on the tag word at the start of the object.
#pragma once

#include <cstdint>
#include <cstdio>

// Tag words: the four bytes "file" and "http" as they lie in memory.
#define SAL_TAG_FILE 0x656c6966u
#define SAL_TAG_HTTP 0x70747468u

// Error codes shared by the sources and the container parser's error text.
#define SAL_ERR_WSASTARTUP (-12)
#define SAL_ERR_SOCKET_CREATE (-13)
#define SAL_ERR_RESOLVING_HOSTNAME (-14)
#define SAL_ERR_SERVER_CONNECTION (-15)
#define SAL_ERR_SENDING_DATA (-16)
#define SAL_ERR_RECEIVING_DATA (-17)
#define SAL_ERR_404_FILE_NOT_FOUND (-18)
#define SAL_ERR_PARSING_HTTP_HEADER (-19)
#define SAL_ERR_PARSING_CONTENT_LEN (-20)
#define SAL_ERR_CONNECTION_TIMED_OUT (-21)
#define SAL_ERR_OPENING_FILE (-22)
// The server answered with a status other than success or not found.
#define SAL_ERR_HTTP_STATUS (-23)
// Answer of the error setters for a code that has no text.
#define SAL_ERR_NO_TEXT (-11)

// Every source object begins with its tag word.
struct SalSource {
    uint32_t tag;
};

// Where an open starts. new_source 0 lets an HTTP source re-request into an existing object.
struct SalStart {
    int64_t offset;
    int32_t new_source;
};

// One kind of source: its tag and its operations.
struct SalKind {
    uint32_t tag;
    int (*open)(const char* url, SalSource** out, const SalStart* start);
    void (*close)(SalSource* s);
    int (*read)(SalSource* s, void* dst, int n);
    int (*read_full)(SalSource* s, void* dst, int n);
    int64_t (*seek)(SalSource* s, int64_t offset, int whence);
    int (*get_name)(SalSource* s, char* dst, int size);
    int64_t (*remaining)(SalSource* s);
    int (*get_error)(SalSource* s, int* code, char* dst, int size);
};

// The code's text, or NULL for a code without one.
const char* sal_error_text(int code);
// Why the calling thread's last failed open failed, as a source put it ("" when it did not
// say): the open's code alone cannot carry a server's status or a socket error.
const char* SAL_LastOpenError(void);
void sal_set_open_error(const char* text);

int SAL_Open(const char* url, SalSource** out, const SalStart* start);
void SAL_Close(SalSource* s);
int SAL_Read(SalSource* s, void* dst, int n);
int SAL_ReadFull(SalSource* s, void* dst, int n);
int64_t SAL_Seek(SalSource* s, int64_t offset, int whence);
int SAL_GetName(SalSource* s, char* dst, int size);
// Bytes that can be read without waiting; -1 for a bad source.
int64_t SAL_Remaining(SalSource* s);
// The source's last error: its code (0 for none) and text. 0, or -1 for a bad source or a
// text that does not fit (the code is stored all the same).
int SAL_GetError(SalSource* s, int* code, char* dst, int size);

// The file source (the kind for every URL without "http://").
struct FileSource;
extern const SalKind file_source_kind;
int file_source_open(const char* name, SalSource** out, const SalStart* start);
void file_source_close(SalSource* s);
int file_source_read(SalSource* s, void* dst, int n);
int64_t file_source_seek(SalSource* s, int64_t offset, int whence);
int file_source_name(SalSource* s, char* dst, int size);
int64_t file_source_remaining(SalSource* s);
int file_source_get_error(SalSource* s, int* code, char* dst, int size);
// Stores code's text (and " : " detail) as the source's error; SAL_ERR_NO_TEXT for a code
// without text.
int file_source_set_error(FileSource* f, int code, const char* detail);
