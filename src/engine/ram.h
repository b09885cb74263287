// The buffer memory: one block of whole allocation units shared by every task.
//
// The block is kept out of the paging file in one of two ways: physical pages
// (AWE) mapped once into a reserved range, when the system reports a
// large-page minimum and the account holds SeLockMemoryPrivilege; otherwise an
// allocation aligned on the unit, locked into the enlarged working set when
// the system allows it. All lines of this file go to standard error.
#pragma once

#include <windows.h>

#include <cstdint>

// Unit used when the system reports no large-page minimum: 2 MB.
constexpr uint32_t ram_default_unit = 0x200000;

struct zr_ram_t {
    uint8_t awe = 0;               // before ram_alloc: a large-page minimum exists; after: the block is physical pages
    uint8_t locked = 0;            // the aligned block is locked into memory
    uint64_t pages_requested = 0;  // physical pages asked for: block size / page size
    uint64_t pages_received = 0;   // physical pages granted (in: the number asked for)
    uint64_t pfn_array_size = 0;   // bytes of aPFNs: pages_requested * 8
    uint64_t *aPFNs = nullptr;     // page frame numbers, from the process heap; null when none is held
    HANDLE h_process = nullptr;    // the own process
    HANDLE h_token = nullptr;      // the process token while ram_alloc adjusts its privileges; null otherwise
    uint8_t verbose = 0;           // write the progress lines
    uint64_t granularity = 0;      // allocation granularity; stored for the engine's thread stacks, unused here
    uint64_t units = 0;            // allocation units asked for
    uint64_t unit = 0;             // allocation unit in bytes: the large-page minimum
    uint64_t total = 0;            // block size in bytes: unit * units
    uint8_t *base = nullptr;       // the block; null when none is held

    zr_ram_t() = default;
    zr_ram_t(const zr_ram_t &) = delete;
    zr_ram_t &operator=(const zr_ram_t &) = delete;
    // Releases the block, then clears every field.
    ~zr_ram_t();

    // 0 with base set, or -1 with base null (after its error line).
    int32_t ram_alloc(uint64_t units_wanted);
    // The mapped range of `size` bytes, or null with nothing held.
    uint8_t *awe_alloc(uint64_t size);
    // 0 when a block was released; -1 when none was held.
    int32_t ram_free();
};

// The system's large-page minimum as the unit, 2 MB when it reports none.
// `supported` (may be null) becomes 1 only for a nonzero minimum, else 0.
uint32_t large_page_size(uint8_t *supported);

// 0 when the adjustment call succeeded (GetLastError then tells whether the
// privilege was granted); -1 when the privilege cannot be looked up; otherwise
// the system error code.
int32_t enable_lock_memory_privilege(HANDLE token);
