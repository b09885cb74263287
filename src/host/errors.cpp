#include "host/errors.h"

#include <windows.h>

#include "host/lines.h"

uint32_t print_error_to(FILE *stream, uint32_t code, const wchar_t *call_text) {
    wchar_t *message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
    if (call_text) line_fwprintf(stream, L"%ls\n", call_text);
    // A null wide string must not reach the formatter; print its usual spelling.
    line_fwprintf(stream, L"   ^ERROR: %u, %ls", code, message ? message : L"(null)");
    if (message) LocalFree(message);
    return code;
}

uint32_t print_error(uint32_t code, const wchar_t *call_text) { return print_error_to(stdout, code, call_text); }

uint32_t print_error_stderr(uint32_t code, const wchar_t *call_text) {
    return print_error_to(stderr, code, call_text);
}
