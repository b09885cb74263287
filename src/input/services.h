// The window and input services behind pointer input, as a table of calls.
//
// Every entry defaults to the system's own call. A test swaps entries to feed
// cursor positions, screen sizes, windows and executable paths, and to record
// the injected events, and puts the defaults back afterwards.
#pragma once

#include <windows.h>

struct zr_input_services_t {
    VOID(WINAPI *mouse_event)(DWORD flags, DWORD dx, DWORD dy, DWORD data, ULONG_PTR extra_info);
    VOID(WINAPI *keybd_event)(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra_info);
    BOOL(WINAPI *get_cursor_pos)(LPPOINT point);
    BOOL(WINAPI *set_cursor_pos)(int x, int y);
    int(WINAPI *get_system_metrics)(int index);
    HWND(WINAPI *window_from_point)(POINT point);
    HWND(WINAPI *get_ancestor)(HWND window, UINT flags);
    DWORD(WINAPI *get_window_thread_process_id)(HWND window, LPDWORD process_id);
    HANDLE(WINAPI *open_process)(DWORD access, BOOL inherit, DWORD process_id);
    DWORD(WINAPI *get_module_file_name_ex)(HANDLE process, HMODULE module, LPWSTR name, DWORD size);  // K32GetModuleFileNameExW
    BOOL(WINAPI *close_handle)(HANDLE handle);
    HWND(WINAPI *get_foreground_window)();
    BOOL(WINAPI *set_foreground_window)(HWND window);
    BOOL(WINAPI *peek_message)(LPMSG message, HWND window, UINT first, UINT last, UINT remove);
};

// The table in force; input_services_default holds the system's calls.
extern zr_input_services_t input_services;
extern const zr_input_services_t input_services_default;
