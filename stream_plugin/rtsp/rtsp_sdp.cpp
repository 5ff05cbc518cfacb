// SDP look-ups, the data format and clip-info texts built from them, and the in-band
// data-format entries.
#include "stream_plugin/rtsp/rtsp_sdp.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stream_plugin/rtsp/rtsp_plugin.h"
#include "zel_util/zel_buffer.h"
#include "zel_util/zel_log.h"
#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

// p must point into sdp itself, since p[-1] is read for each p but the first. A lone LF before p
// is enough for a line start.
bool line_start(const char* sdp, const char* p)
{
    return p == sdp || p[-1] == '\n';
}

// The next "m=" that begins a line, from p on, or NULL.
const char* next_media(const char* sdp, const char* p)
{
    // A match inside a line is passed over: in "a=fm=1" the "m=" follows an f, so the search
    // resumes one character later.
    for (const char* q = strstr(p, "m="); q; q = strstr(q + 1, "m="))
        if (line_start(sdp, q)) return q;
    return nullptr;
}

// The end of the line at p: its CR LF, or the end of the text or section when it has none.
const char* line_end(const char* p, const char* limit)
{
    // Only CR LF ends a line here. q[1] may lie at limit, which is still within the NUL-terminated
    // text.
    for (const char* q = p; q < limit && *q; ++q)
        if (q[0] == '\r' && q[1] == '\n') return q;
    const char* q = p;
    while (q < limit && *q) ++q;
    return q;
}

// First occurrence of sub in [begin, end).
const char* find_in(const char* begin, const char* end, const char* sub)
{
    // An empty or reversed range must stop here, or the negative length would turn into a huge
    // size_t. memmem works by lengths, so a match cannot run on into the next medium's section.
    if (end <= begin) return nullptr;
    return static_cast<const char*>(
        memmem(begin, static_cast<size_t>(end - begin), sub, strlen(sub)));
}

const char* find_in_nocase(const char* begin, const char* end, const char* sub)
{
    const size_t n = strlen(sub);
    for (const char* p = begin; p + n <= end; ++p)
        if (strncasecmp(p, sub, n) == 0) return p;
    return nullptr;
}

// Gives the bounds a look-up may search. A negative index selects the session part, up to the
// first "m=" line or the whole text when there are no media; 0 and above select that medium. The
// bounds point into sdp and nothing is allocated.
int section(const char* sdp, int index, const char** begin, const char** end)
{
    if (!sdp) return OV_INVALID_PARAMS;
    const char* first = next_media(sdp, sdp);
    if (index < 0) {
        *begin = sdp;
        *end = first ? first : sdp + strlen(sdp);
        return OV_OK;
    }
    return sdp_find_media(sdp, index, begin, end);
}

// The first line of [begin, end) that begins with "c=", as [*cb, *ce).
bool find_c_line(const char* sdp, const char* begin, const char* end, const char** cb,
                 const char** ce)
{
    // "c=" can also occur inside a line, as in "a=sync=1", hence the line_start test. *cb and *ce
    // stay unset when the result is false.
    for (const char* p = find_in(begin, end, "c="); p; p = find_in(p + 1, end, "c=")) {
        if (line_start(sdp, p)) {
            *cb = p;
            *ce = line_end(p, end);
            return true;
        }
    }
    return false;
}

bool c_line_is_multicast(const char* cb, const char* ce)
{
    if (find_in(cb, ce, "/")) return true;
    const char* ip4 = find_in(cb, ce, "IP4");
    if (!ip4) return false;
    const char* p = ip4 + 3;
    if (p >= ce || *p != ' ') return false;
    while (p < ce && *p == ' ') ++p;
    if (p >= ce || !isdigit(static_cast<unsigned char>(*p))) return false;
    const int first = atoi(p);
    return first >= 224 && first <= 239;
}

// The number at p (0 when there is none, as atof reads it); false when it is unusable.
bool read_npt(const char* p, double* out)
{
    char* stop = nullptr;
    const double v = strtod(p, &stop);
    if (stop == p) {
        *out = 0.0;
        return true;
    }
    // Written as a negated range test so that a NaN from strtod, which fails both comparisons, is
    // refused too.
    if (!(v >= 0.0 && v <= SDP_MAX_NPT_SECONDS)) return false;
    *out = v;
    return true;
}

} // namespace

