// A fake desktop behind the input services table, for the input tests.
//
// The fakes read cursor, screen metrics, windows, processes and executable
// paths from `world`, and append every injected event (mouse, key, cursor
// placement, foreground change) to world.log as one line of text, in order.
#pragma once

#include "host/version.h"
#include "input/commands.h"
#include "input/services.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct fake_world_t {
    POINT cursor = {0, 0};                 // what GetCursorPos reports
    bool cursor_readable = true;           // false: GetCursorPos fails
    std::map<int, int> metrics;            // GetSystemMetrics by index; absent: 0
    HWND under_cursor = nullptr;           // WindowFromPoint's answer, wherever the point
    std::map<HWND, HWND> roots;            // GetAncestor(GA_ROOT); absent: null
    std::map<HWND, DWORD> process_ids;     // GetWindowThreadProcessId; absent: 0
    std::map<DWORD, HANDLE> processes;     // OpenProcess by id; absent: refused
    std::map<HANDLE, std::wstring> paths;  // executable path by handle; absent: unreadable
    bool path_unterminated = false;        // fill the whole buffer without a NUL, as a cut path may
    HWND foreground = nullptr;             // GetForegroundWindow
    int messages = 0;                      // queued on the thread, for PeekMessageW to take
    std::vector<std::string> log;          // injected events, in order
    std::vector<POINT> looked_up;          // points passed to WindowFromPoint
    std::vector<DWORD> opened;             // process ids passed to OpenProcess
    std::vector<HANDLE> closed;            // handles passed to CloseHandle
};

inline fake_world_t world;

inline HWND fake_window(uintptr_t n) { return reinterpret_cast<HWND>(n); }

inline std::string hex(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", v);
    return b;
}

namespace fakes {

inline VOID WINAPI mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR extra) {
    std::string s = "mouse " + hex(flags) + " " + std::to_string(static_cast<int32_t>(dx)) + " " +
                    std::to_string(static_cast<int32_t>(dy)) + " " + std::to_string(static_cast<int32_t>(data));
    if (extra) s += " extra " + std::to_string(extra);
    world.log.push_back(s);
}

inline VOID WINAPI keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra) {
    std::string s = "key " + hex(vk) + (flags == 0 ? " down" : flags == KEYEVENTF_KEYUP ? " up" : " flags " + hex(flags));
    if (scan) s += " scan " + std::to_string(scan);
    if (extra) s += " extra " + std::to_string(extra);
    world.log.push_back(s);
}

inline BOOL WINAPI get_cursor_pos(LPPOINT p) {
    if (!world.cursor_readable) return FALSE;
    *p = world.cursor;
    return TRUE;
}

inline BOOL WINAPI set_cursor_pos(int x, int y) {
    world.log.push_back("setpos " + std::to_string(x) + " " + std::to_string(y));
    world.cursor = {x, y};
    return TRUE;
}

inline int WINAPI get_system_metrics(int index) {
    auto it = world.metrics.find(index);
    return it == world.metrics.end() ? 0 : it->second;
}

inline HWND WINAPI window_from_point(POINT p) {
    world.looked_up.push_back(p);
    return world.under_cursor;
}

inline HWND WINAPI get_ancestor(HWND w, UINT flags) {
    EXPECT_EQ(flags, static_cast<UINT>(GA_ROOT));
    auto it = world.roots.find(w);
    return it == world.roots.end() ? nullptr : it->second;
}

inline DWORD WINAPI get_window_thread_process_id(HWND w, LPDWORD id) {
    auto it = world.process_ids.find(w);
    if (it == world.process_ids.end()) return 0;
    *id = it->second;
    return 1;
}

inline HANDLE WINAPI open_process(DWORD access, BOOL inherit, DWORD id) {
    EXPECT_EQ(access, static_cast<DWORD>(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ));
    EXPECT_FALSE(inherit);
    world.opened.push_back(id);
    auto it = world.processes.find(id);
    return it == world.processes.end() ? nullptr : it->second;
}

inline DWORD WINAPI get_module_file_name_ex(HANDLE process, HMODULE module, LPWSTR name, DWORD size) {
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(size, 512u);
    auto it = world.paths.find(process);
    if (it == world.paths.end()) return 0;
    const std::wstring &path = it->second;
    if (world.path_unterminated) {
        for (DWORD i = 0; i < size; ++i) name[i] = i < path.size() ? path[i] : L'x';
        return size;
    }
    DWORD n = static_cast<DWORD>(path.size() < size ? path.size() : size - 1);
    path.copy(name, n);
    name[n] = 0;
    return n;
}

inline BOOL WINAPI close_handle(HANDLE h) {
    world.closed.push_back(h);
    return TRUE;
}

inline HWND WINAPI get_foreground_window() { return world.foreground; }

inline BOOL WINAPI set_foreground_window(HWND w) {
    world.log.push_back("foreground " + std::to_string(reinterpret_cast<uintptr_t>(w)));
    world.foreground = w;
    return TRUE;
}

// Takes one queued message; finding none is logged as "drained".
inline BOOL WINAPI peek_message(LPMSG m, HWND w, UINT first, UINT last, UINT remove) {
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(remove, static_cast<UINT>(PM_REMOVE));
    if (world.messages == 0) {
        world.log.push_back("drained");
        return FALSE;
    }
    --world.messages;
    *m = MSG{};
    return TRUE;
}

}  // namespace fakes

// Installs the fakes over a fresh world and puts the real calls and the
// process-wide flags back when it goes out of scope.
class fake_services_t {
public:
    fake_services_t()
        : saved_(input_services), use_mickeys_(use_mickeys), vista_(is_vista_or_greater),
          win8_(is_win8_or_greater) {
        world = fake_world_t{};
        input_services = {fakes::mouse_event,
                          fakes::keybd_event,
                          fakes::get_cursor_pos,
                          fakes::set_cursor_pos,
                          fakes::get_system_metrics,
                          fakes::window_from_point,
                          fakes::get_ancestor,
                          fakes::get_window_thread_process_id,
                          fakes::open_process,
                          fakes::get_module_file_name_ex,
                          fakes::close_handle,
                          fakes::get_foreground_window,
                          fakes::set_foreground_window,
                          fakes::peek_message};
    }
    ~fake_services_t() {
        input_services = saved_;
        use_mickeys = use_mickeys_;
        is_vista_or_greater = vista_;
        is_win8_or_greater = win8_;
    }
    fake_services_t(const fake_services_t &) = delete;
    fake_services_t &operator=(const fake_services_t &) = delete;

private:
    zr_input_services_t saved_;
    uint8_t use_mickeys_;
    uint8_t vista_;
    uint8_t win8_;
};

// Puts a top-level window `root` (with `child` under the cursor inside it) of
// process `id`, whose executable is `path`, on the fake desktop.
inline void place_window(HWND child, HWND root, DWORD id, const wchar_t *path) {
    world.under_cursor = child;
    world.roots[child] = root;
    world.roots[root] = root;
    world.process_ids[root] = id;
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000 + id));
    world.processes[id] = h;
    if (path) world.paths[h] = path;
}
