/*
 * Obtains, clears and releases one block of units * unit bytes. ram_alloc takes the unit from
 * large_page_size, tries to enable the lock privilege and lets awe_alloc map physical pages; if a
 * step on that path fails, it drops to an aligned allocation that it tries to lock. The awe and
 * locked flags left behind tell ram_free which way to undo the block, so they must not change
 * while base is set. System calls that a test may need to fake go through the memory_services
 * table.
 */
#include "engine/ram.h"

#include "engine/memory_services.h"
#include "host/errors.h"
#include "host/lines.h"

#include <malloc.h>

#include <cstdio>
#include <cstring>

// Filled by position, so the order here must match the order of the fields in
// zr_memory_services_t.
const zr_memory_services_t memory_services_default = {
    GetProcAddress,
    OpenProcessToken,
    LookupPrivilegeValueW,
    AdjustTokenPrivileges,
    AllocateUserPhysicalPages,
    VirtualAlloc,
    MapUserPhysicalPages,
    VirtualFree,
    FreeUserPhysicalPages,
    _aligned_malloc,
    _aligned_free,
    VirtualLock,
};

// Initialised after the defaults: both live in this file, in this order.
zr_memory_services_t memory_services = memory_services_default;

namespace {

constexpr uint64_t mb = 1048576;

unsigned long long hex(const void *p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

const wchar_t *ok_failed(BOOL ok) { return ok ? L"[OK]" : L"[FAILED]"; }

}  // namespace

uint32_t large_page_size(uint8_t *supported) {
    if (supported) *supported = 0;
    // kernel32 is loaded in every process; this only takes a reference on it.
    HMODULE module = LoadLibraryExW(L"kernel32.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES);
    // The early returns leave `supported` at 0, which sends ram_alloc straight to the aligned
    // allocation with a 2 MB unit.
    if (!module) return ram_default_unit;
    FARPROC proc = memory_services.get_proc_address(module, "GetLargePageMinimum");
    if (!proc) {
        FreeLibrary(module);
        return ram_default_unit;
    }
    // Through void (*)() so that the compiler accepts the change of type.
    auto minimum = reinterpret_cast<SIZE_T(WINAPI *)()>(reinterpret_cast<void (*)()>(proc));
    SIZE_T size = minimum();
    FreeLibrary(module);
    if (size == 0) return ram_default_unit;
    if (supported) *supported = 1;
    return static_cast<uint32_t>(size);
}

int32_t enable_lock_memory_privilege(HANDLE token) {
    TOKEN_PRIVILEGES request{};
    request.PrivilegeCount = 1;
    request.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!memory_services.lookup_privilege_value(nullptr, L"SeLockMemoryPrivilege", &request.Privileges[0].Luid))
        return -1;
    if (memory_services.adjust_token_privileges(token, FALSE, &request, 0, nullptr, nullptr)) return 0;
    return static_cast<int32_t>(GetLastError());
}

// Expects no block to be held, since base is overwritten without a release. With a 2 MB unit, 3
// units give a total of 6291456 bytes.
int32_t zr_ram_t::ram_alloc(uint64_t units_wanted) {
    units = units_wanted;
    unit = large_page_size(&awe);
    total = unit * units;
    h_process = GetCurrentProcess();
    h_token = nullptr;
    if (!memory_services.open_process_token(h_process, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &h_token))
        h_token = nullptr;

    if (awe == 1) {
        // The last error read below must still be the one from the privilege adjustment, so no
        // other system call may come between the two lines.
        awe = enable_lock_memory_privilege(h_token) == 0 ? 1 : 0;
        // The adjustment succeeds for an account without the privilege too;
        // only its last error (ERROR_NOT_ALL_ASSIGNED) tells.
        if (GetLastError() != 0) awe = 0;
        if (awe == 1) {
            // On failure awe goes back to 0, so the aligned allocation below still gets its turn
            // and the caller may yet receive a block.
            base = awe_alloc(total);
            if (!base) {
                DWORD code = GetLastError();
                awe = 0;
                if (verbose) line_fwprintf(stderr, L"\n");
                print_error_stderr(code, L"!! Failed to allocate physical RAM, the feature will be disabled!");
            }
        }
    }
    // The privilege stays enabled on the process token; the handle is done.
    if (h_token) {
        CloseHandle(h_token);
        h_token = nullptr;
    }

    // No line end: the align line continues this one, written with it once
    // the block is there; after the AWE line it stays open.
    const int unit_mb = static_cast<int>(unit / mb);
    if (verbose && awe != 0) line_fwprintf(stderr, L":: page size %3d MB  ", unit_mb);

    if (awe == 0) {
        // VirtualLock can lock no more than the minimum working set allows, so that is raised
        // first, with 8 units to spare for the rest of the process: 4 units of 2 MB ask for 8 + 16
        // = 24 MB. A refusal here is not fatal; an unlocked block is still used.
        SIZE_T working_set = static_cast<SIZE_T>(total + 8 * unit);
        SetProcessWorkingSetSize(h_process, working_set, working_set);
        base = static_cast<uint8_t *>(memory_services.aligned_malloc(total, unit));
        locked = base && memory_services.virtual_lock(base, total) ? 1 : 0;
        if (verbose)
            line_fwprintf(stderr, L":: page size %3d MB  :: align %4u MB RAM at: 0x%016llx %ls\n", unit_mb,
                          static_cast<uint32_t>(total / mb), hex(base), locked ? L"[LOCKED]" : L"");
        if (locked) memset(base, 0, total);
    }

    if (!base) {
        print_error_stderr(GetLastError(), L"!! _aligned_malloc() failed to allocate RAM!");
        return -1;
    }
    return 0;
}

uint8_t *zr_ram_t::awe_alloc(uint64_t size) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    uint64_t page = info.dwPageSize;
    // With 4096-byte pages, a 2 MB block needs 512 pages and a 4096-byte array of frame numbers.
    pages_requested = size / page;
    // In and out: the system overwrites the requested count with the number of pages it granted,
    // which may be smaller.
    pages_received = pages_requested;
    pfn_array_size = pages_requested * 8;
    aPFNs = static_cast<uint64_t *>(HeapAlloc(GetProcessHeap(), 0, pfn_array_size));

