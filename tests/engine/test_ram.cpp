/*
 * Checks how zr_ram_t obtains, reports, wipes and releases its memory block, both from physical
 * pages and from an aligned allocation. The code under test reaches the system through the global
 * memory_services table, so a test swaps single entries for fakes and leaves the rest real. The
 * fakes take their orders from one global, `fake`, and write their call counts and findings back
 * into it. A typical test sets up the table and `fake`, runs ram_alloc inside stderr_of, then
 * compares the return code, the record's fields, the printed text and the counts. The fixture
 * restores the table and `fake` before each test, so no setting carries over.
 */
#include "engine/memory_services.h"
#include "engine/ram.h"
#include "support/capture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint64_t two_mb = 2097152;

using support::format;

// Pads to 16 digits, so a null pointer gives 0x0000000000000000, the text that the failure tests
// look for.
std::wstring hex16(const void *p) {
    return format(L"0x%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
}

// Gives "(null)" when the system has no message for the code. Carriage returns are dropped because
// stderr_of removes them from the captured text as well, and the two are compared.
std::wstring system_message(uint32_t code) {
    wchar_t *m = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the address of
    // `m` cast to a string pointer. That buffer has to go back through LocalFree. IGNORE_INSERTS
    // is needed because no arguments are passed for placeholders in a message.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&m), 0, nullptr);
    std::wstring s;
    for (const wchar_t *c = m ? m : L"(null)"; *c; ++c) {
        if (*c != L'\r') s.push_back(*c);
    }
    if (m) LocalFree(m);
    return s;
}

// What `run` writes to standard error, line ends as "\n"; every line of the
// buffer memory is ASCII. `writes` receives the number of writes it took.
template <typename F>
std::wstring stderr_of(F run, size_t *writes = nullptr) {
    const std::vector<std::string> w = support::written(stderr, run);
    if (writes) *writes = w.size();
    std::string bytes;
    for (const std::string &one : w) bytes += one;
    bytes = support::without_cr(bytes);
    // Widens byte by byte, which is right only while the output is ASCII.
    return std::wstring(bytes.begin(), bytes.end());
}

// Replaces the digits of every "0x..." number by '#', for addresses that the
// test cannot know in advance.
std::wstring mask_hex(std::wstring s) {
    // The search resumes just behind the "0x" already handled, so it lands on the '#' and cannot
    // find the same number twice: "at: 0x00ff" becomes "at: 0x#".
    for (size_t at = s.find(L"0x"); at != std::wstring::npos; at = s.find(L"0x", at + 2)) {
        size_t end = at + 2;
        while (end < s.size() && iswxdigit(s[end])) ++end;
        s.replace(at + 2, end - at - 2, L"#");
    }
    return s;
}

// The error line for `text` with the code that the output itself carries,
// checked against the system's message for that code; returns the code.
uint32_t take_error_line(std::wstring &out, const std::wstring &text) {
    // Works on the front of `out` and removes what it has matched, so the caller can go on
    // comparing the rest. The expected form is the text, a line end, "   ^ERROR: ", the decimal
    // code, ", " and the system's message.
    std::wstring head = text + L"\n   ^ERROR: ";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    // EXPECT_EQ records a failure but does not stop, so this return keeps the parsing below from
    // running on other text. `out` is then left unchanged.
    if (out.compare(0, head.size(), head) != 0) return 0;
    size_t comma = out.find(L", ", head.size());
    // wcstoul stops at the comma, so only the digits between the head and the message are read.
    uint32_t code = static_cast<uint32_t>(wcstoul(out.c_str() + head.size(), nullptr, 10));
    std::wstring message = system_message(code);
    EXPECT_EQ(out.compare(comma + 2, message.size(), message), 0) << out;
    out.erase(0, comma + 2 + message.size());
    return code;
}

// State seen by the fake memory services.
struct fake_state_t {
    SIZE_T large_page_minimum = two_mb;
    DWORD adjust_error = 0;       // last error the privilege adjustment leaves
    BOOL adjust_result = TRUE;
    BOOL lookup_result = TRUE;
    BOOL allocate = TRUE;         // AllocateUserPhysicalPages succeeds
    // Any value from 0 up replaces the requested count: 511 against a request for 512 simulates a
    // short grant.
    int64_t grant = -1;           // pages granted; -1: as many as asked for
    BOOL reserve = TRUE;          // VirtualAlloc of a physical range succeeds
    int allocations = 0;          // AllocateUserPhysicalPages calls
    // map_user_physical_pages serves both directions: a call with a frame array counts as a map,
    // one with a null array as an unmap.
    int maps = 0, unmaps = 0, frees = 0, page_returns = 0;
    ULONG_PTR returned_pages = 0;
    PULONG_PTR returned_array = nullptr;
    // Written by the two release fakes just before they give the memory back.
    bool zero_at_release = false;
    // Number of bytes the release fakes examine. fake_virtual_alloc fills it in; a test on the
    // aligned path has to set it itself before the release.
    uint64_t range_size = 0;
    BOOL lock_result = TRUE;
    bool fail_aligned = false;
    bool dirty = false;           // the aligned block comes back filled with 0xA5
    HANDLE token = nullptr;       // the token that ram_alloc opened
};
fake_state_t fake;

SIZE_T WINAPI fake_minimum() { return fake.large_page_minimum; }

// Knows a single name and answers null for others, so a lookup of any other function fails as if
// it were absent.
FARPROC WINAPI fake_get_proc_address(HMODULE, LPCSTR name) {
    if (strcmp(name, "GetLargePageMinimum") != 0) return nullptr;
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fake_minimum));
}
// Stands for a system that does not export the large page function at all.
FARPROC WINAPI missing_proc(HMODULE, LPCSTR) { return nullptr; }

