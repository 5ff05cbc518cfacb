// The log file of the front end. Every player start reads the log folder ("logDir") and a
// command text ("controlCommandStr") from the registry key
// HKEY_LOCAL_MACHINE\SOFTWARE\Zel Technologies\Orvana Client, takes the player log level
// from the keywords in the command text, starts a dated log file in that folder and hooks
// the engine's log printers and assertion reports into it. Without a folder or a level,
// nothing is written and no hook is installed. A hook the program installed before goes on
// getting every record and report, at every level, after the file's hooks take its place.
#pragma once

#include <atomic>
#include <cstdarg>

#define OV8P_REGISTRY_KEY "SOFTWARE\\Zel Technologies\\Orvana Client"
#define OV8P_REGISTRY_VALUE_MAX 512

// The player log level (0: no log file). The wrapper prints a message only at or below it.
extern std::atomic<int> ov8p_loglevel;

void ov8p_log_setup(void);

// When the module loads into a program that installed no log hook, only error records
// reach the program's error stream until a set-up starts a log file; when it unloads, the
// hooks it installed give way to the ones it found, so none points into a module that is gone.
void ov8p_log_attach(void);
void ov8p_log_detach(void);

// --- inner steps, declared for the tests ---

// out holds OV8P_REGISTRY_VALUE_MAX bytes. 0 or -2.
int read_registry_string(const char* subkey, const char* value, char* out);
int get_log_dir(char* out);
int get_control_command(char* out);
// Creates every folder of the path up to its last '/'. 0 or -1.
int make_directories(const char* path);
void ov8p_log_level_from_cmd(const char* command);
// The name of the current log file ("" before the first set-up).
const char* ov8p_log_file_name(void);
int ov8p_log_cb(void* ctx, int level, const char* fmt, va_list args);
int ov8p_assert_cb(void* ctx, const char* expr, const char* file, int line);
// The hook of ov8p_log_attach: error records to the standard error stream, nothing else.
int ov8p_quiet_log_cb(void* ctx, int level, const char* fmt, va_list args);
// The UTC time of day "hh:mm:ss.mmm" (or "Date Not Available") into buf of size bytes.
const char* log_timestamp(char* buf, int size);