// Returns 1, or 0 with both outputs untouched. "10.5-20" gives 10.5 and 20, "-20" gives 0 and 20,
// and "10-" gives 10 with -1 for an open end. Without a dash *end keeps the caller's value, so it
// must be set beforehand.
int sdp_read_npt_range(const char* value, double* start, double* end)
{
    if (!value || !start || !end) return 0;
    double s = 0.0;
    if (*value != '-' && !read_npt(value, &s)) return 0;
    const char* dash = strchr(value, '-');
    double e = *end;
    if (dash && !dash[1])
        e = -1.0;
    else if (dash && !read_npt(dash + 1, &e))
        return 0;
    *start = s;
    *end = e;
    return 1;
}

// Counting stops at SDP_MAX_MEDIA + 1, so a long text costs no more while a caller can still tell
// that there are too many media.
int sdp_count_media(const char* sdp)
{
    if (!sdp) return 0;
    int n = 0;
    for (const char* p = next_media(sdp, sdp); p && n <= SDP_MAX_MEDIA; p = next_media(sdp, p + 2))
        ++n;
    return n;
}

int sdp_find_media(const char* sdp, int index, const char** begin, const char** end)
{
    if (!sdp || index < 0 || !begin || !end) return OV_INVALID_PARAMS;
    const char* p = next_media(sdp, sdp);
    // Starting at p + 2 steps over the "m=" already found, which would otherwise match again.
    for (int i = 0; p && i < index; ++i) p = next_media(sdp, p + 2);
    if (!p) return OV_INVALID_PARAMS;
    const char* next = next_media(sdp, p + 2);
    *begin = p;
    *end = next ? next : p + strlen(p);
    return OV_OK;
}

// Copies what follows the first occurrence of name in the section up to the line's end, without
// leading blanks. The caller frees the copy with zel_free. A missing attribute gives
// OV_INVALID_PARAMS, just like a missing medium, while an attribute with nothing behind it gives
// an empty text and OV_OK.
int sdp_get_attribute(const char* sdp, int index, const char* name, char** value)
{
    if (!sdp || !name || !value) return OV_INVALID_PARAMS;
    *value = nullptr;
    const char* b;
    const char* e;
    int rv = section(sdp, index, &b, &e);
    if (rv != OV_OK) return rv;
    // The name may come with or without its "a=". How much of it is passed decides where the value
    // starts: "rtpmap" leaves ":96 ...", "fmtp:" leaves "96 ...".
    const std::string key =
        strncmp(name, "a=", 2) == 0 ? std::string(name) : "a=" + std::string(name);
    const char* at = find_in(b, e, key.c_str());
    if (!at) return OV_INVALID_PARAMS;
    const char* v = at + key.size();
    while (v < e && *v == ' ') ++v;
    const char* ve = line_end(v, e);
    const size_t n = static_cast<size_t>(ve - v);
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    if (!out) return OV_NO_MEM;
    memcpy(out, v, n);
    out[n] = 0;
    *value = out;
    return OV_OK;
}

int sdp_get_control(const char* sdp, int index, char* field, int size)
{
    if (!field || size < 1) return OV_INVALID_PARAMS;
    field[0] = 0;
    char* value = nullptr;
    int rv = sdp_get_attribute(sdp, index, "a=control:", &value);
    if (rv != OV_OK) return rv;
    const size_t n = strlen(value);
    // A control value that does not fit is refused, not cut, since a shortened one would name
    // something else. The NUL needs its place too: with size 255, 254 characters fit and 255 do
    // not.
    if (n >= static_cast<size_t>(size)) {
        zel_free(value);
        return OV_INVALID_PARAMS;
    }
    memcpy(field, value, n + 1);
    zel_free(value);
    return OV_OK;
}

// Copies the whole text behind "m=", such as "video 0 RTP/AVP 96"; rtsp_build_data_format cuts it
// at the first blank to get the type. Unlike in sdp_get_control, a text that is too long is cut to
// size - 1 characters.
int sdp_get_media_name(const char* sdp, int index, char* field, int size)
{
    if (!field || size < 1) return OV_INVALID_PARAMS;
    field[0] = 0;
    const char* b;
    const char* e;
    int rv = sdp_find_media(sdp, index, &b, &e);
    if (rv != OV_OK) return rv;
    const char* v = b + 2;
    const char* ve = line_end(v, e);
    size_t n = static_cast<size_t>(ve - v);
    if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
    memcpy(field, v, n);
    field[n] = 0;
    return OV_OK;
}

