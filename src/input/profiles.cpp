#include "input/profiles.h"

#include "host/version.h"
#include "input/services.h"

#include <cstdlib>
#include <cwchar>

namespace {

constexpr scroll_profile default_profile = {64, 64, 0, 0, 0, 0, VK_CONTROL};

struct profile_row {
    const wchar_t *substring;  // searched in the lower-cased executable path
    scroll_profile profile;    // settings of the row
};

// The explorer row takes its settings from the Windows version.
constexpr scroll_profile explorer_win8 = {256, 128, 8, 0, 0, 0, VK_CONTROL};
constexpr scroll_profile explorer_vista = {256, 64, 15, 15, 0, 0, VK_CONTROL};
constexpr scroll_profile explorer_older = {256, 64, 0, 0, 0, 0, VK_CONTROL};
constexpr int explorer_row = 1;

// Ordered: a path that holds several substrings gets the earliest row.
constexpr profile_row profile_table[] = {
    {L"chrome", {64, 64, 0, 0, 0, 0, VK_CONTROL}},
    {L"explorer", explorer_older},
    {L"regedit", {256, 64, 0, 0, 0, 0, VK_CONTROL}},
    {L"skype", {128, 128, 0, 0, 0, 0, VK_CONTROL}},
    {L"devenv", {512, 128, 0, 4, 0, 0, VK_CONTROL}},
    {L"visio", {64, 64, 64, 64, 0, VK_SHIFT, VK_CONTROL}},
    {L"winword", {64, 192, 0, 4, 0, 0, VK_CONTROL}},
    {L"acrobat", {64, 64, 0, 0, 0, 0, VK_MENU}},
    {L"illustrator", {64, 64, 8, 8, 0, 0, VK_MENU}},
    {L"indesign", {64, 64, 64, 64, 0, VK_CONTROL, VK_MENU}},
    {L"photoshop", {256, 256, 16, 16, 0, VK_CONTROL, VK_MENU}},
    {L"notepad++", {64, 128, 16, 16, 0, 0, VK_CONTROL}},
    {L"ollydbg", {64, 512, 0, 120, 0, 0, VK_CONTROL}},
    {L"winhex", {64, 128, 0, 120, 0, 0, VK_CONTROL}},
    {L"wireshark", {64, 64, 0, 24, 0, 0, VK_CONTROL}},
    {L"immunitydebugger", {64, 256, 0, 60, 0, 0, VK_CONTROL}},
    {L"plugin-container", {64, 64, 0, 0, 1, 0, VK_CONTROL}},
    {L"mplayer", {64, 64, 0, 24, 0, 0, VK_CONTROL}},
    {L"terraria", {64, -128, 0, 120, 0, 0, VK_CONTROL}},
    {L"picasaphotoviewer", {64, -64, 16, 120, 0, 0, VK_CONTROL}},
    {L"euroscope", {64, 64, 16, 16, 0, 0, VK_CONTROL}},
    {L"tamblor", {512, 64, 0, 0, 0, 0, VK_CONTROL}},
    {L"sound forge", {64, -128, 0, 120, 0, 0, VK_CONTROL}},
    {L"pidgin", {32, 32, 16, 16, 0, 0, VK_CONTROL}},
    {L"x1.exe", {64, 64, 16, 16, 0, 0, VK_CONTROL}},
    {L"x1viewer.exe", {64, 64, 16, 16, 0, 0, VK_CONTROL}},
};
static_assert(sizeof(profile_table) / sizeof(profile_table[0]) == 26, "the profile table has 26 rows");

constexpr DWORD path_units = 512;

const scroll_profile &explorer_profile() {
    if (is_win8_or_greater) return explorer_win8;
    if (is_vista_or_greater) return explorer_vista;
    return explorer_older;
}

void apply_settings(zr_input_t &input, const scroll_profile &profile) {
    input.h_threshold = profile.h_threshold;
    input.v_threshold = profile.v_threshold;
    input.no_foreground = profile.no_foreground;
    input.h_modifier_vk = profile.h_modifier_vk;
    input.zoom_vk = profile.zoom_vk;
}

int64_t magnitude(int64_t v) { return v < 0 ? -v : v; }

// Adds one scaled step to an accumulator and tells whether it is due. A step
// of the other direction, or of amount 0, starts the accumulator afresh. The
// sum saturates at the 32-bit limits: a huge step (up to MulDiv's limit) on
// top of a remainder below the threshold would otherwise overflow.
bool accumulate(int32_t &acc, int32_t step, int32_t threshold) {
    if (step == 0 || (step > 0 && acc < 0) || (step < 0 && acc > 0)) acc = 0;
    int64_t sum = static_cast<int64_t>(acc) + step;
    if (sum > INT32_MAX) sum = INT32_MAX;
    if (sum < INT32_MIN) sum = INT32_MIN;
    acc = static_cast<int32_t>(sum);
    return magnitude(acc) >= threshold;
}

// -v, held at INT32_MAX for INT32_MIN, whose negation does not fit.
int32_t negated(int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; }

void wheel(DWORD flags, int32_t amount) {
    input_services.mouse_event(flags, 0, 0, static_cast<DWORD>(amount), 0);
}

}  // namespace

