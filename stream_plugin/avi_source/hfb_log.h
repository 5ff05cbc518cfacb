// Log printers of the read-ahead layer (sources, container parser, read-ahead buffer).
#pragma once

#include <cstdarg>

// The layer's level; the file reader sets it to its own at every open.
void hfb_set_loglevel(int level);
int hfb_get_loglevel();

void hfb_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void hfb_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints when `threshold` admits `level`; the file reader's printers use it with their own level.
void hfb_log_vprint(int threshold, int level, const char* format, va_list args);
