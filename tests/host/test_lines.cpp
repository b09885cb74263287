// Console output in one write per call: the same bytes as the plain call,
// in one write, with the stream still unbuffered afterwards; longer text in
// pieces that all leave under the stream's lock; the printer of peer text.
#include "host/lines.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/imports.h"

namespace {

using support::captured;
using support::written;

std::string joined(const std::vector<std::string> &writes) {
    std::string all;
    for (const std::string &w : writes) all += w;
    return all;
}

// Standard output is in text mode: each LF arrives as CR LF.
std::string as_written(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::wstring system_message(uint32_t code) {
    wchar_t *m = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                   code, 0, reinterpret_cast<wchar_t *>(&m), 0, nullptr);
    std::wstring s = m ? m : L"(null)";
    if (m) LocalFree(m);
    return s;
}

// Sets a C runtime locale for the life of the object, then "C" again.
struct scoped_locale {
    explicit scoped_locale(const wchar_t *name) : set(_wsetlocale(LC_ALL, name) != nullptr) {}
    ~scoped_locale() { _wsetlocale(LC_ALL, L"C"); }
    bool set;
};

TEST(Lines, EachCallWritesThePlainCallsBytesInOneWrite) {
    const std::wstring message = system_message(ERROR_ACCESS_DENIED);
    struct {
        const char *name;
        FILE *stream;
        std::function<void()> line;   // through the helper
        std::function<void()> plain;  // the runtime's own call
    } cases[] = {
        {"a wide line", stdout, [] { line_wprintf(L":: server_%02u.fin  active %02u/%02u\n", 24u, 8u, 32u); },
         [] { wprintf(L":: server_%02u.fin  active %02u/%02u\n", 24u, 8u, 32u); }},
        {"a wide line that starts with CR and ends in two blanks and LF", stdout,
         [] { line_wprintf(L"\r:: SYN from %u.%u.%u.%u:%u  active %02u/%02u  \n", 127u, 0u, 0u, 1u, 50000u, 1u, 32u); },
         [] { wprintf(L"\r:: SYN from %u.%u.%u.%u:%u  active %02u/%02u  \n", 127u, 0u, 0u, 1u, 50000u, 1u, 32u); }},
        {"wide text without a line end", stdout, [] { line_wprintf(L"^"); }, [] { wprintf(L"^"); }},
        {"several lines in one format", stdout,
         [] { line_wprintf(L"WS%ls  max connections: %u\n:: waiting for client connection...\n\n", L" WSS", 32u); },
         [] { wprintf(L"WS%ls  max connections: %u\n:: waiting for client connection...\n\n", L" WSS", 32u); }},
        {"byte and wide text, hex and 64-bit numbers", stdout,
         [] {
             line_wprintf(L"%hs %ls %08llx %llu %i\n", "OpenSSL 3", L"TLS", 0xABCDEFull, 18446744073709551615ull, -7);
         },
         [] { wprintf(L"%hs %ls %08llx %llu %i\n", "OpenSSL 3", L"TLS", 0xABCDEFull, 18446744073709551615ull, -7); }},
        {"a system message, which ends in CR LF", stdout,
         [&] { line_wprintf(L"   ^ERROR: %u, %ls", 5u, message.c_str()); },
         [&] { wprintf(L"   ^ERROR: %u, %ls", 5u, message.c_str()); }},
        {"characters that the code page may lack", stdout,
         [] { line_wprintf(L"[%ls]\n", L"\x00e9\x0411\x20ac\x4e2d."); },
         [] { wprintf(L"[%ls]\n", L"\x00e9\x0411\x20ac\x4e2d."); }},
        {"bytes beyond ASCII through %hs", stdout, [] { line_wprintf(L"[%hs]\n", "\xe9\xc1."); },
         [] { wprintf(L"[%hs]\n", "\xe9\xc1."); }},
        {"wide to standard error", stderr, [] { line_fwprintf(stderr, L":: page size %3d MB  ", 2); },
         [] { fwprintf(stderr, L":: page size %3d MB  ", 2); }},
        {"byte output", stdout, [] { line_printf("[%i] tls.recv(pRAM, size)\n", 10054); },
         [] { printf("[%i] tls.recv(pRAM, size)\n", 10054); }},
        {"byte output with a tab and no line end", stdout,
         [] { line_printf("\n\tInvalid or unsupported WebSocket handshake from the client!"); },
         [] { printf("\n\tInvalid or unsupported WebSocket handshake from the client!"); }},
    };
    // The wide characters reach the file through the locale's code page: the
    // program's own "bg-BG" (which Wine's runtime refuses, leaving "C") and
    // one that Wine knows.
    const struct {
        const wchar_t *name;
        const char *shown;
    } locales[] = {{L"C", "C"}, {L"bg-BG", "bg-BG"}, {L"Bulgarian_Bulgaria.1251", "Bulgarian_Bulgaria.1251"}};
    for (const auto &l : locales) {
        scoped_locale locale(l.name);
        SCOPED_TRACE(testing::Message() << "locale " << l.shown << (locale.set ? "" : " (refused)"));
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string plain = captured(c.stream, c.plain);
            const std::vector<std::string> writes = written(c.stream, c.line);
            ASSERT_EQ(writes.size(), 1u) << joined(writes);
            EXPECT_EQ(writes[0], plain);
        }
    }
}

