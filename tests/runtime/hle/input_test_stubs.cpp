#include "runtime/hle/input_test_stubs.h"

std::atomic<uint64_t> g_test_present_count{0};
std::atomic<bool> g_test_window_focused{true};

uint64_t renderer_present_count(void) { return g_test_present_count.load(); }
bool ui_window_focused(void) { return g_test_window_focused.load(); }
std::atomic<bool> g_test_menu_captured{false};
bool menu_input_captured(void) { return g_test_menu_captured.load(); }
// No overlay menu in these programs: it is never open.
bool menu_is_open(void) { return false; }