int sdp_media_is_rtp(const char* sdp, int index)
{
    const char* b;
    const char* e;
    if (sdp_find_media(sdp, index, &b, &e) != OV_OK) return 0;
    return find_in(b, line_end(b, e), "RTP") ? 1 : 0;
}

// Plain "RTP/AVP" counts as UDP, and so does "RTP/AVP/UDP"; "RTP/AVP/TCP" gives 0.
int sdp_media_is_udp(const char* sdp, int index)
{
    const char* b;
    const char* e;
    if (sdp_find_media(sdp, index, &b, &e) != OV_OK) return 0;
    const char* le = line_end(b, e);
    const char* avp = find_in(b, le, "RTP/AVP");
    if (!avp) return 0;
    const char* after = avp + 7;
    if (after >= le || *after != '/') return 1;
    // Comparing the match with after + 1 demands that UDP follows the slash directly; one further
    // along the line does not count.
    return find_in_nocase(after + 1, le, "UDP") == after + 1 ? 1 : 0;
}

int sdp_session_is_multicast(const char* sdp)
{
    const char* b;
    const char* e;
    if (section(sdp, -1, &b, &e) != OV_OK) return 0;
    const char* cb;
    const char* ce;
    return find_c_line(sdp, b, e, &cb, &ce) && c_line_is_multicast(cb, ce) ? 1 : 0;
}

int sdp_media_is_multicast(const char* sdp, int index)
{
    const char* b;
    const char* e;
    if (sdp_find_media(sdp, index, &b, &e) != OV_OK) return 0;
    const char* cb;
    const char* ce;
    if (find_c_line(sdp, b, e, &cb, &ce) && c_line_is_multicast(cb, ce)) return 1;
    return sdp_session_is_multicast(sdp);
}

int sdp_get_multicast_address(const char* sdp, int index, char** address, uint16_t* port)
{
    if (!address || !port) return OV_INVALID_PARAMS;
    *address = nullptr;
    const char* b;
    const char* e;
    if (sdp_find_media(sdp, index, &b, &e) != OV_OK) return OV_ERROR;
    const char* mle = line_end(b, e);
    const char* blank = find_in(b, mle, " ");
    if (!blank) return OV_ERROR;
    // strtol stops at the first character that is no digit, so "5004/2" gives 5004. The range test
    // must precede the narrowing to uint16_t.
    const long p = strtol(blank + 1, nullptr, 10);
    if (p <= 0 || p > 65535) return OV_ERROR;
    const char* cb;
    const char* ce;
    bool found = find_c_line(sdp, b, e, &cb, &ce);
    if (!found) {
        const char* sb = nullptr;
        const char* se = nullptr;
        found = section(sdp, -1, &sb, &se) == OV_OK && find_c_line(sdp, sb, se, &cb, &ce);
    }
    if (!found) return OV_ERROR;
    const char* ip4 = find_in(cb, ce, "IP4");
    if (!ip4) return OV_ERROR;
    const char* a = ip4 + 3;
    while (a < ce && *a == ' ') ++a;
    const char* ae = a;
    while (ae < ce && *ae != '/') ++ae;
    if (ae == a) return OV_ERROR;
    const size_t n = static_cast<size_t>(ae - a);
    char* out = static_cast<char*>(zel_malloc(static_cast<uint32_t>(n + 1)));
    if (!out) return OV_NO_MEM;
    memcpy(out, a, n);
    out[n] = 0;
    *address = out;
    *port = static_cast<uint16_t>(p);
    return OV_OK;
}

// --- data format and clip info ---

namespace {

struct fmtp_row {
    const char* name;
    // Needs one "%s", the place where fill_form puts the value; the form is not used as a printf
    // format.
    const char* form;
    // False keeps the parameter out of the clip info; the in-band data format still takes it.
    bool clip;
};

const fmtp_row fmtp_rows[] = {
    {"width", ",w=%s", true},
    {"height", ",h=%s", true},
    {"aspectwidth", ",presw=%s", true},
    {"aspectheight", ",presh=%s", true},
    {"rate", ",rate=%s", true},
    {"scale", ",scale=%s", true},
    {"formattag", ",type=%s", true},
    {"channels", ",nc=%s", true},
    {"samplespersec", ",sr=%s", true},
    {"blockalign", ",balgn=%s", false},
    {"avgbytespersec", ",avg_bps=%s", false},
    {"bitspersample", ",bits_ps=%s", false},
    {"extra", ",extra=%s", false},
};

// The row form with the value in place of its "%s".
std::string fill_form(const char* form, const std::string& value)
{
    std::string s(form);
    const size_t at = s.find("%s");
    return s.substr(0, at) + value + s.substr(at + 2);
}

} // namespace

