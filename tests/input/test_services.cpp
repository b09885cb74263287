// The real input services on a real screen (Xvfb under Wine): touchmove
// moves the system cursor in both modes and wraps at the screen's edges.
#include "input/commands.h"
#include "input/services.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// The cursor follows injected input asynchronously: read it until it shows
// `want`, a bounded number of times, and return the last position read.
POINT settled_cursor(POINT want) {
    POINT p = {-1, -1};
    for (int i = 0; i < 300; ++i) {
        GetCursorPos(&p);
        if (p.x == want.x && p.y == want.y) break;
        Sleep(10);
    }
    return p;
}

class RealScreen : public ::testing::TestWithParam<uint8_t> {
protected:
    uint8_t saved_use_mickeys = use_mickeys;
    zr_input_t in;
    int w = 0, h = 0;

    void SetUp() override {
        ASSERT_EQ(memcmp(&input_services, &input_services_default, sizeof input_services), 0);
        // One screen at the origin, as Xvfb gives: virtual and primary agree.
        ASSERT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), 0);
        ASSERT_EQ(GetSystemMetrics(SM_YVIRTUALSCREEN), 0);
        w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
        h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
        ASSERT_EQ(w, GetSystemMetrics(SM_CXSCREEN));
        ASSERT_EQ(h, GetSystemMetrics(SM_CYSCREEN));
        ASSERT_GT(w, 200);
        ASSERT_GT(h, 200);
        use_mickeys = GetParam();
    }
    void TearDown() override { use_mickeys = saved_use_mickeys; }

    POINT move(POINT from, const std::string &msg, POINT want) {
        SetCursorPos(from.x, from.y);
        POINT at = settled_cursor(from);
        EXPECT_EQ(at.x, from.x);
        EXPECT_EQ(at.y, from.y);
        std::string text = msg;
        uint8_t print = 0;
        EXPECT_EQ(exec_msg(in, print, 0, text.data(), text.size()), 0);
        return settled_cursor(want);
    }
};

TEST_P(RealScreen, TouchmoveMovesTheCursor) {
    // Even sizes keep the absolute move exact: 65536 * (w/2) / w is 32768.
    int cx = w / 2 & ~1, cy = h / 2 & ~1;
    POINT p = move({cx - 40, cy + 20}, "touchmove 40,-20", {cx, cy});
    EXPECT_EQ(p.x, cx);
    EXPECT_EQ(p.y, cy);
}

TEST_P(RealScreen, TouchmoveWrapsAtTheScreenEdges) {
    // One past the last column is w; a target there or beyond is held at
    // the last column by the system, a wrapped one lands on column 0.
    struct {
        const char *name;
        POINT from;
        std::string msg;
        POINT want;
    } cases[] = {
        {"right, 101 beyond: wraps to 0", {w - 5, h / 2}, "touchmove 106,0", {0, h / 2}},
        {"right, 100 beyond: held at the edge", {w - 5, h / 2}, "touchmove 105,0", {w - 1, h / 2}},
        {"left, 101 beyond: wraps to the right", {5, h / 2}, "touchmove -106,0", {w - 1, h / 2}},
        {"left, 100 beyond: held at 0", {5, h / 2}, "touchmove -105,0", {0, h / 2}},
        {"top, 101 beyond: wraps to the bottom", {w / 2, 5}, "touchmove 0,-106", {w / 2, h - 1}},
        {"bottom, 101 beyond: wraps to 0", {w / 2, h - 5}, "touchmove 0,106", {w / 2, 0}},
    };
    for (const auto &c : cases) {
        POINT p = move(c.from, c.msg, c.want);
        EXPECT_EQ(p.x, c.want.x) << c.name;
        EXPECT_EQ(p.y, c.want.y) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(UseMickeys, RealScreen, ::testing::Values(uint8_t{0}, uint8_t{1}),
                         [](const ::testing::TestParamInfo<uint8_t> &i) {
                             return i.param ? std::string("absolute") : std::string("set_cursor_pos");
                         });

}  // namespace