BOOL WINAPI fake_lookup(LPCWSTR system, LPCWSTR name, PLUID luid) {
    if (!fake.lookup_result) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    return LookupPrivilegeValueW(system, name, luid);
}

// Never touches the real token. The last error is set on success too, because
// AdjustTokenPrivileges returns TRUE even when the privilege is not held and tells so only through
// ERROR_NOT_ALL_ASSIGNED.
BOOL WINAPI fake_adjust(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, PDWORD) {
    SetLastError(fake.adjust_error);
    return fake.adjust_result;
}

// Opens the real token and keeps a copy of the handle value, so that a test can ask the system
// later whether it is still open.
BOOL WINAPI fake_open_token(HANDLE process, DWORD access, PHANDLE token) {
    BOOL ok = OpenProcessToken(process, access, token);
    fake.token = ok ? *token : nullptr;
    return ok;
}

// On failure neither the page count nor the array is changed, so the caller still sees the number
// it asked for.
BOOL WINAPI fake_allocate(HANDLE, PULONG_PTR pages, PULONG_PTR pfns) {
    ++fake.allocations;
    if (!fake.allocate) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    if (fake.grant >= 0) *pages = static_cast<ULONG_PTR>(fake.grant);
    // Frame numbers count up from 1000, which lets a test recognise the array: with 1024 pages the
    // last entry is 2023.
    for (ULONG_PTR i = 0; i < *pages; ++i) pfns[i] = 1000 + i;
    return TRUE;
}

