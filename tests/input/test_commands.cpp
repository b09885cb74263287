#include "input/commands.h"

#include "fake_services.h"

#include <gtest/gtest.h>

#include "support/capture.h"


#include <cstdio>
#include <string>
#include <vector>

namespace {

using events = std::vector<std::string>;

const std::string left_down = "mouse 0x2 0 0 0", left_up = "mouse 0x4 0 0 0";
const std::string moved = "mouse 0x1 0 0 0";

struct outcome {
    int32_t rc;
    events log;
    std::string text;  // the text after the call, NULs included
};

// Runs one message the way the read loop hands it over: in a writable buffer
// with a NUL right behind it.
outcome run(zr_input_t &in, const std::string &msg, uint8_t print = 0, uint8_t print_once = 0) {
    std::vector<char> buf(msg.begin(), msg.end());
    buf.push_back(0);
    world.log.clear();
    int32_t rc = exec_msg(in, print, print_once, buf.data(), msg.size());
    return {rc, world.log, std::string(buf.data(), msg.size())};
}

class Commands : public ::testing::Test {
protected:
    fake_services_t fakes;
    zr_input_t in;

    void SetUp() override {
        use_mickeys = 0;
        screen(0, 0, 1920, 1080, 1920, 1080);
        world.cursor = {100, 100};
    }

