// What the game's window and its present path tell the layers below them:
// how many frames the game presented, which the present path counts, and
// whether the window has the keyboard focus, which the window answers.
#pragma once

#include <atomic>
#include <cstdint>

// Game presents so far.
extern std::atomic<uint64_t> g_present_count;
uint64_t renderer_present_count(void);

// Set by the window when it is linked; unset, there is no window and so no
// focus.
extern bool (*g_window_focused_hook)(void);
bool rt_window_focused(void);