// A physical range is simulated by committed memory so that the block is usable.
LPVOID WINAPI fake_virtual_alloc(LPVOID, SIZE_T size, DWORD type, DWORD) {
    EXPECT_EQ(type, static_cast<DWORD>(MEM_RESERVE | MEM_PHYSICAL));
    if (!fake.reserve) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Remembered so that fake_virtual_free knows how far it may read.
    fake.range_size = size;
    // Real committed memory, so the block can be written and fake_virtual_free can hand it to the
    // real VirtualFree.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

// Like the system, refuses to map frame numbers that were never granted.
BOOL WINAPI fake_map(PVOID, ULONG_PTR, PULONG_PTR pfns) {
    if (!pfns) {
        ++fake.unmaps;
        return TRUE;
    }
    ++fake.maps;
    if (!fake.allocate) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI fake_virtual_free(LPVOID address, SIZE_T size, DWORD type) {
    // VirtualFree accepts MEM_RELEASE only with a size of 0, so the fake insists on the same
    // arguments.
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, static_cast<DWORD>(MEM_RELEASE));
    ++fake.frees;
    const uint8_t *p = static_cast<const uint8_t *>(address);
    fake.zero_at_release = true;
    // Samples every 997th byte. The step is odd, so the samples fall on changing offsets within
    // the pages. This must come before VirtualFree, after which the range can no longer be read.
    for (uint64_t i = 0; i < fake.range_size; i += 997) fake.zero_at_release = fake.zero_at_release && p[i] == 0;
    return VirtualFree(address, 0, MEM_RELEASE);
}

// Keeps the count and the array address it was given, so a test can verify that the same array
// went back with the full number of pages.
BOOL WINAPI fake_free_pages(HANDLE, PULONG_PTR pages, PULONG_PTR pfns) {
    ++fake.page_returns;
    fake.returned_pages = *pages;
    fake.returned_array = pfns;
    return TRUE;
}

// Takes the block from the real _aligned_malloc, so it must be released with _aligned_free. The
// optional fill makes memory that was never cleared show up as 0xA5.
void *fake_aligned_malloc(size_t size, size_t alignment) {
    if (fake.fail_aligned) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void *p = _aligned_malloc(size, alignment);
    if (p && fake.dirty) memset(p, 0xA5, size);
    return p;
}

// Records whether the block was all zero when it went back to the system.
void fake_aligned_free(void *block) {
    const uint8_t *p = static_cast<const uint8_t *>(block);
    fake.zero_at_release = true;
    // Looks at each byte, not at samples, and has to do so before the block is freed.
    for (uint64_t i = 0; i < fake.range_size; ++i) fake.zero_at_release = fake.zero_at_release && p[i] == 0;
    _aligned_free(block);
}

// Either refuses with a quota error or really locks the block.
BOOL WINAPI fake_lock(LPVOID address, SIZE_T size) {
    if (!fake.lock_result) {
        SetLastError(ERROR_WORKING_SET_QUOTA);
        return FALSE;
    }
    return VirtualLock(address, size);
}

class Ram : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops counts and settings left by an earlier test; the table is then put back to the
        // real functions, and each test installs just the fakes it needs.
        fake = fake_state_t{};
        memory_services = memory_services_default;
    }
    // Runs after the locals of the test body are gone, so a record released by its destructor
    // still goes through the fakes, even when an ASSERT ended the test early.
    void TearDown() override { memory_services = memory_services_default; }

    // Grants the lock-memory privilege and physical pages as the system would.
    void grant_physical_pages() {
        // Opening the token and looking up the privilege stay real. The outcome is steered through
        // `fake`, so resetting `fake` after this call does not undo the installation.
        memory_services.get_proc_address = fake_get_proc_address;
        memory_services.adjust_token_privileges = fake_adjust;
        memory_services.allocate_user_physical_pages = fake_allocate;
        memory_services.virtual_alloc = fake_virtual_alloc;
        memory_services.map_user_physical_pages = fake_map;
        memory_services.virtual_free = fake_virtual_free;
        memory_services.free_user_physical_pages = fake_free_pages;
    }
};

// An unlocked block leaves a blank before the line end, because the empty text still follows the
// separator.
std::wstring align_line(const zr_ram_t &ram) {
    return format(L":: align %4u MB RAM at: %ls %ls\n", static_cast<uint32_t>(ram.total / 1048576),
                  hex16(ram.base).c_str(), ram.locked ? L"[LOCKED]" : L"");
}

// The ASSERTs leave only this helper, not the calling test. The block must come from the aligned
// path, since awe has to be 0.
void expect_aligned_block(const zr_ram_t &ram, uint64_t units) {
    ASSERT_NE(ram.base, nullptr);
    EXPECT_EQ(ram.awe, 0);
    EXPECT_EQ(ram.total, ram.unit * units);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ram.base) % ram.unit, 0u);
    if (ram.locked) {
        // A step of 4093 is smaller than a page, so no 4096-byte page is skipped. The last byte
        // needs its own check: in 2097152 bytes the final sample is at 2095616, not at 2097151. An
        // unlocked block is not expected to be zero.
        for (uint64_t i = 0; i < ram.total; i += 4093) ASSERT_EQ(ram.base[i], 0) << i;
        EXPECT_EQ(ram.base[ram.total - 1], 0);
    }
    ram.base[ram.total - 1] = 1;  // the whole block is writable
}

