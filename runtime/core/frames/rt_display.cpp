/*
 * Holds the present counter and answers focus queries, reporting false without a hook.
 */
#include "rt_display.h"

std::atomic<uint64_t> g_present_count{0};
bool (*g_window_focused_hook)(void) = nullptr;

uint64_t renderer_present_count(void) { return g_present_count.load(std::memory_order_relaxed); }

bool rt_window_focused(void) { return g_window_focused_hook && g_window_focused_hook(); }
