// Replaces, for the life of an object, a function that this executable (or
// another loaded module, such as the runtime library) imports from a system
// library: every call that the module makes through the import goes to the
// replacement instead. Other modules' callers are not affected.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace support {

// The import address slot of the named function in `module` (the
// executable when null), or null.
inline void **import_slot(const char *function, HMODULE module = nullptr) {
    auto *base = reinterpret_cast<uint8_t *>(module ? module : GetModuleHandleW(nullptr));
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return nullptr;
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name; ++d) {
        if (d->OriginalFirstThunk == 0) continue;
        auto *names = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto *by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            if (strcmp(reinterpret_cast<const char *>(by_name->Name), function) == 0) {
                return reinterpret_cast<void **>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

template <typename F>
class import_hook {
public:
    // `original` receives the function the import led to (the system's, or
    // an enclosing hook's replacement), for the replacement to call.
    import_hook(const char *function, F replacement, F *original, HMODULE module = nullptr)
        : slot_(import_slot(function, module)) {
        if (!slot_) return;
        saved_ = *slot_;
        // A slot that still holds this replacement was left so by a hook
        // never undone (a failing test leaks its hold): `original` still has
        // the function that one found, and taking the replacement for it
        // would make every call recurse into itself.
        if (saved_ != reinterpret_cast<void *>(replacement)) *original = reinterpret_cast<F>(saved_);
        write(reinterpret_cast<void *>(replacement));
    }
    ~import_hook() {
        if (slot_) write(saved_);
    }
    import_hook(const import_hook &) = delete;
    import_hook &operator=(const import_hook &) = delete;

    // False when the module does not import the function.
    bool installed() const { return slot_ != nullptr; }

private:
    void write(void *target) {
        DWORD was = 0;
        VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &was);
        InterlockedExchangePointer(slot_, target);
        VirtualProtect(slot_, sizeof *slot_, was, &was);
    }

    void **slot_;
    void *saved_ = nullptr;
};

}  // namespace support
