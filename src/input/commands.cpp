#include "input/commands.h"

#include "host/lines.h"
#include "input/services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

uint8_t use_mickeys = 1;

namespace {

// Sorted by unsigned byte value for the binary search.
const char *const cmd_words[] = {"down", "scroll", "touchmove", "up", "zoom"};
enum cmd_t { cmd_none = -1, cmd_down, cmd_scroll, cmd_touchmove, cmd_up, cmd_zoom };

constexpr size_t not_found = SIZE_MAX;

// A target this far beyond an edge of the virtual screen is passed on; one
// further beyond wraps to the opposite edge.
constexpr int64_t wrap_margin = 100;

cmd_t find_cmd(const char *word) {
    int low = 0;
    int high = static_cast<int>(sizeof(cmd_words) / sizeof(cmd_words[0])) - 1;
    while (low <= high) {
        int mid = (low + high) / 2;
        int c = strcmp(word, cmd_words[mid]);  // compares bytes as unsigned char
        if (c == 0) return static_cast<cmd_t>(mid);
        if (c < 0) high = mid - 1;
        else low = mid + 1;
    }
    return cmd_none;
}

// Index of the first blank in text[from, end) before any NUL; not_found otherwise.
size_t find_blank(const char *text, size_t from, size_t end) {
    for (size_t i = from; i < end && text[i] != 0; ++i)
        if (text[i] == ' ') return i;
    return not_found;
}

// Index of the first comma in text[from, end); not_found otherwise.
size_t find_comma(const char *text, size_t from, size_t end) {
    for (size_t i = from; i < end; ++i)
        if (text[i] == ',') return i;
    return not_found;
}

// X stands for the first extended button (XBUTTON1, usually "back").
void button(cmd_t cmd, char letter) {
    DWORD flags = 0;
    DWORD data = 0;
    bool down = cmd == cmd_down;
    switch (letter) {
    case 'L': flags = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP; break;
    case 'M': flags = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP; break;
    case 'R': flags = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP; break;
    case 'X':
        flags = down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
        data = XBUTTON1;
        break;
    default: return;
    }
    input_services.mouse_event(flags, 0, 0, data, 0);
}

// atoi's rules (white space, one sign, digits up to the first other byte, 0
// without digits) with out-of-range values held at the 32-bit limits: this
// runtime's atoi (msvcrt) wraps them modulo 2^32 instead, which would turn a
// huge positive number negative. long is 32 bits here, and strtol clamps to it.
static_assert(sizeof(long) == sizeof(int32_t), "strtol's limits are the 32-bit limits");
int32_t to_int32(const char *s) { return strtol(s, nullptr, 10); }

int64_t wrap(int64_t v, int64_t first, int64_t past_last) {
    if (v < first - wrap_margin) v = past_last;
    if (v > past_last + wrap_margin) v = first;
    return v;
}

// The sum is formed in 64 bits so that a huge delta wraps instead of overflowing.
void touchmove(int32_t dx, int32_t dy) {
    const zr_input_services_t &s = input_services;
    int64_t x0 = s.get_system_metrics(SM_XVIRTUALSCREEN);
    int64_t y0 = s.get_system_metrics(SM_YVIRTUALSCREEN);
    int64_t right = x0 + s.get_system_metrics(SM_CXVIRTUALSCREEN);
    int64_t bottom = y0 + s.get_system_metrics(SM_CYVIRTUALSCREEN);
    POINT cursor = {0, 0};
    s.get_cursor_pos(&cursor);
    int nx = static_cast<int>(wrap(static_cast<int64_t>(cursor.x) + dx, x0, right));
    int ny = static_cast<int>(wrap(static_cast<int64_t>(cursor.y) + dy, y0, bottom));
    if (use_mickeys) {
        // Absolute coordinates without MOUSEEVENTF_VIRTUALDESK span the primary screen.
        int ax = MulDiv(65536, nx, s.get_system_metrics(SM_CXSCREEN));
        int ay = MulDiv(65536, ny, s.get_system_metrics(SM_CYSCREEN));
        s.mouse_event(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, static_cast<DWORD>(ax), static_cast<DWORD>(ay), 0, 0);
    } else {
        s.set_cursor_pos(nx, ny);
        s.mouse_event(MOUSEEVENTF_MOVE, 0, 0, 0, 0);
    }
}

void zoom(zr_input_t &input, int32_t z) {
    input.track_window();
    const zr_input_services_t &s = input_services;
    s.keybd_event(input.zoom_vk, 0, 0, 0);
    s.mouse_event(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(z), 0);
    s.mouse_event(MOUSEEVENTF_WHEEL, 0, 0, 0, 0);
    s.keybd_event(input.zoom_vk, 0, KEYEVENTF_KEYUP, 0);
}

}  // namespace

void drain_messages() {
    MSG m;
    while (input_services.peek_message(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
}

int32_t exec_msg(zr_input_t &input, uint8_t &print, uint8_t print_once, char *text, uint64_t len) {
    if (print) {
        if (print_once) print = 0;
        if (len > 64) line_wprintf(L"... (truncated)\n");
    }

    const size_t end = len;
    size_t start = 0;
    size_t blank = find_blank(text, 0, end);
    if (blank == not_found) return -1;
    for (;;) {
        text[blank] = 0;
        cmd_t cmd = find_cmd(text + start);
        size_t arg = blank + 1;
        if (arg >= end) return 0;

        // Where the scan for the next command begins, less one.
        size_t pos = arg;
        switch (cmd) {
        case cmd_down:
        case cmd_up: button(cmd, text[arg]); break;
        case cmd_scroll:
        case cmd_touchmove: {
            size_t comma = find_comma(text, arg + 1, end);
            if (comma == not_found || comma + 1 >= end) return 0;
            pos = comma + 1;
            // The first conversion stops at the comma, the second at the NUL
            // that follows the text at the latest.
            int32_t a = to_int32(text + arg);
            int32_t b = to_int32(text + pos);
            if (cmd == cmd_scroll) input.scroll(a, b);
            else touchmove(a, b);
            break;
        }
        case cmd_zoom: zoom(input, to_int32(text + arg)); break;
        case cmd_none: break;
        }

        // A comma counts as a separator only when a blank or a line feed
        // follows it. pos lies behind the comma between two numbers, so that
        // comma is never taken for one.
        size_t p = pos + 1;
        while (p < end) {
            if (text[p] == '\n') break;
            if (text[p] == ',') {
                ++p;
                if (p >= end || text[p] == ' ' || text[p] == '\n') break;
            }
            ++p;
        }
        ++p;
        if (p >= end) return 0;
        while (p < end && text[p] == ' ') ++p;
        if (p >= end || text[p] == 0) return 0;
        blank = find_blank(text, p, end);
        if (blank == not_found) return -1;
        start = p;
    }
}
