// The two-line report of a failed call that every subsystem prints:
//   <call text>
//      ^ERROR: <code>, <system message>
// The system's message ends with CR LF and so ends line 2; a code without a
// system message shows "(null)" and leaves the line open.
#pragma once

#include <cstdint>
#include <cstdio>

// Both return `code` unchanged so that a caller can return the report.
uint32_t print_error(uint32_t code, const wchar_t *call_text);
uint32_t print_error_stderr(uint32_t code, const wchar_t *call_text);

// The same report to any stream.
uint32_t print_error_to(FILE *stream, uint32_t code, const wchar_t *call_text);