// The compare is exact, case included. NULL has two meanings that *found separates: "blockalign"
// with clip set gives 1 and is left out by the caller, while an unknown name gives 0 and goes into
// the data format as it stands.
const char* rtsp_translate_fmtp(const char* name, int clip, int* found)
{
    if (found) *found = 0;
    if (!name) return nullptr;
    for (const fmtp_row& r : fmtp_rows) {
        if (strcmp(r.name, name) == 0) {
            if (found) *found = 1;
            if (clip && !r.clip) return nullptr;
            return r.form;
        }
    }
    return nullptr;
}

// Builds one piece per medium, joined by "&". Video with rtpmap "96 X-MQ62/90000" and fmtp "96
// width=640;height=480" becomes "media=video,type=MQ62,w=640,h=480", with "cf=OVRTP|" in front
// when clip is 0. A medium without a usable rtpmap ends the loop with an error, yet *out still
// gets the text built so far, so the caller must free it whatever the result.
int rtsp_build_data_format(RtspPlugin* plug, int clip, char** out)
{
    if (!plug || !out) return OV_INVALID_PARAMS;
    *out = nullptr;
    const char* sdp = plug->content.sdp;
    std::string text;
    int rv = OV_OK;
    for (int i = 0; sdp && i < plug->num_media && rv == OV_OK; ++i) {
        char name[RTSP_FIELD_SIZE];
        int lrv = sdp_get_media_name(sdp, i, name, sizeof(name));
        ZEL_ASSERT(!lrv);
        char* blank = strchr(name, ' ');
        if (blank) *blank = 0;

        char* rtpmap = nullptr;
        rv = sdp_get_attribute(sdp, i, "rtpmap", &rtpmap);
        if (rv != OV_OK) break;
        // ":96 X-MQ62/90000": the encoding runs from the first blank to the next "/".
        const char* enc = strchr(rtpmap, ' ');
        std::string encoding;
        if (enc) {
            ++enc;
            const char* slash = strchr(enc, '/');
            encoding.assign(enc, slash ? static_cast<size_t>(slash - enc) : strlen(enc));
        }
        zel_free(rtpmap);
        if (encoding.empty()) {
            rv = OV_INVALID_PARAMS;
            break;
        }
        if (encoding.size() >= 2 && strncasecmp(encoding.c_str(), "x-", 2) == 0)
            encoding.erase(0, 2);

        char* fmtp = nullptr;
        const int fmtp_rv = sdp_get_attribute(sdp, i, "fmtp:", &fmtp);

        const bool video = strncasecmp(name, "video", 5) == 0;
        const bool audio = strncasecmp(name, "audio", 5) == 0;
        if (!video && !audio) {
            RTSP_INFO("rtsp_plugin: data_format: unhandled mediatype:%s\n", name);
        } else {
            // For audio whose fmtp has a formattag the type is left out below, because the
            // formattag row adds its own ",type=" and the field would appear twice.
            if (!clip) text += "cf=OVRTP|";
            if (video)
                text += "media=video,type=" + encoding;
            else if (fmtp && strstr(fmtp, "formattag"))
                text += "media=audio";
            else
                text += "media=audio,type=" + encoding;
            // The fmtp value begins with the payload type, as in "96 width=640", so the parameters
            // start after the first blank.
            const char* params = fmtp ? strchr(fmtp, ' ') : nullptr;
            if (params) {
                const char* p = params + 1;
                while (*p) {
                    const char* semi = strchr(p, ';');
                    const std::string param(p, semi ? static_cast<size_t>(semi - p) : strlen(p));
                    p = semi ? semi + 1 : p + strlen(p);
                    // Only the first "=" splits, so a value that itself ends in "=" stays whole. A
                    // parameter without one is dropped.
                    const size_t eq = param.find('=');
                    if (eq == std::string::npos) continue;
                    const std::string key = param.substr(0, eq);
                    int found = 0;
                    const char* form = rtsp_translate_fmtp(key.c_str(), clip, &found);
                    if (found) {
                        if (!form || (audio && strncasecmp(form, ",pres", 5) == 0)) continue;
                        text += fill_form(form, param.substr(eq + 1));
                    } else if (!clip) {
                        text += "," + param;
                    }
                }
            }
        }
        zel_free(fmtp);
        // A medium without an fmtp line is described without its fields; the player's
        // set-up decides whether anything can take it.
        if (fmtp_rv == OV_NO_MEM) rv = fmtp_rv;
        // Added even after an unhandled medium that wrote nothing, so that piece i belongs to
        // medium i; new_data_format relies on this when it splits the text.
        if (i + 1 < plug->num_media) text += "&";
    }
    char* result = static_cast<char*>(zel_malloc(static_cast<uint32_t>(text.size() + 1)));
    if (!result) return OV_NO_MEM;
    memcpy(result, text.c_str(), text.size() + 1);
    RTSP_DEBUG("rtsp_plugin: clipinfo:%d data_format: %s\n", clip, result);
    *out = result;
    return rv;
}

