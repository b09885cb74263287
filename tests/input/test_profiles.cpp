/*
 * Checks how an input state picks scroll settings from the path of the program under the cursor,
 * and how it turns scroll distances into wheel and key events. The first tests call get_profile
 * directly with a path. The next go through track_window, which finds the root window, reads its
 * process's path and applies the row. The last call scroll, which tracks the window before it
 * scales, accumulates and injects. System calls are answered by the global world of the fakes, so
 * a test arranges windows and processes there first and then compares the recorded handles and log
 * with exact expected lists.
 */
#include "input/profiles.h"

#include "fake_services.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// Stands outside the unnamed namespace so that EXPECT_EQ finds it by argument-dependent lookup. A
// field left out here would go unchecked in all the profile comparisons below.
bool operator==(const scroll_profile &a, const scroll_profile &b) {
    return a.h_mult == b.h_mult && a.v_mult == b.v_mult && a.h_threshold == b.h_threshold &&
           a.v_threshold == b.v_threshold && a.no_foreground == b.no_foreground &&
           a.h_modifier_vk == b.h_modifier_vk && a.zoom_vk == b.zoom_vk;
}

// gtest calls this to show a profile when a comparison fails; without it the failure would be a
// dump of raw bytes. The int conversions keep byte-sized fields from being printed as characters.
void PrintTo(const scroll_profile &p, std::ostream *os) {
    *os << "{mult " << p.h_mult << "/" << p.v_mult << ", threshold " << p.h_threshold << "/" << p.v_threshold
        << ", no_foreground " << int(p.no_foreground) << ", h_modifier_vk " << int(p.h_modifier_vk) << ", zoom_vk "
        << int(p.zoom_vk) << "}";
}

