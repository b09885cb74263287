// The import hook of the tests: hooks of one import nest, and a hook that a
// failing test leaves in place on purpose does not lead the next hook of the
// same replacement back into itself.
#include "support/imports.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

using id_fn = DWORD(WINAPI *)();

// Replacements that count their calls and pass them on, as the tests' holds
// do, through one original each that every hook of theirs sets. One that is
// reached again from inside itself stops there and answers 0.
struct counted_t {
    id_fn real = nullptr;
    int calls = 0;
    bool in_call = false;

    DWORD pass() {
        ++calls;
        if (in_call) return 0;
        in_call = true;
        const DWORD r = real();
        in_call = false;
        return r;
    }
};
counted_t pid_hook, outer_tid_hook, inner_tid_hook;

DWORD WINAPI counted_pid() { return pid_hook.pass(); }
DWORD WINAPI outer_tid() { return outer_tid_hook.pass(); }
DWORD WINAPI inner_tid() { return inner_tid_hook.pass(); }

// A call through the program's import of `function` as it is now: the
// compiler takes an import for a constant and may call through a copy of it
// read before a hook was made.
DWORD call_import(const char *function) {
    void *volatile *slot = support::import_slot(function);
    return reinterpret_cast<id_fn>(*slot)();
}

TEST(ImportHook, AHookLeftInPlaceLeavesTheNextOfItsReplacementTheSystemsFunction) {
    const DWORD pid = GetCurrentProcessId();
    // As a failing test leaks a hold: never destroyed.
    auto *left = new support::import_hook<id_fn>("GetCurrentProcessId", counted_pid, &pid_hook.real);
    ASSERT_TRUE(left->installed());
    support::import_hook<id_fn> next("GetCurrentProcessId", counted_pid, &pid_hook.real);
    ASSERT_TRUE(next.installed());
    pid_hook.calls = 0;
    EXPECT_EQ(call_import("GetCurrentProcessId"), pid);
    EXPECT_EQ(pid_hook.calls, 1) << "the replacement was given itself as the system's function";
}

TEST(ImportHook, AHookInsideAnotherPassesItsCallsToTheOther) {
    const DWORD tid = GetCurrentThreadId();
    support::import_hook<id_fn> outer("GetCurrentThreadId", outer_tid, &outer_tid_hook.real);
    support::import_hook<id_fn> inner("GetCurrentThreadId", inner_tid, &inner_tid_hook.real);
    ASSERT_TRUE(outer.installed() && inner.installed());
    outer_tid_hook.calls = 0;
    inner_tid_hook.calls = 0;
    EXPECT_EQ(call_import("GetCurrentThreadId"), tid);
    EXPECT_EQ(inner_tid_hook.calls, 1);
    EXPECT_EQ(outer_tid_hook.calls, 1);
}

}  // namespace
