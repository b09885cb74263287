// The console's quit paths, run against a real console: the process's own,
// or one it allocates (under Wine that console has a window only on a display,
// which is why this executable runs under an Xvfb of its own).
#include "host/console.h"

#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Bounds every wait for something that must happen, so a fault fails instead of hanging.
constexpr DWORD must_happen_ms = 20000;
// How long a wrongly left wait gets to show itself by consuming input.
constexpr DWORD leak_window_ms = 500;

// The defaults give a key with no character and no modifiers, so a row states only what matters to
// it. The scan code stays 0.
INPUT_RECORD key(WORD vk, bool down, wchar_t ch = 0, DWORD state = 0) {
    INPUT_RECORD r{};
    r.EventType = KEY_EVENT;
    r.Event.KeyEvent.bKeyDown = down;
    r.Event.KeyEvent.wRepeatCount = 1;
    r.Event.KeyEvent.wVirtualKeyCode = vk;
    r.Event.KeyEvent.uChar.UnicodeChar = ch;
    r.Event.KeyEvent.dwControlKeyState = state;
    return r;
}

// The character 0x1B is the one a real Esc press carries, so the record differs from an Esc
// release only in its key-down flag.
const INPUT_RECORD esc_down = key(VK_ESCAPE, true, 0x1B);
const INPUT_RECORD a_down = key('A', true, L'a');

// A mouse record whose bytes, read as a key event, are an Esc key-down.
INPUT_RECORD mouse_like_esc() {
    INPUT_RECORD r{};
    r.EventType = MOUSE_EVENT;
    // The position overlays bKeyDown: X = 1 and Y = 0 are the bytes 01 00 00 00, which read as a
    // 32-bit TRUE.
    r.Event.MouseEvent.dwMousePosition = {1, 0};
    // The button state overlays the next two 16-bit fields of a key event: the low word 0x0001 is
    // the repeat count, the high word 0x001B is the virtual key code, VK_ESCAPE.
    r.Event.MouseEvent.dwButtonState = 0x001B0001;
    return r;
}

// bSetFocus lies where a key event has bKeyDown, so a reader that skips the check of EventType
// would take this for a key going down.
INPUT_RECORD focus() {
    INPUT_RECORD r{};
    r.EventType = FOCUS_EVENT;
    r.Event.FocusEvent.bSetFocus = TRUE;
    return r;
}

// The command number overlays bKeyDown, and any nonzero value there reads as "down".
INPUT_RECORD menu() {
    INPUT_RECORD r{};
    r.EventType = MENU_EVENT;
    r.Event.MenuEvent.dwCommandId = VK_ESCAPE;
    return r;
}

// As with the mouse position, the size {1, 0} reads as bKeyDown = TRUE when the event type is
// ignored.
INPUT_RECORD buffer_size() {
    INPUT_RECORD r{};
    r.EventType = WINDOW_BUFFER_SIZE_EVENT;
    r.Event.WindowBufferSizeEvent.dwSize = {1, 0};
    return r;
}

// Gives n + 1 records with `last` at position n + 1: repeated(127, a_down, esc_down) has Esc as
// the 128th.
std::vector<INPUT_RECORD> repeated(size_t n, const INPUT_RECORD &r, const INPUT_RECORD &last) {
    std::vector<INPUT_RECORD> v(n, r);
    v.push_back(last);
    return v;
}

// Counts the unread records without removing them. If the call fails, the test is marked as failed
// and the count is 0.
DWORD pending(HANDLE input) {
    DWORD n = 0;
    EXPECT_TRUE(GetNumberOfConsoleInputEvents(input, &n));
    return n;
}

// An ASSERT leaves only this function, so after a failed write the calling test is marked as
// failed but goes on.
void inject(HANDLE input, const std::vector<INPUT_RECORD> &records) {
    DWORD written = 0;
    ASSERT_TRUE(WriteConsoleInputW(input, records.data(), static_cast<DWORD>(records.size()), &written));
    ASSERT_EQ(written, records.size());
}

