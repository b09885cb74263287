// The thread that rundll runs the program on: a new one with the stack that
// this image's header asks for its main thread, waited for.
#include "host/stack.h"

#include "host/errors.h"
#include "support/capture.h"
#include "support/imports.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

using create_thread_fn = HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                          LPDWORD);
create_thread_fn real_create_thread = nullptr;
// Written by the hooked call and read by the tests after run_on_image_stack returns; it keeps its
// value from test to test, so a test clears it first.
SIZE_T seen_reserve = 0;
DWORD seen_flags = 0;
DWORD refuse_with = 0;  // 0: the real call

// Takes the place of CreateThread while a hook is installed. Size and flags are noted before the
// refusal check, so they are recorded even when no thread is made.
HANDLE WINAPI recording_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T size, LPTHREAD_START_ROUTINE routine,
                                      LPVOID argument, DWORD flags, LPDWORD id) {
    seen_reserve = size;
    seen_flags = flags;
    if (refuse_with) {
        SetLastError(refuse_with);
        return nullptr;
    }
    return real_create_thread(sa, size, routine, argument, flags, id);
}

DWORD ran_on = 0;
DWORD WINAPI note_thread(LPVOID) {
    ran_on = GetCurrentThreadId();
    // An arbitrary nonzero code, so that a result of 42 can only have come through the thread's
    // exit code.
    return 42;
}

// The main thread's reserve, read from the executable's own header.
SIZE_T header_reserve() {
    // A null name gives the executable's own base address; e_lfanew counts bytes from there, hence
    // the byte pointer.
    auto *base = reinterpret_cast<const uint8_t *>(GetModuleHandleW(nullptr));
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    return static_cast<SIZE_T>(
        reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew)->OptionalHeader.SizeOfStackReserve);
}

TEST(ImageStack, RunsTheRoutineOnANewThreadWithTheMainThreadsReserve) {
    support::import_hook<create_thread_fn> hook("CreateThread", recording_create_thread, &real_create_thread);
    ASSERT_TRUE(hook.installed());
    // With a reserve of 0, the seen_reserve check below would pass even if the hook had never been
    // called.
    ASSERT_GT(header_reserve(), 0u);
    EXPECT_EQ(image_stack_reserve(), header_reserve());
    seen_reserve = 0;
    EXPECT_EQ(run_on_image_stack(note_thread), 42u) << "the routine's exit code";
    EXPECT_NE(ran_on, 0u);
    EXPECT_NE(ran_on, GetCurrentThreadId());
    EXPECT_EQ(seen_reserve, header_reserve());
    // Without this flag CreateThread takes the size as the initial commit, not the reserve.
    EXPECT_NE(seen_flags & STACK_SIZE_PARAM_IS_A_RESERVATION, 0u);
}

TEST(ImageStack, AThreadThatCannotBeMadeIsReported) {
    support::import_hook<create_thread_fn> hook("CreateThread", recording_create_thread, &real_create_thread);
    ASSERT_TRUE(hook.installed());
    refuse_with = ERROR_NOT_ENOUGH_MEMORY;
    // Clears the id an earlier test may have left, so 0 afterwards shows that the routine never
    // ran.
    ran_on = 0;
    uint32_t code = 0;
    const std::string out = support::captured(stdout, [&] { code = run_on_image_stack(note_thread); });
    // Reset at once, because the setting is global and would refuse later threads too.
    refuse_with = 0;
    EXPECT_EQ(code, static_cast<uint32_t>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(ran_on, 0u);
    // print_error builds the expected text itself, so the comparison fixes the error code and the
    // quoted call, not the system's wording.
    const std::string want = support::captured(stdout, [] {
        print_error(ERROR_NOT_ENOUGH_MEMORY, L"CreateThread(NULL, image_stack_reserve(), routine, NULL, "
                                             L"STACK_SIZE_PARAM_IS_A_RESERVATION, NULL)");
    });
    EXPECT_EQ(out, want);
}

}  // namespace
