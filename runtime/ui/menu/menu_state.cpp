// The overlay menu's state, event filter and window requests (see menu.h).
#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdlib>
#include <cstring>

#include "hle/input/bind_capture.h"
#include "hle/input/bind_tables.h"
#include "hle/fs/hle_fs_save.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "core/loader/hle_registry.h"
#include "nvn/present/dynres.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/present/vk_present.h"
#include "core/boot/rt_reboot.h"
#include "core/data/settings.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_bar.h"
#include "ui/menu/menu_pages.h"
#include "ui/menu/menu_sfx.h"
#include "ui/menu/menu_tabs.h"
#include "ui/toolkit/ui_text.h"

std::atomic<uint8_t> g_open{0};
// 0 idle, 1 waiting for a name, 2 confirmed, 3 cancelled. The event filter makes the moves from 1
// to 2 or 3.
std::atomic<int32_t> g_kbd{0};
std::atomic<uint8_t> g_text_busy{0};
// 1 after a pad button press, 0 after a key press.
std::atomic<uint8_t> g_last_pad{0};
std::atomic<uint8_t> g_want_fullscreen_apply{0};
std::atomic<int32_t> g_page{-1};
// Pixels per window unit, refreshed by menu_apply_window_requests and used to scale mouse
// positions.
float g_pixel_density = 1.0f;
int32_t g_win_px_w = 1, g_win_px_h = 1;
std::atomic<int> g_notice_done{0}, g_notice_total{0};

namespace {

// One bit per pad button number, shared by all pads. It is kept up to date with the menu closed
// too, since the opening shortcut is checked against it.
uint32_t pad_held = 0;
SDL_Window *g_remember_win = nullptr;
std::mutex g_notice_lock;
std::string g_notice_pending;
// Guards q_events, which the event filter fills and menu_take_events empties.
std::mutex q_lock;
std::vector<QEvent> q_events;
// What SDL was last asked for, so text input is started and stopped on changes alone.
bool g_text_started = false;
// False until the first window request pass, which applies the saved fullscreen setting without
// being asked.
bool g_fullscreen_applied = false;

void push(const QEvent &e) {
  std::lock_guard<std::mutex> lock(q_lock);
  q_events.push_back(e);
}

// Zeroing the whole event keeps unused fields defined and gives the text copied in later its
// terminator.
QEvent blank(uint32_t kind) {
  QEvent e;
  memset(&e, 0, sizeof e);
  e.kind = kind;
  return e;
}

void push_key(int key, bool down) {
  QEvent e = blank(QEV_KEY);
  e.key = key;
  e.down = down ? 1 : 0;
  push(e);
}

void push_analog(int key, float v) {
  QEvent e = blank(QEV_ANALOG);
  e.key = key;
  e.value = v;
  push(e);
}

// Keys without an entry give 0, ImGui's "no key". The caller does not queue them but still keeps
// them from the game.
int imgui_key(SDL_Keycode k) {
  switch (k) {
    case SDLK_A: return ImGuiKey_A;
    case SDLK_C: return ImGuiKey_C;
    case SDLK_E: return ImGuiKey_E;
    case SDLK_Q: return ImGuiKey_Q;
    case SDLK_V: return ImGuiKey_V;
    case SDLK_X: return ImGuiKey_X;
    case SDLK_Z: return ImGuiKey_Z;
    case SDLK_RETURN: return ImGuiKey_Enter;
    case SDLK_BACKSPACE: return ImGuiKey_Backspace;
    case SDLK_TAB: return ImGuiKey_Tab;
    case SDLK_SPACE: return ImGuiKey_Space;
    case SDLK_LSHIFT: return ImGuiKey_LeftShift;
    case SDLK_RSHIFT: return ImGuiKey_RightShift;
    case SDLK_HOME: return ImGuiKey_Home;
    case SDLK_PAGEUP: return ImGuiKey_PageUp;
    case SDLK_DELETE: return ImGuiKey_Delete;
    case SDLK_END: return ImGuiKey_End;
    case SDLK_PAGEDOWN: return ImGuiKey_PageDown;
    case SDLK_RIGHT: return ImGuiKey_RightArrow;
    case SDLK_LEFT: return ImGuiKey_LeftArrow;
    case SDLK_DOWN: return ImGuiKey_DownArrow;
    case SDLK_UP: return ImGuiKey_UpArrow;
    case SDLK_KP_ENTER: return ImGuiKey_KeypadEnter;
    case SDLK_LCTRL: return ImGuiKey_LeftCtrl;
    case SDLK_RCTRL: return ImGuiKey_RightCtrl;
    case SDLK_LGUI: return ImGuiKey_LeftSuper;
    case SDLK_RGUI: return ImGuiKey_RightSuper;
    default: return 0;
  }
}

// Opens or closes without the close-only steps; the test entry shares it.
// The bar opens on its first entry every time: after a cancelled Reset it
// must not greet the player with Reset lit, one Enter away.
void open_steps(bool open) {
  g_page.store(-1);
  if (open) menu_bar_select(0);
  g_open.store(open ? 1 : 0);
  menu_sfx_play(open ? 4 : 5);
  input_reset();
  bind_capture_cancel();
  // The reset travels through the queue, so it is handled after the events queued before the
  // switch.
  push(blank(QEV_RESET));
}

// Runs at process exit and stores the window's size for the next start, if the setting asks for
// it.
void remember_at_exit(void) {
  if (!g_remember_win || !g_settings.remember_window) return;
  const SDL_WindowFlags f = SDL_GetWindowFlags(g_remember_win);
  // These states do not show the size the player chose, so the last normal size is kept.
  if (f & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED)) return;
  int w = 0, h = 0;
  if (!SDL_GetWindowSize(g_remember_win, &w, &h)) return;
  if (w == g_settings.window_w && h == g_settings.window_h) return;
  g_settings.window_w = w;
  g_settings.window_h = h;
  settings_save();
}

}  // namespace

