// main itself, built with a configuration that fails (no port) so that it
// returns: the process settings that it makes before anything else.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/imports.h"

int wmain(int, wchar_t **);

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

}  // namespace
