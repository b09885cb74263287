#include "host/imports.h"

#include <windows.h>
#include <winternl.h>

#include <cstdint>

// The linker's symbol for the start of this image; its size is not known here.
extern "C" const uint8_t __ImageBase[];

namespace {

// Nothing here may call into the runtime library: its entries are among those
// not bound yet. These loops stand in for strcmp, strchr and memcpy (and the
// file is compiled so that they are not turned back into such calls).
bool equal(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

const char *find_char(const char *s, char c) {
    for (; *s; ++s)
        if (*s == c) return s;
    return nullptr;
}

void copy(char *to, const char *from, size_t n) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

using load_library_fn = HMODULE(WINAPI *)(LPCSTR);
using get_proc_address_fn = FARPROC(WINAPI *)(HMODULE, LPCSTR);

const uint8_t *image_of(const void *base) { return static_cast<const uint8_t *>(base); }

const IMAGE_NT_HEADERS64 *headers_of(const void *base) {
    const auto *dos = static_cast<const IMAGE_DOS_HEADER *>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS64 *>(image_of(base) + dos->e_lfanew);
}

// ASCII case-insensitive comparison of a module's base name with `name`.
bool same_name(const UNICODE_STRING &full, const char *name) {
    const size_t chars = full.Length / sizeof(wchar_t);
    size_t start = chars;
    while (start > 0 && full.Buffer[start - 1] != L'\\' && full.Buffer[start - 1] != L'/') --start;
    size_t i = 0;
    for (; name[i] && start + i < chars; ++i) {
        wchar_t a = full.Buffer[start + i];
        char b = name[i];
        if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != static_cast<wchar_t>(b)) return false;
    }
    return name[i] == 0 && start + i == chars;
}

// A loaded module by file name ("kernel32.dll"), through the process's loader list.
const void *module_named(const char *name) {
    // The process environment block sits at gs:0x60 on x64.
    const PEB *peb = nullptr;
    __asm__("movq %%gs:0x60, %0" : "=r"(peb));
    const LIST_ENTRY *head = &peb->Ldr->InMemoryOrderModuleList;
    for (const LIST_ENTRY *e = head->Flink; e != head; e = e->Flink) {
        const auto *entry = CONTAINING_RECORD(e, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        // winternl.h hides BaseDllName in Reserved4; FullDllName ends with it.
        if (entry->DllBase && same_name(entry->FullDllName, name)) return entry->DllBase;
    }
    return nullptr;
}

const void *find_export(const void *module, const char *name, int depth = 0) {
    if (!module || depth > 4) return nullptr;
    const auto &dir = headers_of(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.Size == 0) return nullptr;
    const uint8_t *base = image_of(module);
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    const auto *names = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    const auto *ordinals = reinterpret_cast<const WORD *>(base + exports->AddressOfNameOrdinals);
    const auto *functions = reinterpret_cast<const DWORD *>(base + exports->AddressOfFunctions);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        if (!equal(reinterpret_cast<const char *>(base + names[i]), name)) continue;
        const DWORD rva = functions[ordinals[i]];
        if (rva < dir.VirtualAddress || rva >= dir.VirtualAddress + dir.Size) return base + rva;
        // A forwarder "module.function": follow it into that module.
        const char *forward = reinterpret_cast<const char *>(base + rva);
        const char *dot = find_char(forward, '.');
        if (!dot || dot - forward > 60) return nullptr;
        char target[72];
        copy(target, forward, static_cast<size_t>(dot - forward));
        copy(target + (dot - forward), ".dll", 5);
        return find_export(module_named(target), dot + 1, depth + 1);
    }
    return nullptr;
}

const void *system_export(const char *name) {
    if (const void *p = find_export(module_named("kernelbase.dll"), name)) return p;
    return find_export(module_named("kernel32.dll"), name);
}

}  // namespace

bool bind_own_imports() {
    const uint8_t *base = __ImageBase;
    const auto &dir = headers_of(base)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.Size == 0) return true;
    const auto *desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
    // Bound already (the normal start, or a loader that binds every image).
    if (desc->OriginalFirstThunk == 0 ||
        reinterpret_cast<const IMAGE_THUNK_DATA64 *>(base + desc->FirstThunk)->u1.AddressOfData !=
            reinterpret_cast<const IMAGE_THUNK_DATA64 *>(base + desc->OriginalFirstThunk)->u1.AddressOfData)
        return true;

    const auto load = reinterpret_cast<load_library_fn>(const_cast<void *>(system_export("LoadLibraryA")));
    const auto resolve = reinterpret_cast<get_proc_address_fn>(const_cast<void *>(system_export("GetProcAddress")));
    if (!load || !resolve) return false;

    bool ok = true;
    for (; desc->Name != 0; ++desc) {
        HMODULE module = load(reinterpret_cast<const char *>(base + desc->Name));
        if (!module) {
            ok = false;
            continue;
        }
        const auto *names = reinterpret_cast<const IMAGE_THUNK_DATA64 *>(base + desc->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA64 *>(const_cast<uint8_t *>(base) + desc->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (slots->u1.Function != names->u1.AddressOfData) continue;
            const ULONGLONG entry = names->u1.Ordinal;
            FARPROC f = IMAGE_SNAP_BY_ORDINAL64(entry)
                            ? resolve(module, reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(IMAGE_ORDINAL64(entry))))
                            : resolve(module, reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + entry)->Name);
            if (!f) {
                ok = false;
                continue;
            }
            slots->u1.Function = reinterpret_cast<ULONGLONG>(f);
        }
    }
    return ok;
}