bool menu_is_open(void) { return g_open.load() != 0; }
// The name entry captures input as well, even though the menu itself is closed then.
bool menu_input_captured(void) { return g_open.load() != 0 || g_kbd.load() == 1; }
void menu_toggle(void) { set_open(!menu_is_open()); }

void set_open(bool open) {
  // Asking for the current state does nothing, so the save and the other closing steps run once
  // per real close.
  if ((g_open.load() != 0) == open) return;
  open_steps(open);
  if (!open) {
    settings_save();
    osk_cancel();
    // Left at 1, it would make the reopened menu ignore F1 and the pad shortcut.
    g_text_busy.store(0);
    preview_reset();
  }
}

// Returns true when the event is used up here. The order is the priority: a running button
// binding, the name entry, the global keys, then queueing for ImGui while the menu or name entry
// is up. What nobody takes returns false and goes on to the game.
bool menu_handle_event(const SDL_Event *ev) {
  const bool open = g_open.load() != 0;
  if (open && bind_capture_event(ev)) return true;
  if (ev->type == SDL_EVENT_KEY_DOWN) g_last_pad.store(0);
  if (ev->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN) g_last_pad.store(1);
  const bool waiting = g_kbd.load() == 1;
  if (waiting) {
    // Repeats are skipped, so an Enter still held from before the window appeared does not confirm
    // it at once.
    if (ev->type == SDL_EVENT_KEY_DOWN && !ev->key.repeat) {
      if (ev->key.key == SDLK_RETURN || ev->key.key == SDLK_KP_ENTER) {
        g_kbd.store(2);
        return true;
      }
      if (ev->key.key == SDLK_ESCAPE) {
        g_kbd.store(3);
        return true;
      }
    }
    if (ev->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN && ev->gbutton.button == SDL_GAMEPAD_BUTTON_START) {
      g_kbd.store(2);
      return true;
    }
  }
  // While text is being edited the toggles do nothing, but F1 is still swallowed.
  const bool busy = waiting || (open && g_text_busy.load() != 0);
  const bool taking = open || waiting;
  if (ev->type == SDL_EVENT_KEY_DOWN && !ev->key.repeat) {
    const SDL_Keycode k = ev->key.key;
    const SDL_Keymod m = ev->key.mod;
    if (k == SDLK_F1) {
      if (!busy) menu_toggle();
      return true;
    }
    // Applies to the closed menu only; with the menu open, Esc is queued below so the menu can
    // step back by itself.
    if (k == SDLK_ESCAPE && !open) {
      if (!busy) set_open(true);
      return true;
    }
    // Works with the menu closed too. During the name entry, Alt+Return never gets here, because
    // Return has already confirmed above.
    if (k == SDLK_F11 || (k == SDLK_F && (m & SDL_KMOD_GUI) && (m & SDL_KMOD_CTRL)) ||
        (k == SDLK_RETURN && (m & (SDL_KMOD_ALT | SDL_KMOD_GUI)))) {
      g_settings.fullscreen = g_settings.fullscreen ? 0 : 1;
      // The window is not touched here; menu_apply_window_requests picks the request up.
      g_want_fullscreen_apply.store(1);
      settings_save();
      return true;
    }
  }
  switch (ev->type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: {
      if (!taking) return false;
      const bool down = ev->type == SDL_EVENT_KEY_DOWN;
      if (ev->key.key == SDLK_ESCAPE) {
        if (down) {
          // Press and release are queued together and the real release is ignored. If this Esc
          // closes the menu, the later release would no longer be queued.
          push_key(ImGuiKey_Escape, true);
          push_key(ImGuiKey_Escape, false);
        }
        return true;
      }
      if (const int key = imgui_key(ev->key.key)) push_key(key, down);
      return true;
    }
    case SDL_EVENT_TEXT_INPUT: {
      if (!taking) return false;
      QEvent e = blank(QEV_TEXT);
      const char *t = ev->text.text ? ev->text.text : "";
      // A result equal to the field size means the text leaves no room for the terminator. In an
      // 8-byte field, if byte 7 continues a two-byte character, n goes from 7 to 6 and the whole
      // character is dropped.
      size_t n = strnlen(t, sizeof e.text);
      if (n >= sizeof e.text) {
        // Cut where a character starts, never inside one: half a character
        // would reach ImGui as a broken sequence.
        n = sizeof e.text - 1;
        while (n > 0 && (uint8_t(t[n]) & 0xC0) == 0x80) n--;
      }
      memcpy(e.text, t, n);
      push(e);
      return true;
    }
    case SDL_EVENT_FINGER_DOWN:
    case SDL_EVENT_FINGER_MOTION:
    case SDL_EVENT_FINGER_UP:
    case SDL_EVENT_FINGER_CANCELED: {
      // Fingers reach the menu's touch scrolling as they are: a drag
      // scrolls, a fling coasts, a tap clicks.
      if (!taking) return false;
      QEvent e = blank(QEV_TOUCH);
      static_assert(sizeof(SDL_Event) <= sizeof e.event, "a finger event fits the queued copy");
      memcpy(e.event, ev, sizeof *ev);
      push(e);
      return true;
    }
    case SDL_EVENT_MOUSE_MOTION: {
      if (!taking) return false;
      // The mouse SDL makes up from a finger would click a second time
      // beside the touch handling's own tap.
      if (ev->motion.which == SDL_TOUCH_MOUSEID) return true;
      QEvent e = blank(QEV_MOUSE_POS);
      // SDL reports window units, the queue holds pixels: at density 2, x = 100 becomes 200.
      e.x = ev->motion.x * g_pixel_density;
      e.y = ev->motion.y * g_pixel_density;
      push(e);
      return true;
    }
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: {
      if (!taking) return false;
      if (ev->button.which == SDL_TOUCH_MOUSEID) return true;
      QEvent e = blank(QEV_MOUSE_BUTTON);
      // SDL numbers the middle button 2 and the right one 3; ImGui has right as 1 and middle as 2.
      // Extra side buttons also end up as 2.
      e.button = ev->button.button == SDL_BUTTON_LEFT ? 0 : ev->button.button == SDL_BUTTON_RIGHT ? 1 : 2;
      e.down = ev->type == SDL_EVENT_MOUSE_BUTTON_DOWN ? 1 : 0;
      push(e);
      return true;
    }
    case SDL_EVENT_MOUSE_WHEEL: {
      if (!taking) return false;
      QEvent e = blank(QEV_WHEEL);
      e.x = ev->wheel.x;
      e.y = ev->wheel.y;
      push(e);
      return true;
    }
    case SDL_EVENT_GAMEPAD_AXIS_MOTION: {
      if (!taking) return false;
      const float v = float(ev->gaxis.value) / 32767.0f;
      switch (ev->gaxis.axis) {
        case SDL_GAMEPAD_AXIS_LEFTX:
          // Both directions are sent for each motion, so the one just left falls back to 0 and
          // counts as released. With the 0.3 dead zone, v = 0.5 gives left 0 and right 0.5, while
          // v = 0.2 gives 0 for both.
          push_analog(ImGuiKey_GamepadLStickLeft, v < -0.3f ? -v : 0);
          push_analog(ImGuiKey_GamepadLStickRight, v > 0.3f ? v : 0);
          break;
        case SDL_GAMEPAD_AXIS_LEFTY:
          push_analog(ImGuiKey_GamepadLStickUp, v < -0.3f ? -v : 0);
          push_analog(ImGuiKey_GamepadLStickDown, v > 0.3f ? v : 0);
          break;
        case SDL_GAMEPAD_AXIS_RIGHTY:
          // The right stick has no dead zone here; small movements are passed on as they are.
          push_analog(ImGuiKey_GamepadRStickUp, v < 0 ? -v : 0);
          push_analog(ImGuiKey_GamepadRStickDown, v > 0 ? v : 0);
          break;
        case SDL_GAMEPAD_AXIS_LEFT_TRIGGER: push_analog(ImGuiKey_GamepadL2, v); break;
        case SDL_GAMEPAD_AXIS_RIGHT_TRIGGER: push_analog(ImGuiKey_GamepadR2, v); break;
        default: break;
      }
      return true;
    }
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP: {
      const bool down = ev->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
      const int b = ev->gbutton.button;
      // The mask has 32 bits and a larger shift would be undefined. This comes before the `taking`
      // test so releases are noticed with the menu closed as well.
      if (b >= 0 && b < 32) {
        if (down)
          pad_held |= 1u << b;
        else
          pad_held &= ~(1u << b);
      }
      if (down && !busy && bind_menu_pressed(b, pad_held)) {
        menu_toggle();
        return true;
      }
      if (!taking) return false;
      if (const int key = ui_pad_key(int(ev->gbutton.which), b, down)) push_key(key, down);
      return true;
    }
    default: return false;
  }
}