// content.sdp may be NULL: there are then no media, the range is 0 to -1 and the clip info is
// empty. A failure to build the clip info does not change the result.
int rtsp_ParseDescribeSdp(RtspPlugin* plug)
{
    const char* sdp = plug->content.sdp;
    plug->num_media = sdp_count_media(sdp);
    const char* sb;
    const char* se;
    if (sdp && section(sdp, -1, &sb, &se) == OV_OK && find_in(sb, se, "a=X-record:ok"))
        plug->recordable = 1;
    char* range = nullptr;
    // Only the first medium's section is searched for the range. "0-30.5" gives 0 and 30.5; an end
    // of -1 means open.
    if (sdp && plug->num_media > 0 && sdp_get_attribute(sdp, 0, "a=range:npt=", &range) == OV_OK) {
        if (!sdp_read_npt_range(range, &plug->range_start, &plug->range_end)) {
            RTSP_ERROR("rtsp_plugin: SDP range npt=%s is out of range, ignored\n", range);
            plug->range_start = 0.0;
            plug->range_end = -1.0;
        }
        zel_free(range);
    } else {
        plug->range_start = 0.0;
        plug->range_end = -1.0;
    }
    // The old text is freed first, so that parsing another DESCRIBE reply does not leak it.
    zel_free(plug->clipinfo_streams);
    plug->clipinfo_streams = nullptr;
    const int rv = rtsp_build_data_format(plug, 1, &plug->clipinfo_streams);
    ZEL_ASSERT(!rv);
    return OV_OK;
}

// Gives each stream that was set up its piece of the data format, as an entry with no payload and
// the text in its metadata. Stream i takes piece i, so the streams must stand in the order of the
// SDP's media. A stream whose write fails is passed over and the others still get theirs.
int new_data_format(RtspPlugin* plug)
{
    char* text = nullptr;
    const int built = rtsp_build_data_format(plug, 0, &text);
    // Only a missing text ends the step; one cut short by an error is still handed out, as far as
    // its pieces go.
    if (!ZEL_ASSERT(text && built == OV_OK) && !text) return built;
    const char* p = text;
    for (int i = 0; i < plug->num_media && i < plug->numRTPStreamsSetup; ++i) {
        const char* amp = strchr(p, '&');
        const size_t len = amp ? static_cast<size_t>(amp - p) : strlen(p);
        zel_buffer_entry e{};
        // The metadata holds the entry header and then the text, so a piece of 40 characters needs
        // OV_ENTRY_HEADER_SIZE + 40.
        e.msize = OV_ENTRY_HEADER_SIZE + static_cast<int32_t>(len);
        e.size = 0;
        // The order matters: reserve room by msize, fill meta_data, then commit. meta_data is
        // written only once the reservation has succeeded.
        int rv = zel_buffer_get_write_buffer(plug->buffer, i, &e);
        if (ZEL_ASSERT(rv == OV_OK)) {
            write_entry_header(e.meta_data, 0, 0, reinterpret_cast<const uint8_t*>(p),
                               static_cast<uint32_t>(len));
            e.size = 0;
            rv = zel_buffer_commit(plug->buffer, i, &e, 1);
            ZEL_ASSERT(rv == OV_OK);
        }
        if (!amp) break;
        p = amp + 1;
    }
    zel_free(text);
    return OV_OK;
}
