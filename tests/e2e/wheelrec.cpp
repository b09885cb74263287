// A window that covers the primary screen and writes every wheel message and
// button press it gets to a file, one line each, so that a test can see what
// the program's injected input did to a real window:
//   wheel <delta> keys=<MK_ flags> ctrl=<0|1>
//   hwheel <delta> keys=<MK_ flags> ctrl=<0|1>
//   button <L|M|R|X><down|up>
// and, to a second file, what GetCursorPos answers it, every few milliseconds:
//   cursor <n> <x> <y>
// numbered from 0, so that a test can tell a reading taken after a pointer
// move from one taken before it.
// Usage: wheelrec <file> <cursor file> [seconds]; it ends by itself after that
// many seconds (120 unless told), so that a test that dies never leaves it
// behind for long.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr DWORD cursor_period_ms = 10;

FILE *out = nullptr;

void line(const char *text) {
    fputs(text, out);
    fflush(out);
}

void wheel(const char *kind, WPARAM w) {
    char text[96];
    snprintf(text, sizeof text, "%s %d keys=%u ctrl=%d\n", kind, GET_WHEEL_DELTA_WPARAM(w),
             static_cast<unsigned>(GET_KEYSTATE_WPARAM(w)), GetKeyState(VK_CONTROL) < 0 ? 1 : 0);
    line(text);
}

LRESULT CALLBACK window_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
    case WM_MOUSEWHEEL: wheel("wheel", w); return 0;
    case WM_MOUSEHWHEEL: wheel("hwheel", w); return TRUE;
    case WM_LBUTTONDOWN: line("button Ldown\n"); return 0;
    case WM_LBUTTONUP: line("button Lup\n"); return 0;
    case WM_RBUTTONDOWN: line("button Rdown\n"); return 0;
    case WM_RBUTTONUP: line("button Rup\n"); return 0;
    case WM_MBUTTONDOWN: line("button Mdown\n"); return 0;
    case WM_MBUTTONUP: line("button Mup\n"); return 0;
    case WM_XBUTTONDOWN: line("button Xdown\n"); return TRUE;
    case WM_XBUTTONUP: line("button Xup\n"); return TRUE;
    case WM_TIMER:
    case WM_CLOSE: DestroyWindow(h); return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(h, m, w, l);
    }
}

// Handles every message in the queue; false once the window has ended.
// Under Wine, the PeekMessage that finds the queue empty first takes in the
// X events that have reached this thread, so a pointer motion that X sent
// before the call is in the wineserver's cursor position when this returns.
bool pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) return false;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    out = fopen(argv[1], "w");
    FILE *cursor = fopen(argv[2], "w");
    if (!out || !cursor) return 3;
    const int seconds = argc > 3 ? atoi(argv[3]) : 120;

    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = L"wheelrec";
    if (!RegisterClassW(&wc)) return 4;
    HWND h = CreateWindowExW(WS_EX_TOPMOST, L"wheelrec", L"wheelrec", WS_POPUP | WS_VISIBLE, 0, 0,
                             GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr, nullptr,
                             wc.hInstance, nullptr);
    if (!h) return 5;
    SetForegroundWindow(h);
    SetFocus(h);
    UpdateWindow(h);
    SetTimer(h, 1, static_cast<UINT>(seconds) * 1000u, nullptr);
    line("ready\n");

    // Each reading starts after the previous one is in the file: a reading
    // numbered two past the last one a test saw began after the test looked.
    unsigned n = 0;
    while (pump()) {
        POINT p = {0, 0};
        if (GetCursorPos(&p)) {
            fprintf(cursor, "cursor %u %ld %ld\n", n++, static_cast<long>(p.x), static_cast<long>(p.y));
            fflush(cursor);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, cursor_period_ms, QS_ALLINPUT);
    }
    fclose(cursor);
    fclose(out);
    return 0;
}
