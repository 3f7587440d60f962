/*
 * Switches the cursor between two states held in one flag. While it is shown only key and pad
 * events matter, and while it is hidden only mouse events do, so input_cursor_event picks one of
 * two switches by the flag. Hiding also clears the movement sum that later brings the cursor back.
 */
#include "hle/input/input_cursor.h"

#include <cmath>

#include "platform/rt_log.h"

RT_LOG_DEFINE(clog, "[cursor] ")

namespace {

// Main thread only.
bool g_hidden = false;
float g_moved = 0.0f;

enum : int { AXIS_HIDE = 12000 };
constexpr float kShowAfterPixels = 6.0f;

bool modifier(SDL_Scancode sc) { return sc >= SDL_SCANCODE_LCTRL && sc <= SDL_SCANCODE_RGUI; }

void hide(const char *why) {
  SDL_HideCursor();
  g_hidden = true;
  g_moved = 0.0f;
  clog("hidden (%s): SDL cursor visible=%d\n", why, SDL_CursorVisible() ? 1 : 0);
}

void show(const char *why) {
  SDL_ShowCursor();
  g_hidden = false;
  clog("shown (mouse %s): SDL cursor visible=%d\n", why, SDL_CursorVisible() ? 1 : 0);
}

}  // namespace

void input_cursor_event(const SDL_Event *event) {
  if (!event) return;
  if (!g_hidden) {
    switch (event->type) {
      case SDL_EVENT_KEY_DOWN:
        // Key repeats and lone modifiers are passed over, so holding Ctrl for a click does not
        // hide the cursor.
        if (!event->key.repeat && !modifier(event->key.scancode)) hide("key");
        break;
      case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
        hide("controller");
        break;
      case SDL_EVENT_GAMEPAD_AXIS_MOTION:
        if (event->gaxis.value > AXIS_HIDE || event->gaxis.value < -AXIS_HIDE) hide("controller");
        break;
      default:
        break;
    }
    return;
  }
  switch (event->type) {
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      show("button");
      break;
    case SDL_EVENT_MOUSE_WHEEL:
      show("wheel");
      break;
    case SDL_EVENT_MOUSE_MOTION:
      // Adds up distance, not displacement: two moves of (2, 1) reach 6 and stay hidden, and the
      // next pixel in any direction shows the cursor.
      g_moved += std::fabs(event->motion.xrel) + std::fabs(event->motion.yrel);
      if (g_moved > kShowAfterPixels) show("moved");
      break;
    default:
      break;
  }
}

bool input_cursor_hidden(void) { return g_hidden; }

void input_cursor_reset_for_test(void) {
  g_hidden = false;
  g_moved = 0.0f;
}
