// Small text functions: substring positions, bounded and case-insensitive searches, a
// bounded formatter, a tokenizer that leaves its input alone, a URL parser and a
// character-to-text replacement. Texts they return are freed with zel_free.
#pragma once

// Index of the first sub in s, or the length of s when absent.
int util_strpos(const char* s, const char* sub);
// Smallest util_strpos over the sep-separated items of list (each at most 255 characters),
// or the length of s.
int util_strpos_any(const char* s, const char* list, char sep);
// Copies src up to the first sub (all of it when absent) into dst and terminates it,
// writing at most dst_size bytes including the terminator (nothing when dst_size < 1).
void util_strcpy_until(char* dst, const char* src, const char* sub, int dst_size);
// First sub in s that ends within the first n characters of s, else NULL.
const char* util_strnstr(const char* s, const char* sub, int n);
// First sub in s without regard to case, else NULL.
const char* util_stristr(const char* s, const char* sub);
// As util_stristr within the first min(n, strlen(s)) characters.
const char* util_strnistr(const char* s, const char* sub, int n);
// First sub in s that ends before the first stop (a plain search when stop is absent).
const char* util_strstr_before(const char* s, const char* sub, const char* stop);
// As util_strstr_before, sub without regard to case (stop with case).
const char* util_stristr_before(const char* s, const char* sub, const char* stop);
// Lower-cases s in place and returns it.
char* util_strlwr(char* s);
// First character of s that is not a blank.
const char* util_skip_spaces(const char* s);

// printf into buf: at most size - 1 characters and always a terminator; returns the
// number of characters written. buf NULL with size 0x7fffffff writes nothing and returns
// the full length (to size a block before formatting into it).
int util_snprintf(char* buf, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Next token from *cursor up to the first of the delimiters (the first ndelims characters
// of delims, at most its length; all for -1), searching up to end (end of text for NULL). The cursor moves
// past the delimiter, or becomes NULL when none was found; *toklen gets the token's
// length. NULL (toklen 0) when the cursor is NULL. Writes nothing into the text.
const char* util_strsep(const char** cursor, const char* end, const char* delims, int ndelims,
                        int* toklen);

// The seven parts of a URL, each its own zel_malloc'd text or NULL when absent.
struct parsed_url {
    char* scheme;
    char* user;
    char* password;
    char* host;
    char* port;
    char* path;
    char* query;
};

// 0; OV_INVALID_PARAMS for NULL arguments or when no part is found; OV_NO_MEM (nothing
// kept). scheme://user:password@host:port/path?query, every part optional.
int parse_url(const char* url, parsed_url* out);
// Frees the seven texts and zeroes the record.
void free_url(parsed_url* url);

// New text with every c of s replaced by text; s is freed. NULL (s kept) when s or text
// is NULL or memory runs out.
char* replace_char(char* s, char c, const char* text);

// The searches return a pointer into the searched text; these keep it writable when the
// text is.
inline char* util_strnstr(char* s, const char* sub, int n)
{
    return const_cast<char*>(util_strnstr(static_cast<const char*>(s), sub, n));
}
inline char* util_stristr(char* s, const char* sub)
{
    return const_cast<char*>(util_stristr(static_cast<const char*>(s), sub));
}
inline char* util_strnistr(char* s, const char* sub, int n)
{
    return const_cast<char*>(util_strnistr(static_cast<const char*>(s), sub, n));
}
inline char* util_strstr_before(char* s, const char* sub, const char* stop)
{
    return const_cast<char*>(util_strstr_before(static_cast<const char*>(s), sub, stop));
}
inline char* util_stristr_before(char* s, const char* sub, const char* stop)
{
    return const_cast<char*>(util_stristr_before(static_cast<const char*>(s), sub, stop));
}
inline char* util_skip_spaces(char* s)
{
    return const_cast<char*>(util_skip_spaces(static_cast<const char*>(s)));
}