// Removes what install_handlers may have left, so that no case sees another's handlers.
void remove_handlers() {
    // INVALID_HANDLE_VALUE makes the call block until a running callback has finished. After it no
    // callback can still touch the state that the caller is about to clear.
    if (console.input_wait) UnregisterWaitEx(console.input_wait, INVALID_HANDLE_VALUE);
    console.input_wait = nullptr;
    // Each successful call removes one registration, and the call fails once none is left, which
    // ends the loop. The limit of 8 keeps it finite.
    for (int i = 0; i < 8 && SetConsoleCtrlHandler(on_ctrl, FALSE); ++i) {
    }
}

// Closing first drops a signal left by the previous case or table row, so a set event can only
// come from the step under test.
void fresh_quit_event() {
    console.quit_event.close();
    console.quit_event.create(true, false);
    ASSERT_EQ(console.quit_event.valid.load(), 1);
}

bool quit_is_set() { return console.quit_event.wait(0) == wait_signalled; }

// The state under test is the global `console`, shared by all cases in the process. It is
// therefore reset both before and after each case, and a case starts with a valid, unsignalled
// quit event, no handlers and no handles.
class ConsoleState : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        fresh_quit_event();
    }
    void TearDown() override { reset(); }
    static void reset() {
        // The handlers go first: while they are registered, a key or a control event could still
        // set the quit event or the flags that the next lines clear.
        remove_handlers();
        console.quit_event.close();
        console.ctrl_seen.store(0);
        console.had_console = 0;
        console.input_handle = nullptr;
        console.console_window = nullptr;
    }
};

// Cases that read, write or wait on console input; the console is allocated on first use.
class ConsoleInput : public ConsoleState {
protected:
    void SetUp() override {
        ConsoleState::SetUp();
        // A process started without a terminal may own a console without a
        // window (Wine does that); a new one gets a window on a display.
        if (!GetConsoleWindow()) {
            // A process can be attached to one console only, and AllocConsole fails while it has
            // one, so the windowless console is released first.
            FreeConsole();
            AllocConsole();
        }
        window = GetConsoleWindow();
        // Fetched after the allocation, because AllocConsole sets up new standard handles and an
        // earlier one could belong to the released console.
        input = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        // A fatal failure here makes the framework skip the test body, but TearDown still runs.
        ASSERT_NE(window, nullptr) << "no console window: run under scripts/with-xvfb";
        ASSERT_TRUE(GetConsoleMode(input, &mode)) << "standard input is not the console";
        // Drops what the console queued before the case, such as focus records, since the cases
        // compare exact counts of unread records.
        FlushConsoleInputBuffer(input);
    }
    void TearDown() override {
        // The base class removes the input wait before the flush, so no callback reads the buffer
        // at the same time.
        ConsoleState::TearDown();
        FlushConsoleInputBuffer(input);
    }
    // Fills in the two handles that install_handlers needs. Cases that call on_console_input
    // directly pass the handle themselves and leave these fields null.
    void use_console() {
        console.console_window = window;
        console.input_handle = input;
    }
    HWND window = nullptr;
    HANDLE input = nullptr;
};

// The handler must answer TRUE for every type in the table, including 0x7FFF, which is no defined
// control type. The last row has no quit event: the control is still recorded, and the closed
// event must not come back to life.
TEST_F(ConsoleState, CtrlHandlerRecordsEveryControlTypeAndSetsAValidQuitEvent) {
    struct Case {
        DWORD type;
        bool event_valid;
    };
    const Case cases[] = {
        {CTRL_C_EVENT, true},      {CTRL_BREAK_EVENT, true},    {CTRL_CLOSE_EVENT, true},
        {CTRL_LOGOFF_EVENT, true}, {CTRL_SHUTDOWN_EVENT, true}, {0x7FFF, true},
        {CTRL_C_EVENT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << (c.event_valid ? "" : ", no quit event"));
        console.ctrl_seen.store(0);
        // Each row starts from a closed event, and only the rows that want one open it again, so
        // the result of one row cannot satisfy the next.
        console.quit_event.close();
        if (c.event_valid) fresh_quit_event();
        EXPECT_EQ(on_ctrl(c.type), TRUE);
        EXPECT_EQ(console.ctrl_seen.load(), 1);
        if (c.event_valid) {
            EXPECT_TRUE(quit_is_set());
        } else {
            EXPECT_EQ(console.quit_event.valid.load(), 0);
            EXPECT_EQ(console.quit_event.handle.load(), nullptr);
        }
    }
}

