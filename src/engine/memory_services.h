// The memory services behind the buffer memory, as a table of the calls.
//
// Every entry defaults to the system's own call. A test swaps entries to
// reach paths that the running system cannot take (granted physical pages,
// a short allocation, a failed lock) and puts the defaults back afterwards.
#pragma once

#include <windows.h>

#include <cstddef>

struct zr_memory_services_t {
    FARPROC(WINAPI *get_proc_address)(HMODULE module, LPCSTR name);  // finds GetLargePageMinimum
    BOOL(WINAPI *open_process_token)(HANDLE process, DWORD access, PHANDLE token);
    BOOL(WINAPI *lookup_privilege_value)(LPCWSTR system, LPCWSTR name, PLUID luid);
    BOOL(WINAPI *adjust_token_privileges)(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD length,
                                          PTOKEN_PRIVILEGES previous, PDWORD return_length);
    BOOL(WINAPI *allocate_user_physical_pages)(HANDLE process, PULONG_PTR pages, PULONG_PTR pfns);
    LPVOID(WINAPI *virtual_alloc)(LPVOID address, SIZE_T size, DWORD type, DWORD protect);
    BOOL(WINAPI *map_user_physical_pages)(PVOID address, ULONG_PTR pages, PULONG_PTR pfns);
    BOOL(WINAPI *virtual_free)(LPVOID address, SIZE_T size, DWORD type);
    BOOL(WINAPI *free_user_physical_pages)(HANDLE process, PULONG_PTR pages, PULONG_PTR pfns);
    void *(*aligned_malloc)(size_t size, size_t alignment);
    void (*aligned_free)(void *block);
    BOOL(WINAPI *virtual_lock)(LPVOID address, SIZE_T size);
};

// The table in force; memory_services_default holds the system's calls.
extern zr_memory_services_t memory_services;
extern const zr_memory_services_t memory_services_default;
