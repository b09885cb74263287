#include "host/console.h"

#include "engine/statics.h"

#include <cstdio>
#include <cstdlib>

namespace {
// Cleared and closed by console_exit, not by a destructor of its own.
zr_static_t<zr_console_t> console_store;
}  // namespace
zr_console_t &console = console_store.value;
zr_event_t &quit_event = console_store.value.quit_event;

namespace {

constexpr DWORD input_batch = 128;

// Writes out anything buffered and makes every later line reach the console at once.
void unbuffer_std() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
    setvbuf(stdin, nullptr, _IONBF, 0);
}

bool is_quit_key(const INPUT_RECORD &record) {
    if (record.EventType != KEY_EVENT) return false;
    const KEY_EVENT_RECORD &key = record.Event.KeyEvent;
    // By virtual-key code, so that Shift, Ctrl, Alt and Caps Lock do not matter.
    return key.bKeyDown && (key.wVirtualKeyCode == VK_ESCAPE || key.wVirtualKeyCode == 'Q');
}

}  // namespace

void console_init() {
    console.quit_event.create(true, false);
    unbuffer_std();
    get_std_handles();
    console.console_window = GetConsoleWindow();
    if (console.console_window) {
        SetConsoleTitleW(L"quorvex");
        console.had_console = 1;
    } else {
        console.had_console = 0;
    }
    install_handlers();
    atexit(console_exit);
}

uint32_t console_alloc() {
    // Fails in the normal case, when the process already has a console.
    if (!AllocConsole()) return GetLastError();
    console.console_window = GetConsoleWindow();
    if (console.console_window) SetConsoleTitleW(L"quorvex");
    reopen_std();
    unbuffer_std();
    get_std_handles();
    return 0;
}

void get_std_handles() {
    console.input_handle = GetStdHandle(STD_INPUT_HANDLE);
    install_handlers();
}

int32_t install_handlers() {
    if (!console.console_window) return -1;
    // Remove first, so that however often this runs the handler is listed once.
    SetConsoleCtrlHandler(on_ctrl, FALSE);
    SetConsoleCtrlHandler(on_ctrl, TRUE);
    if (!console.input_handle) return -1;
    // Keys pressed before now must not end the program.
    FlushConsoleInputBuffer(console.input_handle);
    // Waits for a running callback, so the wait is never replaced under it.
    if (console.input_wait) UnregisterWaitEx(console.input_wait, INVALID_HANDLE_VALUE);
    console.input_wait = nullptr;
    RegisterWaitForSingleObject(&console.input_wait, console.input_handle, on_console_input, console.input_handle,
                                INFINITE, WT_EXECUTEINWAITTHREAD);
    return 0;
}

void reopen_std() {
    if (console.had_console) return;
    FILE *reopened = nullptr;
    _wfreopen_s(&reopened, L"CONOUT$", L"wt+", stdout);
    _wfreopen_s(&reopened, L"CONOUT$", L"wt+", stderr);
    _wfreopen_s(&reopened, L"CONIN$", L"rt+", stdin);
}

void reopen_null() {
    FILE *reopened = nullptr;
    _wfreopen_s(&reopened, L"NUL", L"w+", stdout);
    _wfreopen_s(&reopened, L"NUL", L"w+", stderr);
    _wfreopen_s(&reopened, L"NUL", L"r+", stdin);
}

void console_free() {
    // Waits for a running callback, so the console is not released under its read.
    if (console.input_wait) UnregisterWaitEx(console.input_wait, INVALID_HANDLE_VALUE);
    console.input_wait = nullptr;
    // Output after the release must go somewhere valid.
    reopen_null();
    FreeConsole();
    console.had_console = 0;
    console.console_window = nullptr;
}

BOOL WINAPI on_ctrl(DWORD) {
    console.ctrl_seen.store(1);
    console.quit_event.set();
    return TRUE;
}

VOID CALLBACK on_console_input(PVOID context, BOOLEAN) {
    HANDLE input = context;
    if (!input) return;
    INPUT_RECORD records[input_batch];
    DWORD count = 0;
    if (ReadConsoleInputW(input, records, input_batch, &count)) {
        if (count > input_batch) count = input_batch;
        for (DWORD i = 0; i < count; ++i) {
            if (!is_quit_key(records[i])) continue;
            FlushConsoleInputBuffer(input);
            console.quit_event.set();
            return;
        }
    }
    // Everything else, and whatever lies beyond this batch, is discarded unexamined.
    FlushConsoleInputBuffer(input);
}

void console_exit() {
    unbuffer_std();
    // Only a console that the program allocated itself; after a control event
    // (possibly the window closing) it is left to the system.
    if (console.console_window && !console.ctrl_seen.load() && !console.had_console) console_free();
    console.quit_event.close();
    console.ctrl_seen.store(0);
    console.had_console = 0;
    console.input_wait = nullptr;
    console.input_handle = nullptr;
    console.console_window = nullptr;
    // The quit event's holder clears itself once its last waiter has let go;
    // zeroing it here would pull the handle from under that waiter.
}
