// What the input layer's unit tests answer in place of the window and the
// overlay menu: a window focus and a menu hold the test sets, hooked as the
// window and the menu hook theirs. The presents are the core's own count
// (g_present_count), which the tests advance as the present path does.
#pragma once

#include <atomic>

extern std::atomic<bool> g_test_window_focused;
// Whether the overlay menu holds the input.
extern std::atomic<bool> g_test_menu_captured;
