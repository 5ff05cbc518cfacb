#include "zel_util/zel_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zel_util/zel_mem.h"
#include "zel_util/zel_result.h"

namespace {

char* dup(const char* s)
{
    char* p = static_cast<char*>(zel_malloc(static_cast<uint32_t>(std::strlen(s) + 1)));
    std::strcpy(p, s);
    return p;
}

std::string or_null(const char* s)
{
    return s ? s : "(null)";
}

TEST(StringPos, AbsentTextGivesTheLength)
{
    struct Case {
        const char* s;
        const char* sub;
        int pos;
    } cases[] = {{"abcdef", "cd", 2}, {"abcdef", "xy", 6}, {"", "a", 0}, {"aaa", "a", 0}};
    for (const Case& c : cases) EXPECT_EQ(util_strpos(c.s, c.sub), c.pos) << c.s << " " << c.sub;
}

TEST(StringPos, AnyOfAListGivesTheSmallest)
{
    struct Case {
        const char* s;
        const char* list;
        int pos;
    } cases[] = {
        {"key=1&x=2;y", "&|;", 5},
        {"key=1&x=2;y", ";|&", 5},
        {"abc", "x|y", 3},
        {"abc", "c||", 2},
        {"abc", "", 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(util_strpos_any(c.s, c.list, '|'), c.pos) << c.s << " " << c.list;
}

TEST(StringCopy, CopyUntilStopsAtTheTextAndAtTheDestinationSize)
{
    struct Case {
        const char* src;
        const char* sub;
        int size;
        const char* expected;
    } cases[] = {
        {"rtsp://h/x", "://", 16, "rtsp"},
        {"abc", "zz", 16, "abc"},
        {"abcdefg", "zz", 4, "abc"},
        {"abcdefg", "e", 1, ""},
    };
    for (const Case& c : cases) {
        char dst[24];
        std::memset(dst, 'Q', sizeof dst);
        util_strcpy_until(dst, c.src, c.sub, c.size);
        EXPECT_STREQ(dst, c.expected);
        EXPECT_EQ(dst[c.size], 'Q') << "wrote past the given size";
    }
}

TEST(StringSearch, BoundedSearchNeedsTheWholeMatchInsideTheLimit)
{
    const char* s = "xxcdxx";
    struct Case {
        const char* sub;
        int n;
        bool found;
    } cases[] = {
        {"cd", 4, true}, {"cd", 3, false}, {"cd", 100, true}, {"xx", 0, false}, {"cd", -1, false}};
    for (const Case& c : cases) {
        const char* r = util_strnstr(s, c.sub, c.n);
        EXPECT_EQ(r, c.found ? s + (c.sub[0] == 'c' ? 2 : 0) : nullptr) << c.sub << " " << c.n;
    }
}

TEST(StringSearch, CaseInsensitiveSearchesPointIntoTheSearchedText)
{
    const char* s = "Content-Length: 12\r\nCSeq: 3\r\n\r\nbody";
    EXPECT_EQ(util_stristr(s, "cseq"), s + 20);
    EXPECT_EQ(util_stristr(s, "absent"), nullptr);
    EXPECT_EQ(util_strnistr(s, "CONTENT-length", 14), s);
    EXPECT_EQ(util_strnistr(s, "CONTENT-length", 13), nullptr);
    const char* ab = "ab";
    EXPECT_EQ(util_strnistr(ab, "B", 1000), ab + 1);
    char writable[] = "Hello World";
    char* w = util_stristr(writable, "WORLD");
    ASSERT_EQ(w, writable + 6);
    *w = 'w';
    EXPECT_STREQ(writable, "Hello world");
}

TEST(StringSearch, BeforeStopOnlyFindsMatchesEndingBeforeIt)
{
    struct Case {
        const char* s;
        const char* sub;
        const char* stop;
        int at; // -1: none
    } cases[] = {
        {"a=1;b=2\r\n\r\nb=3", "b=", "\r\n\r\n", 4},
        {"a=1\r\n\r\nb=3", "b=", "\r\n\r\n", -1},
        {"a=1 b=3", "b=", "\r\n\r\n", 4}, // no stop: a plain search
        {"xab", "ab", "b", -1},           // the match would end past the stop's start
    };
    for (const Case& c : cases) {
        const char* r = util_strstr_before(c.s, c.sub, c.stop);
        EXPECT_EQ(r, c.at < 0 ? nullptr : c.s + c.at) << c.s;
    }
    const char* s = "Transport: x\r\nSESSION: 1\r\n\r\nSession: 2";
    EXPECT_EQ(util_stristr_before(s, "session:", "\r\n\r\n"), s + 14);
    EXPECT_EQ(util_stristr_before(s, "session:", "TRANSPORT"), util_stristr(s, "session:"));
    EXPECT_EQ(util_stristr_before(s, "session:", "Transport"), nullptr);
}

TEST(StringMisc, LowerCaseAndSkipBlanks)
{
    char s[] = "MiXeD 12";
    EXPECT_EQ(util_strlwr(s), s);
    EXPECT_STREQ(s, "mixed 12");
    EXPECT_STREQ(util_skip_spaces("   a b"), "a b");
    EXPECT_STREQ(util_skip_spaces("\ta"), "\ta"); // only blanks
}

TEST(StringFormat, TruncatesAndReturnsWhatItWrote)
{
    struct Case {
        int size;
        const char* text;
        int rv;
    } cases[] = {{4, "012", 3},
                 {10, "012345678", 9},
                 {11, "0123456789", 10},
                 {64, "0123456789", 10},
                 {1, "", 0}};
    for (const Case& c : cases) {
        char buf[80];
        std::memset(buf, 'Q', sizeof buf);
        EXPECT_EQ(util_snprintf(buf, c.size, "%s%d", "01234", 56789), c.rv) << c.size;
        EXPECT_STREQ(buf, c.text);
        EXPECT_EQ(buf[c.size], 'Q');
    }
    EXPECT_EQ(util_snprintf(nullptr, 0x7fffffff, "%s%d", "01234", 56789), 10);
    char one = 'Q';
    EXPECT_EQ(util_snprintf(&one, 0, "abc"), 0);
    EXPECT_EQ(one, 'Q');
}

TEST(StringTokens, TokensWithoutTouchingTheText)
{
    const char* text = "a,b";
    const char* cursor = text;
    int len = -1;
    EXPECT_EQ(util_strsep(&cursor, nullptr, ",", -1, &len), text);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(cursor, text + 2);
    EXPECT_EQ(util_strsep(&cursor, nullptr, ",", -1, &len), text + 2);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(util_strsep(&cursor, nullptr, ",", -1, &len), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_STREQ(text, "a,b");
}

TEST(StringTokens, EndAndDelimiterCountBoundTheSearch)
{
    struct Case {
        const char* text;
        int end; // -1: to the terminator
        const char* delims;
        int ndelims;
        int toklen;
        int cursor; // -1: NULL
    } cases[] = {
        {"key=value&x", -1, "=&", -1, 3, 4},
        {"key=value&x", -1, "=&", 1, 3, 4},
        {"key&value=x", -1, "=&", 1, 9, 10}, // only "=" counts
        {"a;b", -1, ";", 50, 1, 2},          // a count past the delimiters' end
        {"key=value&x", 2, "=&", -1, 2, -1}, // the end comes first
        {"RTSP/1.0 200 OK\r\n", -1, "\r\n", 2, 15, 16},
        {"", -1, ",", -1, 0, -1},
    };
    for (const Case& c : cases) {
        const char* cursor = c.text;
        int len = -1;
        const char* tok =
            util_strsep(&cursor, c.end < 0 ? nullptr : c.text + c.end, c.delims, c.ndelims, &len);
        EXPECT_EQ(tok, c.text) << c.text;
        EXPECT_EQ(len, c.toklen) << c.text;
        EXPECT_EQ(cursor, c.cursor < 0 ? nullptr : c.text + c.cursor) << c.text;
    }
}

TEST(Url, PartsOfFullPartialAndEmptyUrls)
{
    struct Case {
        const char* url;
        int rv;
        const char *scheme, *user, *password, *host, *port, *path, *query;
    } cases[] = {
        {"rtsp://server:554/dir/clip?x=1", OV_OK, "rtsp", nullptr, nullptr, "server", "554",
         "/dir/clip", "x=1"},
        {"rtsp://user:pass@host:554/a", OV_OK, "rtsp", "user", "pass", "host", "554", "/a",
         nullptr},
        {"rtsp://user:pass@host:554", OV_OK, "rtsp", "user", "pass", "host", "554", nullptr,
         nullptr},
        {"http://user@host/", OV_OK, "http", "user", nullptr, "host", nullptr, "/", nullptr},
        {"rtsp://user:@host", OV_OK, "rtsp", "user", nullptr, "host", nullptr, nullptr, nullptr},
        {"file:///tmp/clip.avi", OV_OK, "file", nullptr, nullptr, nullptr, nullptr, "/tmp/clip.avi",
         nullptr},
        {"http://host/a@b/c", OV_OK, "http", nullptr, nullptr, "host", nullptr, "/a@b/c", nullptr},
        {"server:554/x", OV_OK, "server", nullptr, nullptr, "554", nullptr, "/x", nullptr},
        {"rtsp:", OV_OK, "rtsp", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"/only/path?q", OV_OK, nullptr, nullptr, nullptr, nullptr, nullptr, "/only/path", "q"},
        {"", OV_INVALID_PARAMS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {":", OV_INVALID_PARAMS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        parsed_url u;
        std::memset(&u, 0x5A, sizeof u);
        EXPECT_EQ(parse_url(c.url, &u), c.rv) << c.url;
        EXPECT_EQ(or_null(u.scheme), or_null(c.scheme)) << c.url;
        EXPECT_EQ(or_null(u.user), or_null(c.user)) << c.url;
        EXPECT_EQ(or_null(u.password), or_null(c.password)) << c.url;
        EXPECT_EQ(or_null(u.host), or_null(c.host)) << c.url;
        EXPECT_EQ(or_null(u.port), or_null(c.port)) << c.url;
        EXPECT_EQ(or_null(u.path), or_null(c.path)) << c.url;
        EXPECT_EQ(or_null(u.query), or_null(c.query)) << c.url;
        free_url(&u);
        EXPECT_EQ(u.host, nullptr);
    }
    parsed_url u;
    EXPECT_EQ(parse_url(nullptr, &u), OV_INVALID_PARAMS);
    EXPECT_EQ(parse_url("rtsp://h", nullptr), OV_INVALID_PARAMS);
}

TEST(Url, RunningOutOfMemoryKeepsNothing)
{
    for (uint32_t nth = 1; nth <= 7; nth++) {
        parsed_url u;
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, nth, nullptr);
        EXPECT_EQ(parse_url("rtsp://u:p@h:1/p?q", &u), OV_NO_MEM) << nth;
        zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
        EXPECT_EQ(u.scheme, nullptr);
        EXPECT_EQ(u.query, nullptr);
    }
}

TEST(ReplaceChar, GrowsShrinksAndKeepsTheInputOnFailure)
{
    struct Case {
        const char* s;
        char c;
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ' ', "%20", ""},
        {"a b c", ' ', "%20", "a%20b%20c"},
        {"no blanks", 'x', "%20", "no blanks"},
        {"a,b", ',', "", "ab"},
        {"  ", ' ', "++", "++++"},
    };
    for (const Case& c : cases) {
        char* r = replace_char(dup(c.s), c.c, c.text);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.expected);
        zel_free(r);
    }
    char* s = dup("a b");
    EXPECT_EQ(replace_char(s, ' ', nullptr), nullptr);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 1, nullptr);
    EXPECT_EQ(replace_char(s, ' ', "%20"), nullptr);
    zel_mem_fail_call(ZEL_MEM_CALL_ALLOCATE, 0, nullptr);
    EXPECT_STREQ(s, "a b"); // still ours
    zel_free(s);
    EXPECT_EQ(replace_char(nullptr, ' ', "%20"), nullptr);
}

} // namespace
