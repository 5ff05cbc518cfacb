// Log printers of the read-ahead layer (sources, container parser, read-ahead buffer).
#pragma once

// The layer's level; the file reader sets it to its own at every open.
void hfb_set_loglevel(int level);
int hfb_get_loglevel();

void hfb_log_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void hfb_log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