TEST_F(Ram, LargePageSizeReportsTheUnitAndWhetherTheSystemHasOne) {
    // Without the function, or when it answers 0, the unit falls back to 0x200000 (2 MB) and is
    // reported as unsupported. Any other answer in the table is taken over as it is, so 0x400000
    // gives a 4 MB unit.
    struct {
        bool present;
        SIZE_T minimum;
        uint32_t unit;
        uint8_t supported;
    } cases[] = {
        {false, 0, 0x200000, 0},
        {true, 0, 0x200000, 0},
        {true, 0x200000, 0x200000, 1},
        {true, 0x400000, 0x400000, 1},
    };
    for (const auto &c : cases) {
        memory_services.get_proc_address = c.present ? fake_get_proc_address : missing_proc;
        fake.large_page_minimum = c.minimum;
        // Starts at 7, which is neither expected result, so a call that left it unwritten would
        // fail.
        uint8_t supported = 7;
        uint32_t unit = 0, unit_alone = 0;
        std::wstring out = stderr_of([&] {
            unit = large_page_size(&supported);
            // The output pointer is optional: null must give the same unit.
            unit_alone = large_page_size(nullptr);
        });
        EXPECT_EQ(unit, c.unit) << c.minimum;
        EXPECT_EQ(supported, c.supported) << c.minimum;
        EXPECT_EQ(unit_alone, c.unit);
        EXPECT_EQ(out, L"");
    }
}

TEST_F(Ram, LockPrivilegeResultSeparatesLookupAdjustmentAndGrant) {
    memory_services.adjust_token_privileges = fake_adjust;
    memory_services.lookup_privilege_value = fake_lookup;
    // Three outcomes are told apart: -1 when the lookup fails, the system's error code when the
    // adjustment fails, and 0 when the call succeeds without granting the privilege. A null token
    // will do here because fake_adjust ignores it.
    fake.lookup_result = FALSE;
    EXPECT_EQ(enable_lock_memory_privilege(nullptr), -1);
    fake.lookup_result = TRUE;
    fake.adjust_result = FALSE;
    fake.adjust_error = ERROR_INVALID_HANDLE;
    EXPECT_EQ(enable_lock_memory_privilege(nullptr), ERROR_INVALID_HANDLE);
    // Not held: the call succeeds and only the last error says so.
    fake.adjust_result = TRUE;
    fake.adjust_error = ERROR_NOT_ALL_ASSIGNED;
    EXPECT_EQ(enable_lock_memory_privilege(nullptr), 0);
    // The last error has to survive the call, since the return value 0 does not carry the reason.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
}

// What this system does without any fake: a block aligned on the unit, locked
// when the system allows it, released once.
TEST_F(Ram, SystemPathGivesAnAlignedBlockOfWholeUnits) {
    for (uint64_t units : {1u, 3u}) {
        zr_ram_t ram;
        ram.verbose = 1;
        // -2 is neither of the results the tests expect, 0 and -1, so it shows whether the call
        // assigned anything.
        int32_t rc = -2;
        std::wstring out = stderr_of([&] { rc = ram.ram_alloc(units); });
        ASSERT_EQ(rc, 0);
        expect_aligned_block(ram, units);
        EXPECT_EQ(ram.units, units);
        EXPECT_EQ(ram.unit, large_page_size(nullptr));
        std::wstring tail = format(L":: page size %3d MB  ", static_cast<int>(ram.unit / 1048576)) + align_line(ram);
        ASSERT_GE(out.size(), tail.size());
        // Only the end is compared, because what comes before it depends on what this system
        // allows.
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
        EXPECT_EQ(ram.ram_free(), 0);
        EXPECT_EQ(ram.base, nullptr);
        // The first release cleared the base, so a second one finds nothing to free and answers
        // -1.
        EXPECT_EQ(ram.ram_free(), -1);
    }
}