zr_mult_pair_t zr_input_t::get_profile(const wchar_t *path) {
    apply_settings(*this, default_profile);
    if (!path) return {default_profile.h_mult, default_profile.v_mult};
    int row = 0;
    for (const profile_row &r : profile_table) {
        if (wcsstr(path, r.substring)) {
            const scroll_profile &p = row == explorer_row ? explorer_profile() : r.profile;
            apply_settings(*this, p);
            return {p.h_mult, p.v_mult};
        }
        ++row;
    }
    return {default_profile.h_mult, default_profile.v_mult};
}

void zr_input_t::track_window() {
    POINT point = {0, 0};
    input_services.get_cursor_pos(&point);
    HWND window = input_services.window_from_point(point);
    if (!window) return;
    HWND root = input_services.get_ancestor(window, GA_ROOT);
    if (!root) root = window;
    if (root == last_window) return;
    last_window = root;

    DWORD process_id = 0;
    input_services.get_window_thread_process_id(root, &process_id);
    if (process_id == 0) {
        apply_settings(*this, default_profile);
        h_mult = default_profile.h_mult;
        v_mult = default_profile.v_mult;
    } else {
        // Stays empty, and so selects the default profile, when the process
        // cannot be opened (higher rights) or its path cannot be read.
        wchar_t path[path_units] = {};
        HANDLE process = input_services.open_process(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
        if (process) {
            if (input_services.get_module_file_name_ex(process, nullptr, path, path_units) == 0) path[0] = 0;
            path[path_units - 1] = 0;  // a cut path is not terminated on every Windows version
            input_services.close_handle(process);
            _wcslwr_s(path, path_units);
        }
        zr_mult_pair_t mult = get_profile(path);
        h_mult = mult.h_mult;
        v_mult = mult.v_mult;
    }

    if (!no_foreground && root != input_services.get_foreground_window()) input_services.set_foreground_window(root);
}

void zr_input_t::scroll(int32_t x, int32_t y) {
    track_window();
    if (magnitude(x) > magnitude(y)) {
        if (!accumulate(h_acc, MulDiv(x, h_mult, h_div), h_threshold)) return;
        if (h_modifier_vk) {
            // Wheel forward scrolls these applications to the left, so the
            // amount is negated to keep the horizontal wheel's direction.
            input_services.keybd_event(h_modifier_vk, 0, 0, 0);
            wheel(MOUSEEVENTF_WHEEL, negated(h_acc));
            input_services.keybd_event(h_modifier_vk, 0, KEYEVENTF_KEYUP, 0);
        } else {
            wheel(MOUSEEVENTF_HWHEEL, h_acc);
        }
    } else {
        if (!accumulate(v_acc, MulDiv(y, v_mult, v_div), v_threshold)) return;
        wheel(MOUSEEVENTF_WHEEL, v_acc);
    }
    h_acc = 0;
    v_acc = 0;
}