TEST_F(ConsoleState, ExitClosesTheQuitEventWakesItsWaiterAndClearsTheState) {
    // Any valid handle serves here, because the case checks only that the field is cleared. The
    // test owns the handle and closes it below.
    HANDLE some_input = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    console.ctrl_seen.store(1);
    console.had_console = 1;
    console.input_handle = some_input;

    // Waits as the server does.
    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](void *) -> DWORD {
            quit_event.acquire();
            return 0;
        },
        nullptr, 0, nullptr);
    ASSERT_NE(waiter, nullptr);
    // The waiter holds a use of the event once it is inside the wait.
    for (DWORD t = 0; console.quit_event.users.load() < 2 && t < must_happen_ms; ++t) Sleep(1);
    // The count reaches 2 only when the waiter is inside its wait. Without this check console_exit
    // could run before the thread waits, and the wake-up would go untested.
    ASSERT_EQ(console.quit_event.users.load(), 2u);

    console_exit();
    // The thread's end is awaited before the counts are read, since the waiter gives up its use of
    // the event only after it wakes.
    EXPECT_EQ(WaitForSingleObject(waiter, must_happen_ms), WAIT_OBJECT_0) << "the waiter was not woken";
    CloseHandle(waiter);
    CloseHandle(some_input);

    EXPECT_EQ(console.quit_event.valid.load(), 0);
    EXPECT_EQ(console.quit_event.handle.load(), nullptr);
    EXPECT_EQ(console.quit_event.users.load(), 0u);
    EXPECT_EQ(console.ctrl_seen.load(), 0);
    EXPECT_EQ(console.had_console, 0);
    EXPECT_EQ(console.input_wait, nullptr);
    EXPECT_EQ(console.input_handle, nullptr);
    EXPECT_EQ(console.console_window, nullptr);
}

