// Console output that leaves for its stream in one write per call, so that
// the lines of different threads interleave whole.
//
// The toolchain's formatted output (mingw-w64's printf family) writes an
// unbuffered stream one character at a time, a 30-character line in 30
// writes, and another thread's output can land between any two of them. Each call here lends the stream a
// buffer for its own text, under the stream's lock, and writes it out once.
// The bytes are those of the plain call (the same formatter, the same text
// mode translation and wide-character conversion), only written at once.
#pragma once

#include <cstdio>

// As wprintf, fwprintf and printf.
void line_wprintf(const wchar_t *format, ...);
void line_fwprintf(FILE *stream, const wchar_t *format, ...);
void line_printf(const char *format, ...) __attribute__((format(gnu_printf, 1, 2)));

// Writes the NUL-terminated peer text to standard output with byte output,
// every control byte but CR, LF and TAB (and DEL) as \xNN, so that a peer
// cannot drive the operator's terminal; `around` goes before and after it,
// in the same write.
void print_remote(const char *text, const char *around = "");
