// Log printers of the read-ahead layer (sources, container parser, read-ahead buffer).
#pragma once

#include <cstdarg>
#include <cstdint>

// The layer's level; the file reader sets it to its own at every open.
void hfb_set_loglevel(int level);
int hfb_get_loglevel();

void hfb_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void hfb_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints when `threshold` admits `level`; the file reader's printers use it with their own level.
// Bytes that are not printable ASCII (names and texts from a damaged file) print as \xNN.
void hfb_log_vprint(int threshold, int level, const char* format, va_list args);

// A chunk id or FourCC from a file as text: printable ASCII as it stands, any other byte, and
// the characters that separate a data format's fields (, & | = and the backslash), as \xNN.
// A zero byte ends the name when stop_at_zero is set (FourCC 0 gives ""). out holds 17 bytes.
void hfb_printable_name(const uint8_t* bytes, int n, bool stop_at_zero, char out[17]);
