#include "host/lines.h"

#include <cstdarg>
#include <cstring>

namespace {

// Any line, a reply, and an upgrade request of the largest receive unless
// it is full of escaped bytes fit; longer text leaves in pieces of this
// size, one after the other, with the lock still held.
constexpr size_t lent_size = 4096;

// Runs `print` on `stream` under the stream's lock and, when the stream is
// unbuffered, with a buffer lent to it, which is written out at the end.
// The lock is mingw-w64's _lock_file, the one that its formatted output
// takes first, so the locks are taken in the order of a plain printf. It is
// not msvcrt's own lock of the stream: under Wine, holding it does not keep
// another thread's fwrite out, so the console's writers keep each other out
// only because every one of them comes through here.
template <typename F>
void in_one_write(FILE *stream, F print) {
    char lent[lent_size];
    _lock_file(stream);
    // The program's standard streams are unbuffered; a stream that buffers
    // already keeps the text together by itself and is left as it is.
    const bool unbuffered = (stream->_flag & _IONBF) != 0;
    if (unbuffered) setvbuf(stream, lent, _IOFBF, sizeof lent);
    print();
    if (unbuffered) {
        fflush(stream);
        setvbuf(stream, nullptr, _IONBF, 0);
    }
    _unlock_file(stream);
}

void vline_fwprintf(FILE *stream, const wchar_t *format, va_list args) {
    in_one_write(stream, [&] { vfwprintf(stream, format, args); });
}

}  // namespace

void line_wprintf(const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    vline_fwprintf(stdout, format, args);
    va_end(args);
}

void line_fwprintf(FILE *stream, const wchar_t *format, ...) {
    va_list args;
    va_start(args, format);
    vline_fwprintf(stream, format, args);
    va_end(args);
}

void line_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    in_one_write(stdout, [&] { vfprintf(stdout, format, args); });
    va_end(args);
}

void print_remote(const char *text, const char *around) {
    in_one_write(stdout, [&] {
        fwrite(around, 1, strlen(around), stdout);
        const char *run = text;
        const char *c = text;
        for (; *c; ++c) {
            const unsigned char b = static_cast<unsigned char>(*c);
            const bool plain = (b >= 0x20 && b != 0x7F) || b == '\r' || b == '\n' || b == '\t';
            if (plain) continue;
            if (c > run) fwrite(run, 1, static_cast<size_t>(c - run), stdout);
            printf("\\x%02x", b);
            run = c + 1;
        }
        if (c > run) fwrite(run, 1, static_cast<size_t>(c - run), stdout);
        fwrite(around, 1, strlen(around), stdout);
    });
}