TEST_F(Ram, NoLargePageMinimumSkipsPhysicalPagesSilently) {
    for (bool present : {false, true}) {
        memory_services.get_proc_address = present ? fake_get_proc_address : missing_proc;
        // Installed for its counter: allocations must stay 0, which proves that the physical path
        // was not entered.
        memory_services.allocate_user_physical_pages = fake_allocate;
        fake.large_page_minimum = 0;
        zr_ram_t ram;
        ram.verbose = 1;
        int32_t rc = -2;
        size_t writes = 0;
        std::wstring out = stderr_of([&] { rc = ram.ram_alloc(1); }, &writes);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ram.unit, two_mb);
        EXPECT_EQ(ram.total, two_mb);
        expect_aligned_block(ram, 1);
        EXPECT_EQ(fake.allocations, 0);
        EXPECT_EQ(out, L":: page size   2 MB  " + align_line(ram));
        EXPECT_EQ(writes, 1u) << "the page size and the block on one line, in one write";
        EXPECT_EQ(ram.ram_free(), 0);
    }
}

TEST_F(Ram, PrivilegeNotHeldOrNotAdjustableSkipsPhysicalPagesSilently) {
    // Each case breaks one step: the privilege is not held, the adjustment fails, or the lookup
    // fails. In the last one the adjustment would have succeeded, so the lookup alone has to stop
    // the physical path.
    struct {
        BOOL lookup, adjust;
        DWORD error;
    } cases[] = {
        {TRUE, TRUE, ERROR_NOT_ALL_ASSIGNED},
        {TRUE, FALSE, ERROR_ACCESS_DENIED},
        {FALSE, TRUE, 0},
    };
    for (const auto &c : cases) {
        grant_physical_pages();
        memory_services.lookup_privilege_value = fake_lookup;
        fake = fake_state_t{};
        fake.lookup_result = c.lookup;
        fake.adjust_result = c.adjust;
        fake.adjust_error = c.error;
        zr_ram_t ram;
        ram.verbose = 1;
        int32_t rc = -2;
        std::wstring out = stderr_of([&] { rc = ram.ram_alloc(1); });
        ASSERT_EQ(rc, 0);
        expect_aligned_block(ram, 1);
        EXPECT_EQ(fake.allocations, 0);
        EXPECT_EQ(out, L":: page size   2 MB  " + align_line(ram));
        EXPECT_EQ(ram.ram_free(), 0);
    }
}

// The system's own physical-page calls after a granted privilege. Where they
// fail (as under Wine) this is the failure report followed by the aligned
// block; where they succeed, the physical block.
TEST_F(Ram, SystemPhysicalPagesAfterGrantedPrivilege) {
    memory_services.get_proc_address = fake_get_proc_address;
    memory_services.adjust_token_privileges = fake_adjust;
    zr_ram_t ram;
    ram.verbose = 1;
    int32_t rc = -2;
    std::wstring out = stderr_of([&] { rc = ram.ram_alloc(1); });
    ASSERT_EQ(rc, 0);
    ASSERT_NE(ram.base, nullptr);
        EXPECT_EQ(ram.pages_requested, two_mb / 4096);
    if (ram.awe) {
        EXPECT_EQ(out, L":: AWE         2 MB physical RAM at: " + hex16(ram.base) + L"\n:: page size   2 MB  ");
        EXPECT_EQ(ram.ram_free(), 0);
        return;
    }
    EXPECT_EQ(ram.aPFNs, nullptr);
    expect_aligned_block(ram, 1);
    // The AWE line and the report; the range and the array address are unknown.
    size_t report_end = out.find(L"MapUserPhysicalPages\t\t");
    // An ASSERT, because adding to npos below would give a meaningless position.
    ASSERT_NE(report_end, std::wstring::npos) << out;
    report_end = out.find(L'\n', report_end) + 1;
    std::wstring report = mask_hex(out.substr(0, report_end));
    // How many pages the system grants is not known in advance, so the expected text is built from
    // the count in the record.
    std::wstring received = format(L"%8llu", static_cast<unsigned long long>(ram.pages_received));
    uint32_t received_mb = static_cast<uint32_t>(ram.pages_received * 4096 / 1048576);
    EXPECT_EQ(report.substr(0, report.find(L"\n\n") + 2),
              format(L":: AWE %9u MB physical RAM at: 0x#\n\n", received_mb));
    EXPECT_NE(report.find(L"Memory to request for PFN array\t       4 KB\taPFNs [0x#]\n"
                          L"Requested number of pages\t     512\tRequested     2 MB\n"
                          L"Received  number of pages\t" +
                          received + format(L"\tReceived  %5u MB\n", received_mb)),
              std::wstring::npos)
        << report;
    EXPECT_NE(report.find(L"\tpage size  4096 bytes\nMapUserPhysicalPages\t\t[FAILED]\n"), std::wstring::npos)
        << report;
    out.erase(0, report_end);
    ASSERT_EQ(out.substr(0, 1), L"\n");
    out.erase(0, 1);
    // The code itself depends on the system; it is only required to be nonzero and to match its
    // message.
    EXPECT_NE(take_error_line(out, L"!! Failed to allocate physical RAM, the feature will be disabled!"), 0u);
    EXPECT_EQ(out, L":: page size   2 MB  " + align_line(ram));
    EXPECT_EQ(ram.ram_free(), 0);
    EXPECT_EQ(ram.ram_free(), -1);
}