namespace {

// The values expected when no row matches. A multiplier is applied over 64, so 64 passes a
// distance through unchanged: 3 * 64 / 64 = 3. Threshold 0 injects at once, and modifier 0 means
// plain horizontal wheel events.
constexpr scroll_profile default_settings = {64, 64, 0, 0, 0, 0, VK_CONTROL};

// The seven settings in force after track_window.
scroll_profile in_force(const zr_input_t &in) {
    // The order here must match the field order of scroll_profile, as must the braces in the
    // tables below: multipliers, thresholds, no_foreground, then the two key codes.
    return {in.h_mult, in.v_mult, in.h_threshold, in.v_threshold, in.no_foreground, in.h_modifier_vk, in.zoom_vk};
}

// The seven settings get_profile chose: its result plus what it stored.
scroll_profile chosen(zr_input_t &in, const wchar_t *path) {
    // This call has to come first: it writes the thresholds and key settings into `in`, which the
    // next line reads. The multipliers come only from the returned pair, because get_profile does
    // not store them.
    zr_mult_pair_t m = in.get_profile(path);
    return {m.h_mult, m.v_mult, in.h_threshold, in.v_threshold, in.no_foreground, in.h_modifier_vk, in.zoom_vk};
}

// An input state whose settings differ from every row, so that a setting
// the chosen row does not give shows up when it is not reset.
zr_input_t dirty_input() {
    // The multipliers are not set here and keep their initial 64, which some tests below count on.
    zr_input_t in;
    in.h_threshold = 77;
    in.v_threshold = 77;
    in.no_foreground = 1;
    in.h_modifier_vk = 0x5A;
    in.zoom_vk = 0x5A;
    // Nonzero and of opposite sign, so that clearing or swapping the accumulators would show.
    in.h_acc = 5;
    in.v_acc = -5;
    return in;
}

// gtest builds a new fixture for each test, so the fakes live exactly as long as one test.
class Profiles : public ::testing::Test {
protected:
    fake_services_t fakes;
};

// A path and the full settings it must lead to.
struct row_case {
    const wchar_t *path;
    scroll_profile expected;
};

TEST_F(Profiles, EveryRowOfTheTable) {
    // Both flags are set because the explorer row depends on them; its expected 256/128 with
    // threshold 8 holds only for Windows 8 or later.
    is_win8_or_greater = 1;
    is_vista_or_greater = 1;
    const row_case rows[] = {
        {L"c:\\program files\\google\\chrome\\application\\chrome.exe", {64, 64, 0, 0, 0, 0, 0x11}},
        {L"c:\\windows\\explorer.exe", {256, 128, 8, 0, 0, 0, 0x11}},
        {L"c:\\windows\\regedit.exe", {256, 64, 0, 0, 0, 0, 0x11}},
        {L"c:\\program files (x86)\\microsoft\\skype for desktop\\skype.exe", {128, 128, 0, 0, 0, 0, 0x11}},
        {L"c:\\program files\\microsoft visual studio\\2022\\common7\\ide\\devenv.exe", {512, 128, 0, 4, 0, 0, 0x11}},
        {L"c:\\program files\\microsoft office\\root\\office16\\visio.exe", {64, 64, 64, 64, 0, 0x10, 0x11}},
        {L"c:\\program files\\microsoft office\\root\\office16\\winword.exe", {64, 192, 0, 4, 0, 0, 0x11}},
        {L"c:\\program files\\adobe\\acrobat dc\\acrobat\\acrobat.exe", {64, 64, 0, 0, 0, 0, 0x12}},
        {L"c:\\program files\\adobe\\adobe illustrator 2024\\support files\\illustrator.exe", {64, 64, 8, 8, 0, 0, 0x12}},
        {L"c:\\program files\\adobe\\adobe indesign 2024\\indesign.exe", {64, 64, 64, 64, 0, 0x11, 0x12}},
        {L"c:\\program files\\adobe\\adobe photoshop 2024\\photoshop.exe", {256, 256, 16, 16, 0, 0x11, 0x12}},
        {L"c:\\program files\\notepad++\\notepad++.exe", {64, 128, 16, 16, 0, 0, 0x11}},
        {L"d:\\tools\\odbg110\\ollydbg.exe", {64, 512, 0, 120, 0, 0, 0x11}},
        {L"c:\\program files\\winhex\\winhex.exe", {64, 128, 0, 120, 0, 0, 0x11}},
        {L"c:\\program files\\wireshark\\wireshark.exe", {64, 64, 0, 24, 0, 0, 0x11}},
        {L"c:\\program files\\immunity inc\\immunity debugger\\immunitydebugger.exe", {64, 256, 0, 60, 0, 0, 0x11}},
        {L"c:\\program files\\mozilla firefox\\plugin-container.exe", {64, 64, 0, 0, 1, 0, 0x11}},
        {L"c:\\program files\\mplayer\\mplayer.exe", {64, 64, 0, 24, 0, 0, 0x11}},
        {L"c:\\games\\steamapps\\common\\terraria\\terraria.exe", {64, -128, 0, 120, 0, 0, 0x11}},
        {L"c:\\program files\\google\\picasa3\\picasaphotoviewer.exe", {64, -64, 16, 120, 0, 0, 0x11}},
        {L"c:\\program files\\euroscope\\euroscope.exe", {64, 64, 16, 16, 0, 0, 0x11}},
        {L"c:\\tamblor\\tamblor.exe", {512, 64, 0, 0, 0, 0, 0x11}},
        {L"c:\\program files\\sony\\sound forge 9.0\\forge90.exe", {64, -128, 0, 120, 0, 0, 0x11}},
        {L"c:\\program files (x86)\\pidgin\\pidgin.exe", {32, 32, 16, 16, 0, 0, 0x11}},
        {L"c:\\program files\\x1\\x1.exe", {64, 64, 16, 16, 0, 0, 0x11}},
        {L"c:\\program files\\x1\\x1viewer.exe", {64, 64, 16, 16, 0, 0, 0x11}},
    };
    for (const row_case &r : rows) {
        // A new state for each row, so that settings stored for one path cannot hide a missing
        // reset for the next.
        zr_input_t in = dirty_input();
        EXPECT_EQ(chosen(in, r.path), r.expected) << r.path;
        EXPECT_EQ(in.h_acc, 5) << "choosing a profile leaves the accumulators";
        EXPECT_EQ(in.v_acc, -5);
        EXPECT_EQ(in.h_mult, 64) << "the caller stores the multipliers";
    }
}

// Each path here contains the names of two rows, or a name in a folder only. The expected values
// tell the rows apart: a photoshop match would give 256/256 with ctrl, while visio gives 64/64
// with shift (0x10).
TEST_F(Profiles, FirstMatchingRowWins) {
    is_win8_or_greater = 1;
    is_vista_or_greater = 1;
    const row_case rows[] = {
        // a folder named chrome holding explorer.exe: row 1, not row 2
        {L"c:\\chrome\\explorer.exe", {64, 64, 0, 0, 0, 0, 0x11}},
        // the visio row comes before the photoshop row, wherever they stand in the path
        {L"c:\\photoshop\\visio.exe", {64, 64, 64, 64, 0, 0x10, 0x11}},
        {L"c:\\visio\\photoshop.exe", {64, 64, 64, 64, 0, 0x10, 0x11}},
        // folder names count too
        {L"c:\\terraria\\launcher.exe", {64, -128, 0, 120, 0, 0, 0x11}},
    };
    for (const row_case &r : rows) {
        zr_input_t in = dirty_input();
        EXPECT_EQ(chosen(in, r.path), r.expected) << r.path;
    }
}

TEST_F(Profiles, ExplorerRowFollowsTheWindowsVersion) {
    struct {
        uint8_t vista, win8;
        scroll_profile expected;
    } cases[] = {
        {1, 1, {256, 128, 8, 0, 0, 0, 0x11}},
        {1, 0, {256, 64, 15, 15, 0, 0, 0x11}},
        {0, 0, {256, 64, 0, 0, 0, 0, 0x11}},
        {0, 1, {256, 128, 8, 0, 0, 0, 0x11}},  // the Windows 8 flag decides first
    };
    for (const auto &c : cases) {
        // The flags must be set before the choice, as the explorer row is resolved from them when
        // get_profile runs.
        is_vista_or_greater = c.vista;
        is_win8_or_greater = c.win8;
        zr_input_t in = dirty_input();
        EXPECT_EQ(chosen(in, L"c:\\windows\\explorer.exe"), c.expected) << int(c.vista) << int(c.win8);
    }
}

// Covers a null and an empty path, a wrong letter case and a name one letter short of a row's
// (x1.ex against x1.exe). Starting from dirty_input proves that the default is written over the
// old settings and not merely left in place.
TEST_F(Profiles, NoMatchGivesTheDefaultAndResetsEverySetting) {
    const wchar_t *paths[] = {
        nullptr,
        L"",
        L"c:\\windows\\system32\\notepad.exe",
        L"C:\\WINDOWS\\EXPLORER.EXE",  // get_profile compares case-sensitively; track_window lower-cases
        L"c:\\x1\\x1.ex",
    };
    for (const wchar_t *p : paths) {
        zr_input_t in = dirty_input();
        EXPECT_EQ(chosen(in, p), default_settings) << (p ? p : L"(null)");
    }
}

// --- track_window -------------------------------------------------------

const HWND child_a = fake_window(0x10), root_a = fake_window(0x11);
// root_b (0x21) appears in the log as 33.
const HWND child_b = fake_window(0x20), root_b = fake_window(0x21);
constexpr DWORD pid_a = 100, pid_b = 200;

TEST_F(Profiles, TrackWindowLowerCasesTheExecutablePath) {
    place_window(child_a, root_a, pid_a, L"C:\\Program Files\\Microsoft Office\\Root\\Office16\\WINWORD.EXE");
    zr_input_t in;
    in.track_window();
    EXPECT_EQ(in.last_window, root_a);
    EXPECT_EQ(in_force(in), (scroll_profile{64, 192, 0, 4, 0, 0, 0x11}));
    // One process is opened and the same handle is closed again, so tracking a window leaks no
    // handle.
    EXPECT_EQ(world.opened, std::vector<DWORD>{pid_a});
    EXPECT_EQ(world.closed, std::vector<HANDLE>{world.processes[pid_a]});
    EXPECT_EQ(world.log, std::vector<std::string>{"foreground 17"});
}

TEST_F(Profiles, TrackWindowLooksUpTheCursorPositionOrOrigin) {
    // A negative coordinate is legal on a desktop with a monitor left of the primary one, and must
    // arrive with its sign.
    world.cursor = {-300, 40};
    zr_input_t in;
    in.track_window();
    // When the cursor cannot be read, the lookup still happens, at 0,0, and does not reuse the
    // earlier -300,40.
    world.cursor_readable = false;
    in.track_window();
    ASSERT_EQ(world.looked_up.size(), 2u);
    EXPECT_EQ(world.looked_up[0].x, -300);
    EXPECT_EQ(world.looked_up[0].y, 40);
    EXPECT_EQ(world.looked_up[1].x, 0);
    EXPECT_EQ(world.looked_up[1].y, 0);
}

TEST_F(Profiles, NoWindowUnderTheCursorChangesNothing) {
    zr_input_t in = dirty_input();
    in.last_window = root_a;
    // Differs from the default 64, so that falling back to the default profile would show as a
    // change.
    in.h_mult = 512;
    in.track_window();
    EXPECT_EQ(in.last_window, root_a);
    EXPECT_EQ(in_force(in), (scroll_profile{512, 64, 77, 77, 1, 0x5A, 0x5A}));
    EXPECT_TRUE(world.opened.empty());
    EXPECT_TRUE(world.log.empty());
}

TEST_F(Profiles, ProfileChangesOnlyWhenTheRootWindowChanges) {
    place_window(child_a, root_a, pid_a, L"c:\\program files\\microsoft office\\root\\office16\\visio.exe");
    place_window(child_b, root_b, pid_b, L"c:\\program files\\microsoft\\skype\\skype.exe");
    const HWND other_child_a = fake_window(0x12);
    // Only the root is registered for this child, with no process of its own: the root is already
    // tracked, so none should be needed.
    world.roots[other_child_a] = root_a;
    zr_input_t in;

    world.under_cursor = child_a;
    in.track_window();
    EXPECT_EQ(in_force(in), (scroll_profile{64, 64, 64, 64, 0, 0x10, 0x11}));

    // Another child of the same root, and another foreground meanwhile:
    // neither the profile nor the foreground is touched.
    world.foreground = root_b;
    world.under_cursor = other_child_a;
    in.h_mult = 1;  // would be overwritten by a new choice
    in.track_window();
    EXPECT_EQ(in.h_mult, 1);
    // Still one opened process: an unchanged root ends the work before any process is looked up.
    EXPECT_EQ(world.opened.size(), 1u);

    world.under_cursor = child_b;
    in.track_window();
    EXPECT_EQ(in.last_window, root_b);
    EXPECT_EQ(in_force(in), (scroll_profile{128, 128, 0, 0, 0, 0, 0x11})) << "visio's modifier and thresholds are reset";
    EXPECT_EQ(world.opened, (std::vector<DWORD>{pid_a, pid_b}));
    // root_a was brought forward once; root_b was the foreground already.
    EXPECT_EQ(world.log, std::vector<std::string>{"foreground 17"});
}

// A window with no root entry is used as its own root: its process is looked up, it is remembered
// and it is brought forward, logged as 48 for 0x30.
TEST_F(Profiles, WindowWithoutRootStandsForItself) {
    const HWND lone = fake_window(0x30);
    world.under_cursor = lone;
    world.process_ids[lone] = 300;
    world.processes[300] = reinterpret_cast<HANDLE>(0x3000);
    world.paths[reinterpret_cast<HANDLE>(0x3000)] = L"c:\\program files\\pidgin\\pidgin.exe";
    zr_input_t in;
    in.track_window();
    EXPECT_EQ(in.last_window, lone);
    EXPECT_EQ(in.h_mult, 32);
    EXPECT_EQ(world.log, std::vector<std::string>{"foreground 48"});
}

// Breaks the lookup at each stage in turn: no process id, no process handle, no path, an empty
// path. In each case the window must still become the tracked one and come to the foreground, with
// default settings. `closes` is 1 where a process was opened before the failure, since its handle
// must be released even then.
TEST_F(Profiles, UnknownProcessesGetTheDefaultProfileAndTheForeground) {
    struct {
        const char *name;
        void (*setup)();
        size_t closes;
    } cases[] = {
        {"process id 0", [] { world.process_ids.erase(root_b); }, 0},
        {"process cannot be opened", [] { world.processes.erase(pid_b); }, 0},
        {"path cannot be read", [] { world.paths.erase(world.processes[pid_b]); }, 1},
        {"empty path", [] { world.paths[world.processes[pid_b]] = L""; }, 1},
    };
    for (const auto &c : cases) {
        fake_services_t fresh;
        place_window(child_a, root_a, pid_a, L"c:\\program files\\adobe\\photoshop.exe");
        place_window(child_b, root_b, pid_b, L"c:\\program files\\skype\\skype.exe");
        // Runs after place_window because it removes or blanks what that call registered.
        c.setup();
        zr_input_t in;
        world.under_cursor = child_a;
        in.track_window();
        // Confirms that photoshop's ctrl modifier is in force first; otherwise the defaults seen
        // later would not prove a reset.
        ASSERT_EQ(in.h_modifier_vk, 0x11) << c.name;
        // Drops what the first window recorded, so the counts below belong to the failing window
        // alone.
        world.closed.clear();
        world.log.clear();
        world.under_cursor = child_b;
        in.track_window();
        EXPECT_EQ(in.last_window, root_b) << c.name;
        EXPECT_EQ(in_force(in), default_settings) << c.name;
        EXPECT_EQ(world.closed.size(), c.closes) << c.name;
        EXPECT_EQ(world.log, std::vector<std::string>{"foreground 33"}) << c.name;
    }
}

TEST_F(Profiles, NoForegroundRowLeavesTheForegroundAlone) {
    place_window(child_a, root_a, pid_a, L"c:\\program files\\mozilla firefox\\plugin-container.exe");
    zr_input_t in;
    in.track_window();
    EXPECT_EQ(in.no_foreground, 1);
    // The fixture's starting foreground is not root_a, as the "foreground 17" of the tests above
    // shows, so an empty log is the work of the row's flag.
    EXPECT_TRUE(world.log.empty());
}

TEST_F(Profiles, PathFillingTheWholeBufferIsCutAtItsEnd) {
    // The row's substring lies inside the buffer, the rest of the buffer
    // holds no NUL; "pidgin" straddles the last unit and must not match.
    std::wstring path = L"c:\\skype\\" + std::wstring(600, L'a');
    place_window(child_a, root_a, pid_a, path.c_str());
    world.path_unterminated = true;
    zr_input_t in;
    in.track_window();
    EXPECT_EQ(in.h_mult, 128);

    // "pidgin" takes up units 508 to 513 here, so a buffer that ends before unit 513 holds only
    // part of it. A match would mean that reading went on past the end.
    std::wstring late = std::wstring(508, L'a') + L"pidgin.exe";
    place_window(child_b, root_b, pid_b, late.c_str());
    in.track_window();
    EXPECT_EQ(in_force(in), default_settings);
}

// --- scroll ---------------------------------------------------------------

struct step {
    // One distance pair, passed to scroll `times` times in a row.
    int32_t x, y;
    int times;
};

// `events` is the complete log expected after all steps, and h_acc and v_acc are what remains
// then. An empty list with a nonzero accumulator means that the threshold was not reached.
struct scroll_case {
    const char *name;
    const wchar_t *path;
    std::vector<step> steps;
    std::vector<std::string> events;
    int32_t h_acc, v_acc;
};

// The larger magnitude picks the axis and ties go vertical. The distance is scaled by the
// multiplier over 64, rounded, and added to that axis's accumulator; reaching the threshold
// injects the whole sum and clears both axes. Ollydbg scales by 512/64 = 8, so 14 steps hold 112
// and the 15th injects 120. A change of sign or a zero drops the sum: 24 followed by -8 leaves -8,
// not 16. Pidgin's 32/64 turns 1 into 0.5, which rounds to 1.
TEST_F(Profiles, ScrollScalesAccumulatesAndThresholds) {
    // The last rows probe the 32-bit limits. 300000000 * 8 does not fit, and MulDiv reports that
    // as -1. 268435455 * 8 is 2147483640, so 8 more passes the upper limit by one and is held at
    // 2147483647, while the negative counterpart lands exactly on -2147483648. That value has no
    // positive twin, so visio's negated wheel sends 2147483647 to keep the direction.
    const scroll_case cases[] = {
        {"equal magnitudes go vertical", L"c:\\a.exe", {{3, 3, 1}}, {"mouse 0x800 0 0 3"}, 0, 0},
        {"zero goes vertical, threshold 0 injects 0", L"c:\\a.exe", {{0, 0, 1}}, {"mouse 0x800 0 0 0"}, 0, 0},
        {"dominant horizontal", L"c:\\a.exe", {{-5, 4, 1}}, {"mouse 0x1000 0 0 -5"}, 0, 0},
        {"dominant vertical", L"c:\\a.exe", {{4, -5, 1}}, {"mouse 0x800 0 0 -5"}, 0, 0},
        {"pidgin: half steps round away from zero", L"c:\\pidgin\\pidgin.exe", {{0, 1, 15}}, {}, 0, 15},
        {"pidgin: negative half steps", L"c:\\pidgin\\pidgin.exe", {{0, -1, 3}}, {}, 0, -3},
        {"pidgin: 16th step injects 16", L"c:\\pidgin\\pidgin.exe", {{0, 1, 16}}, {"mouse 0x800 0 0 16"}, 0, 0},
        {"ollydbg: 14 steps stay below 120", L"d:\\ollydbg.exe", {{0, 1, 14}}, {}, 0, 112},
        {"ollydbg: 15th step injects 120", L"d:\\ollydbg.exe", {{0, 1, 15}}, {"mouse 0x800 0 0 120"}, 0, 0},
        {"ollydbg: reversal restarts at -8", L"d:\\ollydbg.exe", {{0, 1, 3}, {0, -1, 1}}, {}, 0, -8},
        {"ollydbg: a zero step restarts", L"d:\\ollydbg.exe", {{0, 1, 3}, {0, 0, 1}, {0, 1, 1}}, {}, 0, 8},
        {"terraria: inverted, 6th step injects -120", L"c:\\terraria\\terraria.exe", {{0, 10, 6}},
         {"mouse 0x800 0 0 -120"}, 0, 0},
        {"visio: shift around a negated wheel", L"c:\\visio.exe", {{100, 0, 1}},
         {"key 0x10 down", "mouse 0x800 0 0 -100", "key 0x10 up"}, 0, 0},
        {"visio: leftwards", L"c:\\visio.exe", {{-64, 0, 1}}, {"key 0x10 down", "mouse 0x800 0 0 64", "key 0x10 up"},
         0, 0},
        {"visio: below threshold keeps both axes", L"c:\\visio.exe", {{0, 1, 1}, {63, 0, 1}}, {}, 63, 1},
        {"photoshop: ctrl, 256 over 64", L"c:\\photoshop.exe", {{4, 0, 1}},
         {"key 0x11 down", "mouse 0x800 0 0 -16", "key 0x11 up"}, 0, 0},
        {"devenv: horizontal 512 over 64", L"c:\\devenv.exe", {{1, 0, 1}}, {"mouse 0x1000 0 0 8"}, 0, 0},
        {"devenv: vertical threshold 4", L"c:\\devenv.exe", {{0, 1, 2}}, {"mouse 0x800 0 0 4"}, 0, 0},
        {"an event on one axis clears the other", L"d:\\ollydbg.exe", {{0, 1, 1}, {1, 0, 1}},
         {"mouse 0x1000 0 0 1"}, 0, 0},
        {"MulDiv overflow accumulates -1", L"c:\\devenv.exe", {{300000000, 0, 1}}, {"mouse 0x1000 0 0 -1"}, 0, 0},
        {"accumulator saturates instead of overflowing", L"d:\\ollydbg.exe", {{0, 1, 1}, {0, 268435455, 1}},
         {"mouse 0x800 0 0 2147483647"}, 0, 0},
        {"a sum of exactly the lower limit is injected as it is", L"d:\\ollydbg.exe",
         {{0, -1, 1}, {0, -268435455, 1}}, {"mouse 0x800 0 0 -2147483648"}, 0, 0},
        {"negative saturation", L"d:\\ollydbg.exe", {{0, -1, 2}, {0, -268435455, 1}},
         {"mouse 0x800 0 0 -2147483648"}, 0, 0},
        {"visio: the lower limit negated keeps its direction", L"c:\\visio.exe", {{-1, 0, 1}, {-2147483647, 0, 1}},
         {"key 0x10 down", "mouse 0x800 0 0 2147483647", "key 0x10 up"}, 0, 0},
    };
    for (const scroll_case &c : cases) {
        // Fresh fakes for each case, since the log is compared as a whole.
        fake_services_t fresh;
        place_window(child_a, root_a, pid_a, c.path);
        // With root_a in front already, track_window logs no foreground entry and the log holds
        // only injected events.
        world.foreground = root_a;
        zr_input_t in;
        for (const step &s : c.steps)
            for (int i = 0; i < s.times; ++i) in.scroll(s.x, s.y);
        EXPECT_EQ(world.log, c.events) << c.name;
        EXPECT_EQ(in.h_acc, c.h_acc) << c.name;
        EXPECT_EQ(in.v_acc, c.v_acc) << c.name;
    }
}

// Here the foreground is not set beforehand, so the log shows the order: the window comes forward
// first, and the very first scroll already uses visio's shift and negated wheel.
TEST_F(Profiles, ScrollTracksTheWindowFirst) {
    place_window(child_a, root_a, pid_a, L"c:\\program files\\microsoft office\\visio.exe");
    zr_input_t in;
    in.scroll(100, 0);
    EXPECT_EQ(world.log, (std::vector<std::string>{"foreground 17", "key 0x10 down", "mouse 0x800 0 0 -100",
                                                   "key 0x10 up"}));
}

// Switching windows replaces the settings but keeps the partial sum, so distance gathered over one
// program counts towards the next one's threshold.
TEST_F(Profiles, AccumulatorsCarryOverToTheNextWindow) {
    place_window(child_a, root_a, pid_a, L"d:\\ollydbg.exe");
    place_window(child_b, root_b, pid_b, L"c:\\winhex\\winhex.exe");
    world.foreground = root_a;
    zr_input_t in;
    world.under_cursor = child_a;
    for (int i = 0; i < 14; ++i) in.scroll(0, 1);  // 112 of ollydbg's 120
    world.under_cursor = child_b;
    // Keeps the switch out of the log, leaving the wheel event alone to compare.
    world.foreground = root_b;
    in.scroll(0, 4);  // winhex: 128 over 64 gives 8, reaching 120
    EXPECT_EQ(world.log, std::vector<std::string>{"mouse 0x800 0 0 120"});
}

}  // namespace