// The buffer that a call lends the stream is its own: once the call has
// returned, the stream writes at once again, and nothing of the call is left.
TEST(Lines, TheStreamIsUnbufferedAgainAfterEachCall) {
    struct {
        const char *name;
        FILE *stream;
        std::function<void()> line;
        std::string bytes;
    } cases[] = {
        {"wide", stdout, [] { line_wprintf(L"a%u\n", 1u); }, "a1\r\n"},
        {"wide to standard error", stderr, [] { line_fwprintf(stderr, L"b\n"); }, "b\r\n"},
        {"bytes", stdout, [] { line_printf("c%s", "d"); }, "cd"},
        {"peer text", stdout, [] { print_remote("e\x01"); }, "e\\x01"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> writes = written(c.stream, [&] {
            c.line();
            fputc('x', c.stream);
            fputc('y', c.stream);
        });
        EXPECT_EQ(writes, (std::vector<std::string>{c.bytes, "x", "y"}));
    }
}

// Which of the runtime's locks (by number) this thread holds. mingw-w64's
// _lock_file of a standard stream takes one of them through the executable's
// import of _lock.
using lock_fn = void(__cdecl *)(int);
thread_local std::map<int, int> held;
lock_fn real_lock = nullptr;
lock_fn real_unlock = nullptr;
void __cdecl counted_lock(int n) {
    real_lock(n);
    ++held[n];
}
void __cdecl counted_unlock(int n) {
    --held[n];
    real_unlock(n);
}

// The number of the lock that _lock_file takes for `stream`, or -1.
int lock_number(FILE *stream) {
    std::map<int, int> before = held;
    int number = -1;
    _lock_file(stream);
    for (const auto &h : held)
        if (h.second > before[h.first]) number = h.first;
    _unlock_file(stream);
    return number;
}

decltype(&WriteFile) real_write_file = nullptr;
int stdout_lock = -1;
std::vector<bool> locked_at_write;
BOOL WINAPI probed_write_file(HANDLE h, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED overlapped) {
    if (h == reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))))
        locked_at_write.push_back(held[stdout_lock] > 0);
    return real_write_file(h, data, n, done, overlapped);
}