TEST_F(Ram, GrantedPhysicalPagesAreMappedAndReleasedInFull) {
    grant_physical_pages();
    for (uint8_t verbose : {1, 0}) {
        fake = fake_state_t{};
        zr_ram_t ram;
        ram.verbose = verbose;
        int32_t rc = -2;
        std::wstring out = stderr_of([&] { rc = ram.ram_alloc(2); });
        ASSERT_EQ(rc, 0);
        ASSERT_NE(ram.base, nullptr);
        EXPECT_EQ(ram.awe, 1);
        EXPECT_EQ(ram.locked, 0);
        EXPECT_EQ(ram.total, 2 * two_mb);
        // Two units are 4194304 bytes, or 1024 pages of 4096. With 8 bytes per frame number the
        // array takes 8192 bytes, and its last entry is 1000 + 1023 = 2023.
        EXPECT_EQ(ram.pages_requested, 1024u);
        EXPECT_EQ(ram.pages_received, 1024u);
        EXPECT_EQ(ram.pfn_array_size, 8192u);
        ASSERT_NE(ram.aPFNs, nullptr);
        EXPECT_EQ(ram.aPFNs[1023], 2023u);
        EXPECT_EQ(fake.maps, 1);
        EXPECT_EQ(out, verbose ? L":: AWE         4 MB physical RAM at: " + hex16(ram.base) +
                                          L"\n:: page size   2 MB  "
                                    : std::wstring());
        // Fills the block so that zero_at_release can only come out true if ram_free wipes it.
        memset(ram.base, 0xA5, ram.total);
        // Saved because ram_free sets aPFNs to null. Afterwards it is only compared, never
        // dereferenced.
        uint64_t *pfns = ram.aPFNs;
        EXPECT_EQ(ram.ram_free(), 0);
        EXPECT_EQ(fake.unmaps, 1);
        EXPECT_EQ(fake.frees, 1);
        EXPECT_TRUE(fake.zero_at_release);
        EXPECT_EQ(fake.page_returns, 1);
        EXPECT_EQ(fake.returned_pages, 1024u);
        EXPECT_EQ(fake.returned_array, pfns);
        EXPECT_EQ(ram.aPFNs, nullptr);
        EXPECT_EQ(ram.base, nullptr);
        EXPECT_EQ(ram.awe, 1);  // left as it was until the record is destroyed
        EXPECT_EQ(ram.ram_free(), -1);
        // The count stays at 1, so the second call did not return the pages again.
        EXPECT_EQ(fake.page_returns, 1);
    }
}

// No explicit ram_free here: leaving the inner scope has to unwind the allocation on its own,
// including all 512 pages of the one unit.
TEST_F(Ram, DestroyingTheRecordReleasesPhysicalPages) {
    grant_physical_pages();
    {
        zr_ram_t ram;
        int32_t rc = -2;
        stderr_of([&] { rc = ram.ram_alloc(1); });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ram.awe, 1);
    }
    EXPECT_EQ(fake.frees, 1);
    EXPECT_EQ(fake.page_returns, 1);
    EXPECT_EQ(fake.returned_pages, 512u);
}