// The rows fix three rules: the key is judged by its virtual key code and not its character, only
// key-down records count, and only the first 128 records are looked at. Esc as the 129th record
// therefore does not quit, although the whole buffer is still emptied.
TEST_F(ConsoleInput, FirstKeyDownOfEscOrQQuitsAndTheBufferIsEmptiedEitherWay) {
    struct Case {
        const char *name;
        std::vector<INPUT_RECORD> records;
        bool quits;
    };
    const Case cases[] = {
        {"Esc down", {esc_down}, true},
        {"q down", {key('Q', true, L'q')}, true},
        {"Shift+Q down", {key('Q', true, L'Q', SHIFT_PRESSED)}, true},
        {"Ctrl+Q down", {key('Q', true, 0x11, LEFT_CTRL_PRESSED)}, true},
        {"Alt+Q with Caps Lock", {key('Q', true, 0, LEFT_ALT_PRESSED | CAPSLOCK_ON)}, true},
        {"Esc after other input", {key(VK_ESCAPE, false, 0x1B), a_down, mouse_like_esc(), focus(), esc_down}, true},
        {"Esc as the 128th record", repeated(127, a_down, esc_down), true},
        {"Esc up", {key(VK_ESCAPE, false, 0x1B)}, false},
        {"Q up", {key('Q', false, L'q')}, false},
        {"other keys", {a_down, key(VK_RETURN, true, L'\r'), key(VK_F1, true), key(VK_SHIFT, true)}, false},
        {"q typed on another key", {key('A', true, L'q'), key(0, true, 0x1B)}, false},
        {"mouse, focus, menu and buffer-size records", {mouse_like_esc(), focus(), menu(), buffer_size()}, false},
        {"Esc as the 129th record", repeated(128, a_down, esc_down), false},
        {"Esc far beyond the first 128", repeated(300, key('Q', false, L'q'), esc_down), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_quit_event();
        inject(input, c.records);
        // Called directly on the test's thread with no wait registered, so the outcome is final
        // when it returns and needs no timeout.
        on_console_input(input, FALSE);
        EXPECT_EQ(quit_is_set(), c.quits);
        EXPECT_EQ(pending(input), 0u);
        // Normally there is nothing left to flush. After a failed row it keeps the leftover
        // records out of the next one.
        FlushConsoleInputBuffer(input);
    }
}

TEST_F(ConsoleInput, WithoutAnInputHandleOrAQuitEventNothingIsSet) {
    // This one Esc serves the whole case: the null call must leave it unread, and the last call,
    // made without a quit event, must consume it.
    inject(input, {esc_down});
    on_console_input(nullptr, FALSE);
    EXPECT_FALSE(quit_is_set());
    EXPECT_EQ(pending(input), 1u) << "a null context must read nothing";

    // Not a console: the read fails and nothing is set.
    HANDLE not_console = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    on_console_input(not_console, FALSE);
    CloseHandle(not_console);
    EXPECT_FALSE(quit_is_set());

    // The key is real and readable this time, so only the closed event stands in the way. The
    // input is still emptied, and the event must stay closed.
    console.quit_event.close();
    on_console_input(input, FALSE);
    EXPECT_EQ(pending(input), 0u);
    EXPECT_EQ(console.quit_event.valid.load(), 0);
    EXPECT_EQ(console.quit_event.handle.load(), nullptr);
}

TEST_F(ConsoleInput, InstallNeedsAWindowForTheCtrlHandlerAndAnInputHandleForTheWait) {
    struct Case {
        const char *name;
        bool window;
        bool input_handle;
        int32_t rc;
        bool ctrl_handler;
        bool input_wait;
    };
    // The middle row shows the order inside install_handlers: without an input handle it returns
    // -1, yet the Ctrl handler is already registered and stays so. Without a window neither is
    // installed.
    const Case cases[] = {
        {"no window", false, true, -1, false, false},
        {"no input handle", true, false, -1, true, false},
        {"window and input handle", true, true, 0, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        console.console_window = c.window ? window : nullptr;
        console.input_handle = c.input_handle ? input : nullptr;
        EXPECT_EQ(install_handlers(), c.rc);
        EXPECT_EQ(console.input_wait != nullptr, c.input_wait);
        // Removing succeeds only for a handler that is registered.
        EXPECT_EQ(SetConsoleCtrlHandler(on_ctrl, FALSE) != FALSE, c.ctrl_handler);
        // Clears what this row installed, above all the input wait, so that the next row's checks
        // do not see it.
        remove_handlers();
    }
}

TEST_F(ConsoleInput, InstalledTwiceThereIsOneCtrlHandlerAndOneInputWait) {
    use_console();
    ASSERT_EQ(install_handlers(), 0);
    ASSERT_EQ(install_handlers(), 0);
    // The first removal must succeed and the second must fail, which together prove exactly one
    // registration.
    EXPECT_TRUE(SetConsoleCtrlHandler(on_ctrl, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(on_ctrl, FALSE)) << "on_ctrl was registered twice";

    // With the one known wait gone, no other wait may consume the key.
    ASSERT_NE(console.input_wait, nullptr);
    // Waits for a running callback as well, so that from here only a second, unknown wait could
    // read the key injected below.
    ASSERT_TRUE(UnregisterWaitEx(console.input_wait, INVALID_HANDLE_VALUE));
    console.input_wait = nullptr;
    inject(input, {esc_down});
    // Proving that nothing happens takes the full 500 ms. The count after it matters too: a stray
    // wait could consume the key without setting the event.
    EXPECT_EQ(console.quit_event.wait(leak_window_ms), wait_timeout) << "a replaced input wait still runs";
    EXPECT_EQ(pending(input), 1u);
}

TEST_F(ConsoleInput, KeysFromBeforeTheInstallAreDiscardedAndEscAfterItQuits) {
    // Injected before any handler exists, so the key is sitting in the buffer when the install
    // begins.
    inject(input, {esc_down});
    use_console();
    ASSERT_EQ(install_handlers(), 0);
    EXPECT_EQ(pending(input), 0u);
    EXPECT_EQ(console.quit_event.wait(leak_window_ms), wait_timeout) << "a key pressed before the install quit";

    // Two records that must not quit come before the Esc, so the callback has to look past them
    // within one batch.
    inject(input, {a_down, key('Q', false, L'q'), esc_down});
    EXPECT_EQ(console.quit_event.wait(must_happen_ms), wait_signalled);
    // The input is discarded before the event is set.
    EXPECT_EQ(pending(input), 0u);
}

TEST_F(ConsoleInput, CtrlCReachesTheInstalledHandler) {
    use_console();
    ASSERT_EQ(install_handlers(), 0);
    // Group 0 sends the event to every process that shares this console. The system calls the
    // handler on a thread of its own, so the result must be waited for.
    ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    EXPECT_EQ(console.quit_event.wait(must_happen_ms), wait_signalled);
    // Read straight after the wake-up without another wait, so this holds only if the handler
    // records the control before it sets the event.
    EXPECT_EQ(console.ctrl_seen.load(), 1);
}

// ---- The whole life of a process: console_init, console_alloc, a quit, exit.
// Each scenario runs in a child process, this executable again, because it
// allocates, titles and releases the child's console and redirects its streams.

const char *const scenario_variable = "QUORVEX_CONSOLE_SCENARIO";
const char *const report_variable = "QUORVEX_CONSOLE_REPORT";

// Results are kept in memory until the very end, because the child's standard streams change
// during the run and the last notes are taken after the console has been released.
std::string child_report;

void note(const char *name, bool value) {
    child_report += name;
    child_report += value ? "=1\n" : "=0\n";
}

// GetConsoleMode succeeds only for a console handle, so a stream that leads to a file gives false.
bool is_console(FILE *stream) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

// The buffer starts zeroed: if the title cannot be read, the comparison is with an empty string
// and gives false.
bool titled_quorvex() {
    wchar_t title[64] = {};
    GetConsoleTitleW(title, 64);
    return std::wstring(title) == L"quorvex";
}

// Runs after console_exit (registered before it) and writes the report.
void report_after_exit() {
    note("after.window_gone", GetConsoleWindow() == nullptr);
    note("after.state_clear", console.console_window == nullptr && console.input_wait == nullptr &&
                                  console.input_handle == nullptr && console.had_console == 0 &&
                                  console.ctrl_seen.load() == 0 && console.quit_event.valid.load() == 0);
    note("after.stdout_console", is_console(stdout));
    // Goes through stdio on purpose: the stream must still accept text after the exit steps, even
    // where it no longer leads to a console.
    note("after.stdout_writes", fputs("after exit\n", stdout) >= 0 && !ferror(stdout));
    const char *path = getenv(report_variable);
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(f, child_report.data(), static_cast<DWORD>(child_report.size()), &written, nullptr);
    CloseHandle(f);
}

// The prefix keeps an ordinary run from executing this. run_child selects it by name and enables
// disabled tests, with both environment variables set.
TEST(ConsoleChild, DISABLED_Scenario) {
    const char *scenario = getenv(scenario_variable);
    ASSERT_NE(scenario, nullptr);
    ASSERT_NE(getenv(report_variable), nullptr);
    // Functions given to atexit run in reverse order. Registered before console_init, the report
    // runs after whatever the calls below register.
    atexit(report_after_exit);

    console_init();
    note("init.had_console", console.had_console == 1);
    note("init.title", titled_quorvex());
    uint32_t rc = console_alloc();
    note("alloc.succeeded", rc == 0);
    note("alloc.window", console.console_window != nullptr);
    note("alloc.title", titled_quorvex());
    note("alloc.stdout_console", is_console(stdout));

    if (std::string(scenario) == "esc") {
        INPUT_RECORD r = esc_down;
        DWORD written = 0;
        WriteConsoleInputW(console.input_handle, &r, 1, &written);
    } else {
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
    note("quit", quit_event.wait(must_happen_ms) == wait_signalled);
    // Ends the process without returning to the test framework, which runs the atexit functions.
    // The code is 0 whatever was noted: the parent judges by the report.
    exit(0);
}

std::wstring temp_path(const wchar_t *prefix) {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // With 0 as the number the system picks a unique name and creates the empty file, so the
    // caller has a file to delete even if no child writes to it.
    GetTempFileNameW(dir, prefix, 0, path);
    return path;
}

using Report = std::map<std::string, std::string>;

// Turns a line such as "quit=1" into the pair quit and 1, keeping one character after the sign. A
// file that cannot be opened gives an empty map, which then fails the comparisons.
Report read_report(const std::wstring &path) {
    Report out;
    if (FILE *f = _wfopen(path.c_str(), L"rb")) {
        char line[128];
        while (fgets(line, sizeof line, f)) {
            std::string s(line);
            size_t eq = s.find('=');
            if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1, 1);
        }
        fclose(f);
    }
    return out;
}

// A detached child gets a file as standard output and error (Wine's runtime
// cannot reopen a stream that never had a descriptor); its standard input
// stays empty, so the console that it allocates supplies one.
Report run_child(const char *scenario, bool detached) {
    std::wstring report = temp_path(L"qvc");
    std::wstring output_path = temp_path(L"qvo");
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    char report_a[MAX_PATH];
    // The child reads the path with getenv and opens it with CreateFileA, so it is passed in the
    // ANSI code page.
    WideCharToMultiByte(CP_ACP, 0, report.c_str(), -1, report_a, MAX_PATH, nullptr, nullptr);
    // Set in the parent because the child inherits its environment. Both are removed right after
    // the start, so they do not reach later processes.
    SetEnvironmentVariableA(scenario_variable, scenario);
    SetEnvironmentVariableA(report_variable, report_a);

    std::wstring cmd = L"\"" + std::wstring(exe) +
                       L"\" --gtest_filter=ConsoleChild.DISABLED_Scenario --gtest_also_run_disabled_tests";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    HANDLE output = INVALID_HANDLE_VALUE;
    if (detached) {
        // TRUE makes the file handle inheritable; without that the child could not use it as its
        // standard output.
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        output = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(output, INVALID_HANDLE_VALUE);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = output;
        si.hStdError = output;
    }
    PROCESS_INFORMATION pi{};
    // `detached` decides two things: whether handles are inherited, and whether the child starts
    // without a console or shares the parent's. The command line is passed as a writable buffer
    // because CreateProcessW may modify it.
    BOOL started = CreateProcessW(exe, &cmd[0], nullptr, nullptr, detached, detached ? DETACHED_PROCESS : 0,
                                  nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA(scenario_variable, nullptr);
    SetEnvironmentVariableA(report_variable, nullptr);
    EXPECT_TRUE(started);
    if (started) {
        // 60 seconds, three times the child's own limit for the quit event, so a child whose quit
        // never comes can still report quit=0 instead of being ended here.
        DWORD waited = WaitForSingleObject(pi.hProcess, 3 * must_happen_ms);
        if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 99);
        EXPECT_EQ(waited, WAIT_OBJECT_0) << "the child did not end";
        DWORD code = 99;
        GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    Report out = read_report(report);
    DeleteFileW(report.c_str());
    DeleteFileW(output_path.c_str());
    return out;
}

// The fixture guarantees the parent a console that the attached child can share. Esc releases a
// console that the child allocated, Ctrl+C leaves its window in place, and a console that was
// there at the start is kept.
TEST_F(ConsoleInput, ProcessLifeAllocatesTitlesQuitsAndReleasesOnlyItsOwnConsole) {
    struct Case {
        const char *name;
        const char *scenario;
        bool detached;
        Report expected;
    };
    // The parent's own title, so that a child that does not title it is seen.
    SetConsoleTitleW(L"parent");
    const Case cases[] = {
        {"started without a console, quit by Esc", "esc", true,
         {{"init.had_console", "0"}, {"alloc.succeeded", "1"}, {"alloc.window", "1"}, {"alloc.title", "1"},
          {"alloc.stdout_console", "1"}, {"quit", "1"}, {"after.window_gone", "1"}, {"after.state_clear", "1"},
          {"after.stdout_console", "0"}, {"after.stdout_writes", "1"}}},
        {"started without a console, quit by Ctrl+C", "ctrl", true,
         {{"init.had_console", "0"}, {"alloc.succeeded", "1"}, {"alloc.window", "1"}, {"quit", "1"},
          {"after.window_gone", "0"}, {"after.state_clear", "1"}, {"after.stdout_console", "1"}}},
        {"started from a console, quit by Esc", "esc", false,
         {{"init.had_console", "1"}, {"init.title", "1"}, {"alloc.succeeded", "0"}, {"quit", "1"},
          {"after.window_gone", "0"}, {"after.state_clear", "1"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Report got = run_child(c.scenario, c.detached);
        // Only the keys listed for a row are compared. A key missing from the report reads as an
        // empty string, so a child that ended early fails here.
        for (const auto &e : c.expected) EXPECT_EQ(got[e.first], e.second) << e.first;
    }
}

}  // namespace
