// Captures what a piece of code writes to a C standard stream, through the
// stream's own file descriptor, so the text arrives exactly as a console or a
// pipe would get it (text mode: a line feed arrives as CR LF), and, where a
// test needs them, the single writes that carried it.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "support/imports.h"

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

namespace detail {

// The writes seen on one file handle, from any thread.
struct write_log_t {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE target = nullptr;
    std::vector<std::string> writes;
    decltype(&WriteFile) real = nullptr;
};
inline write_log_t write_log;

inline BOOL WINAPI logged_write_file(HANDLE h, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED overlapped) {
    if (h == write_log.target) {
        AcquireSRWLockExclusive(&write_log.lock);
        write_log.writes.emplace_back(static_cast<const char *>(data), n);
        ReleaseSRWLockExclusive(&write_log.lock);
    }
    return write_log.real(h, data, n, done, overlapped);
}

}  // namespace detail

// Each write that the runtime library makes to `stream` while `print` runs,
// one string per WriteFile, as the bytes reach the file (text mode: a line
// feed arrives as CR LF). The stream is made unbuffered first, as the
// program's standard streams are. When the file got bytes that no write
// recorded, a last entry says so.
template <typename F>
std::vector<std::string> written(FILE *stream, F print) {
    using detail::write_log;
    setvbuf(stream, nullptr, _IONBF, 0);
    std::vector<std::string> writes;
    const std::string bytes = captured(stream, [&] {
        write_log.target = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
        import_hook<decltype(&WriteFile)> hook("WriteFile", detail::logged_write_file, &write_log.real,
                                               GetModuleHandleW(L"msvcrt.dll"));
        if (!hook.installed()) {
            writes.push_back("<the runtime library's WriteFile could not be hooked>");
            return;
        }
        print();
        AcquireSRWLockExclusive(&write_log.lock);
        write_log.target = nullptr;
        writes.swap(write_log.writes);
        write_log.writes.clear();
        ReleaseSRWLockExclusive(&write_log.lock);
    });
    std::string seen;
    for (const std::string &w : writes) seen += w;
    if (seen != bytes) writes.push_back("<the file got other bytes: " + bytes + ">");
    return writes;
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
