// main itself, built with a configuration that fails (no port) so that it
// returns: the process settings that it makes before anything else.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/imports.h"

int wmain(int, wchar_t **);
extern "C" int rundll(HWND, HINSTANCE, LPSTR, int);

namespace {

// What main asks of the system, in order. Wine keeps the priority class,
// which GetPriorityClass reads back, but not the boost setting, whose call
// is recorded instead.
std::vector<std::string> calls;
decltype(&SetProcessPriorityBoost) real_boost = nullptr;
decltype(&AllocConsole) real_alloc = nullptr;

BOOL WINAPI recorded_boost(HANDLE process, BOOL disable) {
    calls.push_back(std::string("boost of ") + (process == GetCurrentProcess() ? "this process " : "another process ") +
                    (disable ? "off" : "on"));
    return real_boost(process, disable);
}

// Refused, as in a process that has a console already; it records the
// priority class that the console, the engine and its threads start at.
BOOL WINAPI refused_alloc() {
    char text[64];
    snprintf(text, sizeof text, "console made at class 0x%lx", GetPriorityClass(GetCurrentProcess()));
    calls.push_back(text);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

TEST(Main, RaisesThePriorityClassAndSwitchesBoostOffFirst) {
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    ASSERT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    calls.clear();
    int result = 99;
    {
        support::import_hook<decltype(&SetProcessPriorityBoost)> boost("SetProcessPriorityBoost", recorded_boost,
                                                                       &real_boost);
        support::import_hook<decltype(&AllocConsole)> alloc("AllocConsole", refused_alloc, &real_alloc);
        ASSERT_TRUE(alloc.installed());
        ASSERT_TRUE(boost.installed()) << "nothing in the program calls SetProcessPriorityBoost";
        (void) support::captured(stdout, [&] { result = wmain(0, nullptr); });
    }
    EXPECT_EQ(result, 0) << "the configuration fails, so main returns";
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
    EXPECT_EQ(calls, (std::vector<std::string>{"boost of this process off", "console made at class 0x80"}));
}

// rundll runs main on a thread of its own with this image's main-thread
// stack, whatever rundll32's thread has, and ends the process with exit
// instead of returning into a host that may unload the image. The child that
// the death test starts ends with main's result (0) only when the thread was
// made as it must be (3: with another stack, 6: not at all), and a return
// from rundll fails the test (5).
using create_thread_fn = HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                          LPDWORD);
create_thread_fn real_create_thread = nullptr;
bool main_thread_made = false;

SIZE_T header_reserve() {
    auto *base = reinterpret_cast<const uint8_t *>(GetModuleHandleW(nullptr));
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    return static_cast<SIZE_T>(
        reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew)->OptionalHeader.SizeOfStackReserve);
}

HANDLE WINAPI checked_create_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T size, LPTHREAD_START_ROUTINE routine,
                                    LPVOID argument, DWORD flags, LPDWORD id) {
    if (!main_thread_made) {
        main_thread_made = true;
        if (size != header_reserve() || !(flags & STACK_SIZE_PARAM_IS_A_RESERVATION)) ExitProcess(3);
    }
    return real_create_thread(sa, size, routine, argument, flags, id);
}

TEST(Rundll, RunsMainOnTheImagesStackAndEndsInExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            support::import_hook<create_thread_fn> hook("CreateThread", checked_create_thread, &real_create_thread);
            if (!hook.installed()) ExitProcess(4);
            atexit([] {
                if (!main_thread_made) ExitProcess(6);
            });
            (void) rundll(nullptr, nullptr, nullptr, 0);
            ExitProcess(5);  // rundll returned
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
