// Keeps a third-party library's texts off the standard error stream when the library has
// no hook for them and prints them with the C library's checked fprintf (as a fortified
// build does). While a thread is inside a quiet scope, what it prints there goes to the
// scope's sink instead; every other call goes on to the C library unchanged.
//
// The stand-in for the checked fprintf lives in this shared library, so it takes the C
// library's place for the program that links it and for every module that program loads
// (a library binds to the first definition of the program's own lookup order).
#pragma once

typedef void (*zel_quiet_sink)(const char* text);

// Enters a quiet scope on this thread (scopes nest; the innermost sink receives the texts).
// Returns the sink that was in force, for zel_quiet_leave.
zel_quiet_sink zel_quiet_enter(zel_quiet_sink sink);
void zel_quiet_leave(zel_quiet_sink previous);
