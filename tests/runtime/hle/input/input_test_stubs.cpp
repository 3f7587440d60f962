#include "runtime/hle/input/input_test_stubs.h"

#include "hle/input/input_state.h"
#include "core/frames/rt_display.h"

std::atomic<bool> g_test_window_focused{true};
std::atomic<bool> g_test_menu_captured{false};

// No overlay menu is open in these programs: the input layer's open hook
// stays unset.
static const bool g_hooks_set = [] {
  g_window_focused_hook = [] { return g_test_window_focused.load(); };
  g_input_menu_captured_hook = [] { return g_test_menu_captured.load(); };
  return true;
}();
