// Captures what a piece of code writes to a C standard stream, through the
// stream's own file descriptor, so the text arrives exactly as a console or a
// pipe would get it (text mode: a line feed arrives as CR LF).
#pragma once

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace support {

// Runs `print` with `stream` pointed at a temporary file; returns the bytes.
template <typename F>
std::string captured(FILE *stream, F print) {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"qvx", 0, path);
    fflush(stream);
    int fd = _fileno(stream);
    int saved = _dup(fd);
    int file = _wopen(path, _O_WRONLY | _O_TRUNC | _O_TEXT);
    _dup2(file, fd);
    _close(file);
    print();
    fflush(stream);
    _dup2(saved, fd);
    _close(saved);
    std::string out;
    if (FILE *f = _wfopen(path, L"rb")) {
        for (int c; (c = fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
        fclose(f);
    }
    DeleteFileW(path);
    return out;
}

// A read-write binary stream on a fresh temporary file, deleted on fclose.
// (The runtime's tmpfile picks names that clash between parallel processes.)
inline FILE *temp_stream() {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"qvt", 0, path);
    return _wfopen(path, L"w+bD");
}

// The same text with every CR removed, for comparing against "\n" lines.
inline std::string without_cr(std::string s) {
    std::string out;
    for (char c : s) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

// What `print` wrote to `stream`, line ends as "\n", widened byte by byte:
// for output that is ASCII only.
template <typename F>
std::wstring captured_ascii(FILE *stream, F print) {
    std::string bytes = without_cr(captured(stream, print));
    return std::wstring(bytes.begin(), bytes.end());
}

// Formatted wide text, for building expected lines.
inline std::wstring format(const wchar_t *f, ...) {
    wchar_t buf[2048];
    va_list args;
    va_start(args, f);
    vswprintf(buf, sizeof buf / sizeof buf[0], f, args);
    va_end(args);
    return buf;
}

}  // namespace support