// A short grant and a range that cannot be reserved both fall back to the
// aligned block after releasing whatever was acquired.
TEST_F(Ram, PhysicalPageFailuresReleaseEverythingAndFallBack) {
    // With 511 of 512 pages the mapping succeeds, yet everything is undone. Without a range there
    // is nothing to map, unmap or free, and only the pages go back. With no pages granted, the
    // range is unmapped and freed but no pages are returned.
    struct {
        BOOL allocate;
        int64_t grant;
        BOOL reserve;
        const wchar_t *map_result;
        int maps, unmaps, frees, page_returns;
    } cases[] = {
        {TRUE, 511, TRUE, L"    [OK]", 1, 1, 1, 1},
        {TRUE, -1, FALSE, L"[FAILED]", 0, 0, 0, 1},
        // The mapping is still tried; only what was acquired is released.
        {FALSE, -1, TRUE, L"[FAILED]", 1, 1, 1, 0},
    };
    for (const auto &c : cases) {
        grant_physical_pages();
        fake = fake_state_t{};
        fake.allocate = c.allocate;
        fake.grant = c.grant;
        fake.reserve = c.reserve;
        zr_ram_t ram;
        ram.verbose = 1;
        int32_t rc = -2;
        std::wstring out = stderr_of([&] { rc = ram.ram_alloc(1); });
        ASSERT_EQ(rc, 0);
        expect_aligned_block(ram, 1);
        EXPECT_EQ(ram.aPFNs, nullptr);
        EXPECT_EQ(fake.maps, c.maps);
        EXPECT_EQ(fake.unmaps, c.unmaps);
        EXPECT_EQ(fake.frees, c.frees);
        EXPECT_EQ(fake.page_returns, c.page_returns);
        // A grant of -1 means the requested 512 pages. That also holds when the allocation fails,
        // because the fake then leaves the count alone, and the report prints it.
        uint64_t received = c.grant < 0 ? 512 : static_cast<uint64_t>(c.grant);
        if (c.page_returns) {
            EXPECT_EQ(fake.returned_pages, received);
        }

        std::wstring report =
            format(L":: AWE %9u MB physical RAM at: 0x#\n", static_cast<uint32_t>(received * 4096 / 1048576)) +
            L"\n"
            L"Memory to request for PFN array\t       4 KB\taPFNs [0x#]\n"
            L"Requested number of pages\t     512\tRequested     2 MB\n" +
            format(L"Received  number of pages\t%8llu\tReceived  %5u MB\n", static_cast<unsigned long long>(received),
                   static_cast<uint32_t>(received * 4096 / 1048576)) +
            format(L"AllocateUserPhysicalPages\t%ls\tpage size  4096 bytes\n", c.allocate ? L"    [OK]" : L"[FAILED]") +
            format(L"MapUserPhysicalPages\t\t%ls\n", c.map_result) + L"\n";
        size_t cut = out.find(L"!! Failed");
        ASSERT_NE(cut, std::wstring::npos) << out;
        std::wstring head = out.substr(0, cut);
        EXPECT_EQ(mask_hex(head), report);
        // Looks at the text before masking, since mask_hex would hide that the address is null.
        if (!c.reserve) {
            EXPECT_NE(head.find(L"RAM at: 0x0000000000000000\n"), std::wstring::npos) << head;
        }
        out.erase(0, cut);
        take_error_line(out, L"!! Failed to allocate physical RAM, the feature will be disabled!");
        EXPECT_EQ(out, L":: page size   2 MB  " + align_line(ram));
        EXPECT_EQ(ram.ram_free(), 0);
    }
}