    static void screen(int x0, int y0, int w, int h, int primary_w, int primary_h) {
        world.metrics[SM_XVIRTUALSCREEN] = x0;
        world.metrics[SM_YVIRTUALSCREEN] = y0;
        world.metrics[SM_CXVIRTUALSCREEN] = w;
        world.metrics[SM_CYVIRTUALSCREEN] = h;
        world.metrics[SM_CXSCREEN] = primary_w;
        world.metrics[SM_CYSCREEN] = primary_h;
    }
};

struct message_case {
    std::string msg;
    int32_t rc;
    events log;
};

void expect_messages(zr_input_t &in, const std::vector<message_case> &cases) {
    for (const message_case &c : cases) {
        world.cursor = {100, 100};
        outcome o = run(in, c.msg);
        EXPECT_EQ(o.rc, c.rc) << '\'' << c.msg << '\'';
        EXPECT_EQ(o.log, c.log) << '\'' << c.msg << '\'';
    }
}

TEST_F(Commands, Separators) {
    expect_messages(in, {
        {"down L\nup L", 0, {left_down, left_up}},
        {"down L, up L", 0, {left_down, left_up}},
        {"down L,\nup L", 0, {left_down, left_up}},
        {"down L\n   up L", 0, {left_down, left_up}},
        {"down L,    up L", 0, {left_down, left_up}},
        {"down L\r\nup L", 0, {left_down, left_up}},     // the CR is stepped over
        {"down L,up L", 0, {left_down}},                 // a comma before another byte separates nothing
        {"down L,, up L", 0, {left_down}},               // the byte after a comma is stepped over unseen
        {"down L, \n up L", 0, {left_down}},             // only blanks are skipped: "\n" is the next word
        {"down L\n\nup L", 0, {left_down}},              // an empty piece makes "\nup" the next word
        {"down L\n", 0, {left_down}},
        {"down L,", 0, {left_down}},
        {"down L, ", 0, {left_down}},
        {"down L\n   ", 0, {left_down}},
        {"down L\nup", -1, {left_down}},
        {std::string("down L\n\0up L", 12), 0, {left_down}},  // a NUL where a command should start ends the text
        {"down L\nfoo bar\nup L", 0, {left_down, left_up}},   // an unknown word is skipped
        {"touchmove 5,-3, scroll 0,12", 0, {"setpos 105 97", moved, "mouse 0x800 0 0 12"}},
        {"touchmove 5, -3, scroll 0,12", 0, {"setpos 105 97", moved, "mouse 0x800 0 0 12"}},
        {"touchmove 5, -3\ntouchmove 1,1", 0, {"setpos 105 97", moved, "setpos 106 98", moved}},
    });
}

TEST_F(Commands, WordsAndArguments) {
    expect_messages(in, {
        {"", -1, {}},
        {"down", -1, {}},
        {"zoom", -1, {}},
        {"down L\nzoom", -1, {left_down}},
        {"down ", 0, {}},                   // the word is at the very end
        {" down L", 0, {}},                 // the first word is empty and no separator follows
        {std::string("do\0wn L", 7), -1, {}},  // the search for the blank stops at a NUL
        {"zoom\nup L", 0, {}},              // the word runs to the first blank: "zoom\nup"
        {"down l", 0, {}},
        {"Down L", 0, {}},
        {"downL x", 0, {}},
        {"down LEFT", 0, {left_down}},      // only the first byte counts
        {"up  L", 0, {}},                   // ... and here it is a blank
        {"scroll 12", 0, {}},
        {"scroll 12,", 0, {}},
        {"scroll 12,\nup L", 0, {"mouse 0x1000 0 0 12"}},  // the second number reads "\nup L": 0
        {"scroll 0,12", 0, {"mouse 0x800 0 0 12"}},
        {"touchmove 5", 0, {}},
        {"touchmove ,5", 0, {}},            // the comma search begins at the argument's second byte
        {"touchmove 5, -3", 0, {"setpos 105 97", moved}},
        {"touchmove 1,2,3", 0, {"setpos 101 102", moved}},
    });
}

TEST_F(Commands, ButtonsInjectTheirExactFlags) {
    // X is the first extended button: data XBUTTON1 on press and release.
    expect_messages(in, {
        {"down L", 0, {"mouse 0x2 0 0 0"}},
        {"up L", 0, {"mouse 0x4 0 0 0"}},
        {"down M", 0, {"mouse 0x20 0 0 0"}},
        {"up M", 0, {"mouse 0x40 0 0 0"}},
        {"down R", 0, {"mouse 0x8 0 0 0"}},
        {"up R", 0, {"mouse 0x10 0 0 0"}},
        {"down X", 0, {"mouse 0x80 0 0 1"}},
        {"up X", 0, {"mouse 0x100 0 0 1"}},
        {"down x\nup m\ndown Q\ndown 1", 0, {}},
    });
}

TEST_F(Commands, NumbersFollowAtoiAndStopAtTheLimits) {
    struct {
        const char *arg;
        int32_t value;
    } cases[] = {
        {"12", 12},
        {"-7", -7},
        {"+7", 7},
        {"5x", 5},
        {" \t 3", 3},  // white space after the blank is skipped by the conversion
        {"--3", 0},
        {"+-3", 0},
        {"x", 0},
        {"0x10", 0},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", 2147483647},
        {"4294967297", 2147483647},
        {"99999999999999999999", 2147483647},
        {"-2147483649", INT32_MIN},
        {"-99999999999", INT32_MIN},
    };
    for (const auto &c : cases) {
        outcome o = run(in, std::string("zoom ") + c.arg);
        ASSERT_EQ(o.log.size(), 4u) << c.arg;
        EXPECT_EQ(o.log[1], "mouse 0x800 0 0 " + std::to_string(c.value)) << c.arg;
    }
    // Both numbers of a pair, each ending at the first byte that is no digit.
    expect_messages(in, {
        {"touchmove 5x,-3", 0, {"setpos 105 97", moved}},
        {"touchmove -x,+4", 0, {"setpos 100 104", moved}},
        {"touchmove  7 , 2", 0, {"setpos 107 102", moved}},
        {"scroll 3,4y", 0, {"mouse 0x800 0 0 4"}},
    });
}

TEST_F(Commands, ZoomHoldsTheProfileKeyAroundTwoWheelEvents) {
    expect_messages(in, {
        {"zoom 1", 0, {"key 0x11 down", "mouse 0x800 0 0 1", "mouse 0x800 0 0 0", "key 0x11 up"}},
        {"zoom -240\nup L", 0,
         {"key 0x11 down", "mouse 0x800 0 0 -240", "mouse 0x800 0 0 0", "key 0x11 up", left_up}},
    });
    // Over Acrobat the key is Alt, the window is tracked first, and the
    // profile's multipliers and thresholds do not scale the amount.
    place_window(fake_window(0x10), fake_window(0x11), 7, L"C:\\Program Files\\Adobe\\Acrobat DC\\Acrobat.exe");
    in.v_acc = 5;
    expect_messages(in, {
        {"zoom 3", 0, {"foreground 17", "key 0x12 down", "mouse 0x800 0 0 3", "mouse 0x800 0 0 0", "key 0x12 up"}},
    });
    EXPECT_EQ(in.v_acc, 5);
}

TEST_F(Commands, OnlyScrollAndZoomTrackTheWindow) {
    place_window(fake_window(0x10), fake_window(0x11), 7, L"c:\\program files\\microsoft office\\visio.exe");
    run(in, "down L\nup L\ntouchmove 5,5\ndown R\nup R\nfoo 1");
    EXPECT_TRUE(world.opened.empty());
    EXPECT_EQ(in.last_window, nullptr);
    outcome o = run(in, "scroll 100,0");
    EXPECT_EQ(o.log, (events{"foreground 17", "key 0x10 down", "mouse 0x800 0 0 -100", "key 0x10 up"}));
    EXPECT_EQ(in.last_window, fake_window(0x11));
}

TEST_F(Commands, TheBlankAfterEachWordBecomesNul) {
    outcome o = run(in, "down L, up L\nfoo bar");
    EXPECT_EQ(o.text, std::string("down\0L, up\0L\nfoo\0bar", 20));
}

TEST_F(Commands, ManyCommandsInOneLongMessage) {
    std::string msg;
    events expected;
    for (int i = 0; i < 500; ++i) {
        msg += i % 2 ? "up L, " : "down L\n";
        expected.push_back(i % 2 ? left_up : left_down);
    }
    outcome o = run(in, msg);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.log, expected);
}