    BOOL allocated = FALSE;
    BOOL mapped = FALSE;
    uint8_t *range = nullptr;
    if (aPFNs) {
        allocated = memory_services.allocate_user_physical_pages(h_process, &pages_received, aPFNs);
        // This reserves addresses only; there is no memory behind them until the frames are
        // mapped.
        range = static_cast<uint8_t *>(
            memory_services.virtual_alloc(nullptr, size, MEM_RESERVE | MEM_PHYSICAL, PAGE_READWRITE));
        // Tried even after a failed allocation: the system refuses frame
        // numbers that it has not granted to this process.
        if (range) mapped = memory_services.map_user_physical_pages(range, pages_received, aPFNs);
    }

    if (!allocated || !mapped || verbose)
        line_fwprintf(stderr, L":: AWE %9u MB physical RAM at: 0x%016llx\n",
                      static_cast<uint32_t>(page * pages_received / mb), hex(range));
    // A short grant counts as failure even when mapped, because the tail of the range would have
    // no memory behind it. On success aPFNs stays allocated, as ram_free needs it to give the
    // pages back.
    if (allocated && mapped && pages_received >= pages_requested) return range;

    line_fwprintf(stderr, L"\n");
    line_fwprintf(stderr, L"Memory to request for PFN array\t%8llu KB\taPFNs [0x%08llx]\n",
                  static_cast<unsigned long long>(pfn_array_size / 1024), hex(aPFNs));
    line_fwprintf(stderr, L"Requested number of pages\t%8llu\tRequested %5u MB\n",
                  static_cast<unsigned long long>(pages_requested), static_cast<uint32_t>(pages_requested * page / mb));
    line_fwprintf(stderr, L"Received  number of pages\t%8llu\tReceived  %5u MB\n",
                  static_cast<unsigned long long>(pages_received), static_cast<uint32_t>(pages_received * page / mb));
    line_fwprintf(stderr, L"AllocateUserPhysicalPages\t%8ls\tpage size %5u bytes\n", ok_failed(allocated),
                  static_cast<uint32_t>(page));
    line_fwprintf(stderr, L"MapUserPhysicalPages\t\t%8ls\n", ok_failed(mapped));

    // Undone in reverse: a null array unmaps the frames, then the range goes, then the pages, and
    // last the array that names them.
    if (range) {
        memory_services.map_user_physical_pages(range, pages_received, nullptr);
        memory_services.virtual_free(range, 0, MEM_RELEASE);
    }
    if (allocated) memory_services.free_user_physical_pages(h_process, &pages_received, aPFNs);
    if (aPFNs) HeapFree(GetProcessHeap(), 0, aPFNs);
    aPFNs = nullptr;
    return nullptr;
}

// The size is worked out again from unit and units, so both must still hold their values from
// ram_alloc. A second call finds base null and changes nothing.
int32_t zr_ram_t::ram_free() {
    if (!base) return -1;
    total = unit * units;
    // Buffers held connection data: nothing of it goes back to the system.
    if (awe || locked) memset(base, 0, total);
    if (awe) {
        memory_services.map_user_physical_pages(base, pages_received, nullptr);
        memory_services.virtual_free(base, 0, MEM_RELEASE);
        memory_services.free_user_physical_pages(h_process, &pages_received, aPFNs);
        HeapFree(GetProcessHeap(), 0, aPFNs);
        aPFNs = nullptr;
        base = nullptr;
        return 0;
    }
    // Unlocked before the free, while the range still belongs to this block; the heap may reuse it
    // afterwards.
    if (locked) VirtualUnlock(base, total);
    memory_services.aligned_free(base);
    base = nullptr;
    return 0;
}

zr_ram_t::~zr_ram_t() {
    // Must run before the fields are cleared, since it reads awe, locked, the sizes and aPFNs to
    // release the block.
    ram_free();
    awe = 0;
    locked = 0;
    pages_requested = 0;
    pages_received = 0;
    pfn_array_size = 0;
    aPFNs = nullptr;
    h_process = nullptr;
    h_token = nullptr;
    verbose = 0;
    granularity = 0;
    units = 0;
    unit = 0;
    total = 0;
    base = nullptr;
}
