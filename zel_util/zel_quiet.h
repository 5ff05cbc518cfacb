// Keeps a third-party library's texts off the standard error stream when the library has
// no hook for them and prints them with the C library's checked fprintf (as a fortified
// build does). While a thread is inside a quiet scope, what it prints there goes to the
// scope's sink instead; every other call goes on to the C library's own checked printer.
//
// The scope lives in this shared library, one per process. The stand-in for the checked
// fprintf is the static library zel_quiet_printer (zel_util/quiet_printer/): a program links
// it, so that its own definition comes first in the lookup order of every library it loads,
// before the C library's (and before a sanitizer runtime's).
#pragma once

typedef void (*zel_quiet_sink)(const char* text);

// Enters a quiet scope on this thread (scopes nest; the innermost sink receives the texts).
// Returns the sink that was in force, for zel_quiet_leave.
zel_quiet_sink zel_quiet_enter(zel_quiet_sink sink);
void zel_quiet_leave(zel_quiet_sink previous);
// The sink in force on this thread, NULL outside every scope.
zel_quiet_sink zel_quiet_current(void);