// --- touchmove --------------------------------------------------------------

struct move_case {
    const char *name;
    POINT from;
    const char *msg;
    POINT to;       // cursor target in virtual-screen pixels
    POINT absolute; // normalised over the 1920 x 1080 primary screen
};

// Virtual screen from (-1920, -200), 3840 x 1280: one past the last column is
// 1920, one past the last row 1080.
const move_case moves[] = {
    {"plain move", {100, 200}, "touchmove 5,-3", {105, 197}, {3584, 11954}},
    {"left: 101 beyond wraps right", {-1900, 540}, "touchmove -121,0", {1920, 540}, {65536, 32768}},
    {"left: 100 beyond passes", {-1900, 540}, "touchmove -120,0", {-2020, 540}, {-68949, 32768}},
    {"right: 101 beyond wraps left", {1900, 540}, "touchmove 121,0", {-1920, 540}, {-65536, 32768}},
    {"right: 100 beyond passes", {1900, 540}, "touchmove 120,0", {2020, 540}, {68949, 32768}},
    {"top: 101 beyond wraps to the bottom", {960, -190}, "touchmove 0,-111", {960, 1080}, {32768, 65536}},
    {"top: 100 beyond passes", {960, -190}, "touchmove 0,-110", {960, -300}, {32768, -18204}},
    {"bottom: 101 beyond wraps to the top", {960, 1070}, "touchmove 0,111", {960, -200}, {32768, -12136}},
    {"bottom: 100 beyond passes", {960, 1070}, "touchmove 0,110", {960, 1180}, {32768, 71604}},
    {"corner wraps both ways", {1900, 1070}, "touchmove 200,200", {-1920, -200}, {-65536, -12136}},
    {"largest delta wraps instead of overflowing", {1900, 540}, "touchmove 2147483647,0", {-1920, 540},
     {-65536, 32768}},
    {"smallest delta wraps instead of overflowing", {-1900, 540}, "touchmove -2147483648,0", {1920, 540},
     {65536, 32768}},
};