// The token is needed only for the privilege adjustment; whichever path the
// allocation takes, it is closed before ram_alloc returns.
TEST_F(Ram, ProcessTokenIsClosedOnEveryPath) {
    for (bool physical : {false, true}) {
        fake = fake_state_t{};
        if (physical) grant_physical_pages();
        else memory_services.get_proc_address = missing_proc;
        // fake_open_token is installed on both paths, since the adjustment is attempted or skipped
        // behind it and the handle must be closed either way.
        memory_services.open_process_token = fake_open_token;
        zr_ram_t ram;
        int32_t rc = -2;
        BOOL still_open = TRUE;
        DWORD error = 0;
        // Checked at once: a handle opened later may get the same value.
        stderr_of([&] {
            rc = ram.ram_alloc(1);
            DWORD flags = 0;
            still_open = GetHandleInformation(fake.token, &flags);
            // Read straight after the query, before another call can replace it.
            // ERROR_INVALID_HANDLE shows that the handle was really closed and that the query did
            // not fail for another reason.
            error = GetLastError();
        });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ram.awe, physical ? 1 : 0);
        ASSERT_NE(fake.token, nullptr);
        EXPECT_FALSE(still_open) << physical;
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_HANDLE)) << physical;
        EXPECT_EQ(ram.h_token, nullptr);
        EXPECT_EQ(ram.ram_free(), 0);
    }
}

// Only a locked block is cleared: a dirty allocation shows which one was.
TEST_F(Ram, LockedBlockIsClearedAndAFailedLockLeavesItAsItCame) {
    // Without a large page size the physical path is skipped, so the block comes from
    // fake_aligned_malloc.
    memory_services.get_proc_address = missing_proc;
    memory_services.aligned_malloc = fake_aligned_malloc;
    memory_services.virtual_lock = fake_lock;
    fake.dirty = true;
    for (BOOL lock : {TRUE, FALSE}) {
        fake.lock_result = lock;
        zr_ram_t ram;
        ram.verbose = 1;
        int32_t rc = -2;
        std::wstring out = stderr_of([&] { rc = ram.ram_alloc(1); });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(ram.locked, lock ? 1 : 0);
        // The first and last byte show whether the 0xA5 fill was cleared: a locked block reads 0
        // at both ends, an unlocked one still holds 0xA5.
        EXPECT_EQ(ram.base[0], lock ? 0 : 0xA5);
        EXPECT_EQ(ram.base[ram.total - 1], lock ? 0 : 0xA5);
        EXPECT_EQ(out, L":: page size   2 MB  :: align    2 MB RAM at: " + hex16(ram.base) +
                                (lock ? L" [LOCKED]\n" : L" \n"));
        // Connection data in the block: a locked block is wiped before it goes back.
        memset(ram.base, 0x5A, ram.total);
        memory_services.aligned_free = fake_aligned_free;
        // Set by hand, because the aligned path does not pass through fake_virtual_alloc. With a
        // size of 0 the scan would look at nothing and report zero.
        fake.range_size = ram.total;
        fake.zero_at_release = false;
        EXPECT_EQ(ram.ram_free(), 0);
        // An unlocked block goes back with its 0x5A bytes still in it, so the flag is expected to
        // be false there.
        EXPECT_EQ(fake.zero_at_release, lock == TRUE);
    }
}

TEST_F(Ram, FailedAlignedAllocationReportsAndReturnsMinusOne) {
    memory_services.get_proc_address = missing_proc;
    memory_services.aligned_malloc = fake_aligned_malloc;
    fake.fail_aligned = true;
    // The error line appears in both runs; `verbose` only decides whether the page size and block
    // line comes before it.
    for (uint8_t verbose : {0, 1}) {
        zr_ram_t ram;
        ram.verbose = verbose;
        int32_t rc = -2;
        std::wstring out = stderr_of([&] { rc = ram.ram_alloc(1); });
        ASSERT_EQ(rc, -1);
        EXPECT_EQ(ram.base, nullptr);
        EXPECT_EQ(ram.locked, 0);
                if (verbose) {
            // The block line is printed even though the allocation failed, with a null address and
            // no lock mark.
            std::wstring head = L":: page size   2 MB  :: align    2 MB RAM at: 0x0000000000000000 \n";
            EXPECT_EQ(out.substr(0, head.size()), head);
            out.erase(0, head.size());
        }
        EXPECT_EQ(take_error_line(out, L"!! _aligned_malloc() failed to allocate RAM!"),
                  static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_EQ(out, L"");
        // Nothing was allocated, so there is nothing to release.
        EXPECT_EQ(ram.ram_free(), -1);
    }
}

}  // namespace