// Text longer than the lent buffer leaves in pieces; every piece leaves under
// the lock that every other console writer takes first, so no other line
// comes between them.
TEST(Lines, LongTextLeavesInPiecesUnderTheStreamLock) {
    support::import_hook<lock_fn> lock_hook("_lock", counted_lock, &real_lock);
    support::import_hook<lock_fn> unlock_hook("_unlock", counted_unlock, &real_unlock);
    ASSERT_TRUE(lock_hook.installed() && unlock_hook.installed());
    stdout_lock = lock_number(stdout);
    ASSERT_NE(stdout_lock, -1);

    // The longest upgrade request, every fourth byte a control byte: 4095
    // bytes shown as 7164.
    std::string request;
    std::string shown;
    for (size_t i = 0; i < 4095; ++i) {
        const char b = i % 4 == 3 ? '\x01' : i % 64 == 62 ? '\n' : 'a';
        request += b;
        shown += b == '\x01' ? std::string("\\x01") : std::string(1, b);
    }
    const std::string plain_request = "GET /" + std::string(3995, 'a');
    struct {
        const char *name;
        std::function<void()> print;
        std::string bytes;
        bool outgrows_the_lent_buffer;
    } cases[] = {
        {"peer text", [&] { print_remote(request.c_str()); }, as_written(shown), true},
        // Fits the lent buffer: one write of the runtime, which Wine's
        // runtime hands to the system in pieces of 2047 bytes.
        {"a request of 4000 bytes that is shown as it is", [&] { print_remote(plain_request.c_str()); }, plain_request,
         false},
        {"a wide line", [&] { line_wprintf(L"%hs", shown.c_str()); }, as_written(shown), true},
        {"a byte line", [&] { line_printf("%s", shown.c_str()); }, as_written(shown), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        locked_at_write.clear();
        std::vector<std::string> writes;
        {
            support::import_hook<decltype(&WriteFile)> write_hook("WriteFile", probed_write_file, &real_write_file,
                                                                  GetModuleHandleW(L"msvcrt.dll"));
            ASSERT_TRUE(write_hook.installed());
            writes = written(stdout, c.print);
        }
        EXPECT_EQ(joined(writes), c.bytes);
        if (c.outgrows_the_lent_buffer) {
            EXPECT_GT(writes.size(), 1u);
        }
        EXPECT_EQ(locked_at_write, std::vector<bool>(writes.size(), true));
    }
}

// The peer's request and the handshake reply are printed with every control
// byte but CR, LF and TAB shown as \xNN, so that a peer cannot drive the
// operator's terminal; each in one write, with the text around it.
TEST(PrintRemote, ShowsControlBytesAsHexAndStopsAtTheNulInOneWrite) {
    struct {
        const char *name;
        std::string in;
        const char *around;
        std::string out;
    } cases[] = {
        {"plain text", "GET / HTTP/1.1", "", "GET / HTTP/1.1"},
        {"line ends and tabs", "a\r\nb\tc\n", "", "a\r\nb\tc\n"},
        {"an escape sequence", "\x1b[2J", "", "\\x1b[2J"},
        {"the lowest and highest control bytes", std::string("\x01\x1f", 2), "", "\\x01\\x1f"},
        {"two lower-case hex digits", "\x0b\x0c\x1a", "", "\\x0b\\x0c\\x1a"},
        {"DEL",
         "a\x7f"
         "b",
         "", "a\\x7fb"},
        {"bytes from 0x80 on", "\x80\xff\xc3\xa9", "", "\x80\xff\xc3\xa9"},
        {"a control byte at each end", "\x02mid\x03", "", "\\x02mid\\x03"},
        {"text after a NUL",
         std::string("ab\0\x01"
                     "cd",
                     6),
         "", "ab"},
        {"a draft-76 reply between empty lines", "HTTP/1.1 101\r\n\r\n\x01\x02", "\n\n",
         "\n\nHTTP/1.1 101\r\n\r\n\\x01\\x02\n\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> writes = written(stdout, [&] { print_remote(c.in.c_str(), c.around); });
        ASSERT_EQ(writes.size(), 1u) << joined(writes);
        EXPECT_EQ(writes[0], as_written(c.out));
    }
    EXPECT_EQ(written(stdout, [] { print_remote(""); }), std::vector<std::string>{}) << "nothing, not an empty write";
}

}  // namespace