void menu_apply_window_requests(SDL_Window *window) {
  // Without a window the requests stay pending for a later call.
  if (!window) return;
  g_pixel_density = SDL_GetWindowPixelDensity(window);
  // SDL returns 0 on failure, which would turn each mouse position into (0, 0).
  if (g_pixel_density <= 0) g_pixel_density = 1.0f;
  int w = 0, h = 0;
  if (SDL_GetWindowSizeInPixels(window, &w, &h)) {
    g_win_px_w = w;
    g_win_px_h = h;
  }
  const bool want_text = g_open.load() != 0 || g_kbd.load() == 1;
  if (want_text != g_text_started) {
    if (want_text)
      SDL_StartTextInput(window);
    else
      SDL_StopTextInput(window);
    g_text_started = want_text;
  }
  // On the first call the exchange is skipped, so a request already waiting is served by the next
  // call.
  if (!g_fullscreen_applied || g_want_fullscreen_apply.exchange(0)) {
    g_fullscreen_applied = true;
    SDL_SetWindowFullscreen(window, g_settings.fullscreen != 0);
  }
  // Width in the upper 16 bits, height in the lower: 1280 x 720 is 0x050002D0. Zero means no
  // request.
  if (const uint32_t r = g_window_resize_request.exchange(0)) SDL_SetWindowSize(window, int(r >> 16), int(r & 0xFFFF));
  // Coordinates are stored with 0x8000 added so that negative positions fit in 16 bits: -100
  // travels as 0x7F9C.
  if (const uint64_t m = g_window_move_request.exchange(0))
    SDL_SetWindowPosition(window, int((m >> 16) & 0xFFFF) - 0x8000, int(m & 0xFFFF) - 0x8000);
}

