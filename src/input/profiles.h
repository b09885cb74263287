// Pointer-input state of one connection slot: the window under the cursor,
// the scroll profile chosen for its application, and the wheel accumulators.
#pragma once

#include <windows.h>

#include <cstdint>

// The settings that one row of the profile table gives.
struct scroll_profile {
    int32_t h_mult;         // horizontal multiplier; negative inverts
    int32_t v_mult;         // vertical multiplier; negative inverts
    int32_t h_threshold;    // |h_acc| that must be reached before an event
    int32_t v_threshold;    // |v_acc| that must be reached before an event
    uint8_t no_foreground;  // 1: the window is not brought to the foreground
    uint8_t h_modifier_vk;  // 0: horizontal wheel; else this key around a negated vertical wheel
    uint8_t zoom_vk;        // key held down around the zoom command's wheel events
};

// Multipliers returned by get_profile.
struct zr_mult_pair_t {
    int32_t h_mult;  // horizontal multiplier of the chosen profile
    int32_t v_mult;  // vertical multiplier of the chosen profile
};

// Used only by its task's reader thread. Nothing resets it between the
// connections of one task: window, profile and accumulators carry over.
struct zr_input_t {
    HWND last_window = nullptr;    // root window found under the cursor last time
    int32_t h_div = 64;            // divisor of horizontal scaling; never changed
    int32_t v_div = 64;            // divisor of vertical scaling; never changed
    int32_t h_mult = 64;           // horizontal multiplier of the profile in force
    int32_t v_mult = 64;           // vertical multiplier of the profile in force
    int32_t h_acc = 0;             // scaled horizontal amount not yet injected
    int32_t v_acc = 0;             // scaled vertical amount not yet injected
    int32_t h_threshold = 0;       // magnitude h_acc must reach before an event
    int32_t v_threshold = 0;       // magnitude v_acc must reach before an event
    uint8_t no_foreground = 0;     // 1: track_window leaves the foreground alone
    uint8_t h_modifier_vk = 0;     // see scroll_profile
    uint8_t zoom_vk = VK_CONTROL;  // key held around the zoom command's wheel

    // Stores the thresholds, foreground rule and keys of the first table row
    // whose substring occurs in `path` (lower case, may be null) and returns
    // that row's multipliers; the default profile when no row matches.
    zr_mult_pair_t get_profile(const wchar_t *path);
    // Chooses the profile again when the root window under the cursor changed.
    void track_window();
    // Injects the wheel input of one scroll command.
    void scroll(int32_t x, int32_t y);
};