TEST_F(Commands, TouchmoveSetsTheCursorAndWrapsWithoutMickeys) {
    screen(-1920, -200, 3840, 1280, 1920, 1080);
    use_mickeys = 0;
    for (const move_case &m : moves) {
        world.cursor = m.from;
        outcome o = run(in, m.msg);
        EXPECT_EQ(o.log, (events{"setpos " + std::to_string(m.to.x) + " " + std::to_string(m.to.y), moved}))
            << m.name;
    }
}

TEST_F(Commands, TouchmoveInjectsAbsoluteNormalisedMovesWithMickeys) {
    screen(-1920, -200, 3840, 1280, 1920, 1080);
    use_mickeys = 1;
    for (const move_case &m : moves) {
        world.cursor = m.from;
        outcome o = run(in, m.msg);
        EXPECT_EQ(o.log, events{"mouse 0x8001 " + std::to_string(m.absolute.x) + " " +
                                std::to_string(m.absolute.y) + " 0"})
            << m.name;
    }
}

TEST_F(Commands, TouchmoveOnOneScreenAtTheOrigin) {
    screen(0, 0, 1920, 1080, 1920, 1080);
    use_mickeys = 0;
    struct {
        int from_x;
        const char *msg;
        const char *target;
    } cases[] = {
        {10, "touchmove -111,0", "setpos 1920 540"},
        {10, "touchmove -110,0", "setpos -100 540"},
        {1910, "touchmove 111,0", "setpos 0 540"},
        {1910, "touchmove 110,0", "setpos 2020 540"},
    };
    for (const auto &c : cases) {
        world.cursor = {c.from_x, 540};
        EXPECT_EQ(run(in, c.msg).log, (events{c.target, moved})) << c.msg;
    }
    // A cursor that cannot be read counts as (0, 0).
    world.cursor = {700, 700};
    world.cursor_readable = false;
    EXPECT_EQ(run(in, "touchmove 5,-3").log, (events{"setpos 5 -3", moved}));
    use_mickeys = 1;
    EXPECT_EQ(run(in, "touchmove 960,540").log, events{"mouse 0x8001 32768 32768 0"});
}

// --- the long-message line ----------------------------------------------------

// Runs the message and returns what it wrote to standard output.
std::string printed(zr_input_t &in, const std::string &msg, uint8_t &print, uint8_t print_once) {
    std::vector<char> buf(msg.begin(), msg.end());
    buf.push_back(0);
    return support::captured(stdout, [&] { exec_msg(in, print, print_once, buf.data(), msg.size()); });
}

TEST_F(Commands, DrainTakesEveryQueuedMessage) {
    for (int queued : {0, 1, 5}) {
        world.log.clear();
        world.messages = queued;
        drain_messages();
        EXPECT_EQ(world.messages, 0) << queued;
        EXPECT_EQ(world.log, events{"drained"}) << queued;
    }
}

TEST_F(Commands, LongMessageLine) {
    const std::string line = "... (truncated)\r\n";  // text mode turns the line feed into CR LF
    const std::string long_msg = "down L\n" + std::string(58, 'a');  // 65 bytes
    ASSERT_EQ(long_msg.size(), 65u);
    const std::string short_msg = long_msg.substr(0, 64);

    uint8_t print = 1;
    EXPECT_EQ(printed(in, long_msg, print, 0), line);
    EXPECT_EQ(printed(in, short_msg, print, 0), "");
    EXPECT_EQ(print, 1);

    // print_once lets only the first message through, long or not.
    print = 1;
    EXPECT_EQ(printed(in, short_msg, print, 1), "");
    EXPECT_EQ(print, 0);
    EXPECT_EQ(printed(in, long_msg, print, 1), "");

    print = 1;
    EXPECT_EQ(printed(in, long_msg, print, 1), line);
    EXPECT_EQ(print, 0);

    // Printing happens before parsing, whatever the text.
    print = 1;
    EXPECT_EQ(printed(in, std::string(80, 'z'), print, 0), line);
}

}  // namespace