void rt_window_size(int *w, int *h) {
  // Returning early leaves *w and *h as the caller set them, so its own defaults hold.
  if (!g_settings.remember_window || g_settings.window_w < 320 || g_settings.window_h < 180) return;
  *w = g_settings.window_w;
  *h = g_settings.window_h;
}

void rt_window_remember(SDL_Window *window) {
  const bool first = g_remember_win == nullptr;
  g_remember_win = window;
  // Registered once; later windows just replace the pointer that the exit handler reads.
  if (first) atexit(remember_at_exit);
}

void menu_save_failed(const char *path) {
  std::lock_guard<std::mutex> lock(g_notice_lock);
  // A newer failure replaces one not yet taken. An empty string means "no notice" to
  // menu_take_notice, so a missing path becomes "?".
  g_notice_pending = path && *path ? path : "?";
}

namespace {
// The input layer and the saves below the menu ask it through their hooks.
struct menu_hooks {
  // The constructor of the global object below sets the hooks during static initialisation.
  menu_hooks() {
    g_input_menu_open_hook = menu_is_open;
    g_input_menu_captured_hook = menu_input_captured;
    g_fs_save_failed_hook = menu_save_failed;
  }
} g_menu_hooks;
}  // namespace

std::string menu_take_notice(void) {
  std::lock_guard<std::mutex> lock(g_notice_lock);
  std::string s;
  // The swap empties the pending notice, so each one is handed out once.
  s.swap(g_notice_pending);
  return s;
}

