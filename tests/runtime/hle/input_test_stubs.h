// What the input layer's unit tests put in place of the present path and
// the window: a presented-frame count and a window focus the test sets.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> g_test_present_count;
extern std::atomic<bool> g_test_window_focused;
// Whether the overlay menu holds the input.
extern std::atomic<bool> g_test_menu_captured;