std::vector<QEvent> menu_take_events(void) {
  std::vector<QEvent> out;
  std::lock_guard<std::mutex> lock(q_lock);
  // Swapping keeps the lock short and hands the events over in the order they arrived.
  out.swap(q_events);
  return out;
}

void menu_drop_events(void) {
  std::lock_guard<std::mutex> lock(q_lock);
  q_events.clear();
}

void menu_test_open(void) {
  if (!g_open.load()) open_steps(true);
  if (getenv("CORVHOST_MENU_NOTICE")) {
    const char *dir = getenv("CORVHOST_SAVE_DIR");
    menu_save_failed(dir && *dir ? dir : "?");
  }
  if (const char *bar = getenv("CORVHOST_MENU_BAR")) {
    // C++ keeps the sign in a remainder, so 4 is added: -1 selects entry 3, and 5 selects entry 1.
    menu_bar_select(((atoi(bar) % 4) + 4) % 4);
    return;
  }
  const char *t = getenv("CORVHOST_MENU_TAB");
  const int tab = t && *t ? atoi(t) : -1;
  if (tab == 9 || tab == 10) {
    menu_bar_ask(tab == 9 ? 2 : 1);
    return;
  }
  menu_bar_select(0);
  menu_tabs_open_settings();
  if (tab >= 0) menu_tabs_request(tab);
  g_page.store(0);
  if (const char *p = getenv("CORVHOST_PREVIEW")) {
    // preview_page runs the Video page only while its tab is selected, so the tab has to be shown
    // before the preview looks for its row.
    if (tab >= 0) menu_tabs_show(tab);
    preview_open(p, -1);
  }
}

void menu_reset(void) {
  set_open(false);
  g_kbd.store(0);
  // Repeated here because set_open returns early when the menu was already closed.
  osk_cancel();
  // Last, so that the reset event set_open may just have queued is dropped too.
  menu_drop_events();
}
RT_RESET_HOOK(menu_reset, RESET_MENU);

namespace {
// The window loop, the present path and dynamic resolution reach the menu
// through these.
struct window_hooks {
  window_hooks() {
    g_ui_event_hook = menu_handle_event;
    g_ui_window_requests_hook = menu_apply_window_requests;
    g_ui_window_size_hook = rt_window_size;
    g_ui_window_made_hook = rt_window_remember;
    g_menu_test_open_hook = menu_test_open;
    g_dynres_menu_open_hook = menu_is_open;
  }
} g_window_hooks;
}  // namespace
