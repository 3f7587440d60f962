#include "ui/start/launcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <SDL3/SDL.h>

#include "imgui.h"
#include "imgui_internal.h"
#include "imgui_impl_sdl3.h"
#include "imgui_impl_vulkan.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/overlay/vk_imgui.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "platform/plat_clock.h"
#include "core/data/settings.h"
#include "setup/build_cache.h"
#include "setup/gamebuild_tools.h"
#include "core/data/rt_version.h"
#include "core/loader/game_version.h"
#include "hle/input/bind_tables.h"
#include "setup/update_check.h"
#include "ui/start/launcher_busy.h"
#include "ui/start/launcher_cloud.h"
#include "ui/start/launcher_datafolder.h"
#include "ui/start/launcher_settings.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_bar.h"
#include "ui/start/launcher_draw.h"
#include "ui/start/launcher_setup.h"
#include "ui/start/launcher_state.h"
#include "ui/menu/menu_style.h"
#include "ui/menu/opt_rows.h"
#include "ui/menu/menu_tabs.h"
#include "ui/menu/menu_bar.h"
#include "ui/menu/menu_pages.h"
#include "setup/rt_remove.h"
#include "ui/toolkit/plastic.h"
#include "ui/i18n/i18n.h"
#include "ui/i18n/i18n_fonts.h"
#include "hle/input/bind_capture.h"
#include "hle/input/input_state.h"
#include "ui/menu/menu_controls.h"
#include "ui/toolkit/touch_ui.h"
#include "ui/toolkit/ui_text.h"

int g_start_screen = 0;

namespace {

const float clear_col[4] = {0.04f, 0.05f, 0.06f, 1};
const float no_uv[4] = {0, 0, 1, 1};

bool g_focused_once = false, g_started = false;
bool g_was_busy = false;
// The folder the last setup failed on (empty when it did not fail).
std::string g_failed_src;
uint64_t g_next_frame = 0;
int g_runs = 0;
std::string g_keys;
bool g_keys_read = false;
int g_kf = 0;
bool g_held[4] = {};
int g_test_busy = -1;
int g_seen_frame = -10, g_focus_first = 0;
double g_files_gb = -1;
bool g_opened = false;

enum { SCREEN_MAIN = 0, SCREEN_SETTINGS = 1, SCREEN_SETUP = 2, SCREEN_IOS = 3 };

// Screenshot switch of one entry.
struct shot_switch {
  long frame = 0;  // 0 = off
  long ended = 0;
};

// Before the game files go away: the background preparation is asked to stop
// and waited for, so it reads nothing that is being deleted.
void stop_background_prep(void) {
  if (!g_bg_prep) return;
  g_prep_skip = 1;
  while (g_bg_prep) SDL_Delay(5);
}

void start_background_prep(const std::string &files, bool held_back) {
  bool busy;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    busy = g_busy;
  }
  if (!files.empty() || busy || held_back || g_started) return;
  g_started = true;
  g_bg_prep = true;
  std::thread([] {
    prepare_shaders(true);
    g_bg_prep = false;
  }).detach();
}

bool job_running(void) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_busy;
}

// Claims the one setup job slot for a switch: false while a job runs.
// `src` (when given) becomes the setup's source.
bool start_job(const char *src) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_busy) return false;
  if (src) g_src = src;
  g_busy = true;
  // The frame loop notices a job's end by its busy-to-idle step; a job that
  // ends before the loop first looks (a short one on a loaded machine) must
  // still be seen to end.
  g_was_busy = true;
  return true;
}

// The headless setup switch: the worker on this thread, its outcome in the
// log, then the process ends. No frame is drawn.
[[noreturn]] void headless_setup(const char *src) {
  if (!start_job(src)) {
    fprintf(stderr, "[launcher] setup: a job runs already\n");
    backend_quit();
    exit(0);
  }
  extract_thread(nullptr);
  const launcher_job j = launcher_job_copy();
  fprintf(stderr, "[launcher] setup: %s -> %s\n", j.title.c_str(), check_game_files().empty() ? "READY" : "NOT READY");
  if (j.failed && !j.hint.empty()) fprintf(stderr, "[launcher] setup: %s\n", j.hint.c_str());
  backend_quit();
  exit(0);
}

// The delete switch: the game files go at entry, as the settings page's
// delete does. Never while a setup job uses them.
void delete_at_entry(std::string *files, int *screen) {
  if (job_running()) {
    fprintf(stderr, "[launcher] delete: a setup job runs, the game files stay\n");
    return;
  }
  const double gb = double(rt_game_files_size(g_root.c_str())) / 1e9;
  stop_background_prep();
  const bool ok = rt_remove_game_files(g_root.c_str());
  mark_files_changed();
  *files = check_game_files();
  fprintf(stderr, "[launcher] delete %.1f GB: %s -> %s\n", gb, ok ? "ok" : "refused", files->c_str());
  if (!files->empty()) {
    g_bg = 0;
    *screen = SCREEN_SETUP;
  }
}

void pace(void) {
  const SDL_DisplayMode *mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(g_launcher_win));
  const float rate = mode && mode->refresh_rate > 1 ? mode->refresh_rate : 60;
  const uint64_t period = uint64_t(1e9 / rate);
  const uint64_t now = plat_now_ns();
  uint64_t base = now;
  if (g_next_frame > now && g_next_frame - now <= period) {
    plat_sleep_until_ns(g_next_frame);
    base = g_next_frame;
  }
  g_next_frame = base + period;
}

void pad_axis(ImGuiIO &io, const SDL_GamepadAxisEvent &e) {
  const float v = float(e.value) / 32767.0f;
  auto dir = [&](int i, bool press, bool release, ImGuiKey key) {
    if (!g_held[i] && press) {
      g_held[i] = true;
      io.AddKeyEvent(key, true);
    } else if (g_held[i] && release) {
      g_held[i] = false;
      io.AddKeyEvent(key, false);
    }
  };
  if (e.axis == SDL_GAMEPAD_AXIS_LEFTX) {
    dir(0, v < -0.5f, v >= -0.3f, ImGuiKey_GamepadDpadLeft);
    dir(1, v > 0.5f, v <= 0.3f, ImGuiKey_GamepadDpadRight);
    io.AddKeyAnalogEvent(ImGuiKey_GamepadLStickLeft, v < -0.3f, 0);
    io.AddKeyAnalogEvent(ImGuiKey_GamepadLStickRight, v > 0.3f, 0);
  } else if (e.axis == SDL_GAMEPAD_AXIS_LEFTY) {
    dir(2, v < -0.5f, v >= -0.3f, ImGuiKey_GamepadDpadUp);
    dir(3, v > 0.5f, v <= 0.3f, ImGuiKey_GamepadDpadDown);
    io.AddKeyAnalogEvent(ImGuiKey_GamepadLStickUp, v < -0.3f, 0);
    io.AddKeyAnalogEvent(ImGuiKey_GamepadLStickDown, v > 0.3f, 0);
  } else if (e.axis == SDL_GAMEPAD_AXIS_RIGHTY) {
    io.AddKeyAnalogEvent(ImGuiKey_GamepadRStickUp, v < -0.1f, v < 0 ? -v : 0);
    io.AddKeyAnalogEvent(ImGuiKey_GamepadRStickDown, v > 0.1f, v > 0 ? v : 0);
  }
}


// The screenshot switch's states, tested in order; a later screen wins.
void apply_shot_state(const char *state, int *screen) {
  auto is = [&](const char *s) { return strcmp(state, s) == 0; };
  if (strncmp(state, "settings", 8) == 0 || is("askdelete")) {
    *screen = SCREEN_SETTINGS;
    menu_tabs_focus(true);
  }
  if (is("setup")) *screen = SCREEN_SETUP;
  if (is("ios")) *screen = SCREEN_IOS;
  if (is("preparing") || is("skipask")) {
    g_prep_count = (uint64_t(666) << 32) | 1585;
    g_prep_frac = 0.42f;
    launcher_publish("Preparing shaders", false, "");
    if (is("skipask")) g_prep_skip_ask = true;
    *screen = SCREEN_SETUP;
  }
  if (strncmp(state, "fail", 4) == 0) {
    if (state[4] >= '0' && state[4] <= '9') set_failure(atoi(state + 4), -1, nullptr);
    *screen = SCREEN_SETUP;
  }
  if (is("delete")) {
    g_confirm_delete = true;
    *screen = SCREEN_SETUP;
  }
  if (is("tip")) {
    g_settings.menu_tip_seen = 0;
    g_tip_test = true;
  }
  if (is("compiling")) {
    g_build_frac = 0.42f;
    launcher_publish("Compiling the game", false, "");
    *screen = SCREEN_SETUP;
  }
  if (is("notice"))
    g_notice = std::string(L("Some of CORV Zazere's files aren't on this iPhone. They download as the game reads them, so "
                             "it may be very slow or close.")) +
               "\n\n" +
               L("In the Files app, touch and hold the data folder and choose Keep Downloaded, so its files stay on "
                 "this iPhone.");
  if (is("aspect")) {
    g_settings.aspect_asked = 0;
    g_settings.menu_tip_seen = 0;
    g_tip_test = true;
  }
}

bool test_busy(void) {
  if (g_test_busy < 0) {
    const char *v = getenv("CORVHOST_LAUNCHER_SHOT");
    g_test_busy = v && (strstr(v, ":extracting") || strstr(v, ":preparing") || strstr(v, ":skipask") ||
                        strstr(v, ":compiling"));
  }
  return g_test_busy == 1;
}

// Ends the process with code 0. While a worker thread (setup, preparation)
// still runs, the static objects it uses must not be destroyed under it:
// the output is flushed and the process ends without running destructors.
[[noreturn]] void end_process(void) {
  if (job_running() || g_bg_prep) {
    fflush(nullptr);
    _exit(0);
  }
  exit(0);
}

// QUIT and a closed window: the render side stops and the GPU goes idle
// before the process ends, as when the game's window closes.
[[noreturn]] void launcher_exit(const char *why) {
  fprintf(stderr, "[launcher] %s\n", why);
  backend_quit();
  end_process();
}

bool g_typed_before = false;  // a text field was being typed into last frame
bool g_window_was = false;    // a folder or file window waited last frame
bool g_focus_setup_row = false;  // light "Set up game files" on its next draw
int g_answers_seen = 0;

// A window's answer, once, on the frame after it came: a chosen game files
// folder lights the next step, any other answer lights again the row that
// opened the window (a pointer click left the light off).
void window_answer_seen(void) {
  const launcher_window_answer a = launcher_window_last();
  if (a.count == g_answers_seen) return;
  g_answers_seen = a.count;
  if (a.kind == LAUNCHER_GAME_FOLDER && a.outcome == 1) g_focus_setup_row = true;
  ImGui::SetNavCursorVisible(true);
}

// The dimmed screen and one line while a folder or file window waits.
void draw_window_wait(ImVec2 S) {
  ImDrawList *dl = ImGui::GetForegroundDrawList();
  dl->AddRectFilled(ImVec2(0, 0), S, IM_COL32(0, 0, 0, 150));
  ImFont *font = g_font_small;
  const float size = font->LegacySize * ImGui::GetStyle().FontScaleMain;
  const char *line = L("Choose in the window that opened, or cancel it there.");
  const ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, line);
  // Low on the screen: the window itself usually covers the middle.
  dl->AddText(font, size, ImVec2((S.x - ts.x) / 2, 0.86f * S.y - ts.y / 2), IM_COL32(255, 255, 255, 255), line);
}

// Focus is never lost on the start screen: when a click beside a panel (or
// anything else) leaves no living focus while nothing else holds it (a
// popup, a text field, a folder window), the light goes back to the row
// that had it (or the first row when that one is gone), to the settings'
// tab bar when that had it, or to the main menu's first entry.
std::string g_kept_row;
int g_kept_screen = -1, g_kept_settle = 0, g_kept_frame = -10;
bool g_kept_tabs = false;  // the settings panel's tab bar had it
ImGuiID g_kept_nav = 0;    // the focus as the last frame left it

void keep_focus(int screen) {
  ImGuiContext &g = *GImGui;
  const int frame = ImGui::GetFrameCount();
  const bool alive = g.NavId != 0 && g.NavIdIsAlive;
  if (screen != g_kept_screen || g_kept_frame != frame - 1) {
    // A new screen sets its own first focus over the next frames.
    g_kept_screen = screen;
    g_kept_row.clear();
    g_kept_tabs = false;
    g_kept_settle = 4;
  }
  g_kept_frame = frame;
  const int row = screen == SCREEN_MAIN ? -1 : opt_focused_row();
  if (row >= 0) {
    g_kept_row = opt_row_label(row);
    g_kept_tabs = false;
  } else if (alive && screen == SCREEN_SETTINGS) {
    g_kept_tabs = true;
  }
  const bool moved = g.NavId != g_kept_nav;
  g_kept_nav = g.NavId;
  if (g_kept_settle > 0) {
    g_kept_settle--;
    return;
  }
  // A focus asked for this frame (a panel closed, a row stepped to, a row
  // that replaced the focused one) lands on the next one; only a focus that
  // stays dead a whole frame is lost.
  if (moved || alive || row >= 0 || g.NavMoveSubmitted || g.NavInitRequest || g_refocus != 0 || g_focus_first > 0 ||
      ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) || ui_text_busy() || g_typed_before ||
      launcher_window_waiting() || osk_is_open() || preview_active())
    return;
  g_kept_settle = 2;
  if (screen == SCREEN_MAIN) {
    g_refocus = 3;
  } else if (g_kept_tabs) {
    menu_tabs_focus(false);
  } else {
    int to = opt_first_row();
    for (int i = 0; i < opt_row_count(); i++)
      if (g_kept_row == opt_row_label(i)) to = i;
    if (to >= 0) opt_focus_row(to);
  }
}

// An event a player makes with the keyboard, the pointer, a pad or a
// finger: none reaches the screen while a folder or file window waits for
// its answer.
bool player_input(const SDL_Event &ev) {
  switch (ev.type) {
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP:
    case SDL_EVENT_TEXT_INPUT:
    case SDL_EVENT_TEXT_EDITING:
    case SDL_EVENT_MOUSE_MOTION:
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
    case SDL_EVENT_MOUSE_WHEEL:
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
    case SDL_EVENT_FINGER_DOWN:
    case SDL_EVENT_FINGER_UP:
    case SDL_EVENT_FINGER_MOTION:
    case SDL_EVENT_FINGER_CANCELED:
      return true;
    default:
      return false;
  }
}

void send_key(int key, bool down, void *) {
  if (launcher_window_waiting()) return;
  if (key & LAUNCHER_KEY_SDL_PAD) {
    // A pad button as SDL reports it: it goes through the event loop's own
    // mapping, as a real pad's press does.
    SDL_Event e = {};
    e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    e.gbutton.which = INPUT_TEST_MARKER;
    e.gbutton.button = uint8_t(key & 0xFF);
    e.gbutton.down = down;
    SDL_PushEvent(&e);
    return;
  }
  ImGui::GetIO().AddKeyEvent(ImGuiKey(key), down);
}

// --- drawing --------------------------------------------------------------

void draw_background(ImVec2 S, bool ready, bool auto_job, float s) {
  ImDrawList *dl = ImGui::GetBackgroundDrawList();
  const float W = S.x, H = S.y;
  if (g_bg && (ready || auto_job) && g_bg_w > 0 && g_bg_h > 0) {
    const float a = float(g_bg_w) / float(g_bg_h), d = W / H;
    ImVec2 uv0(0, 0), uv1(1, 1);
    if (d > a) {
      uv0.y = (1 - a / d) / 2;
      uv1.y = 1 - uv0.y;
    } else {
      uv0.x = (1 - d / a) / 2;
      uv1.x = 1 - uv0.x;
    }
    dl->AddImage(ImTextureRef(ImTextureID(g_bg)), ImVec2(0, 0), S, uv0, uv1);
  } else if (auto_job) {
    dl->AddRectFilled(ImVec2(0, 0), S, 0xff282828);
    return;
  } else {
    dl->AddRectFilledMultiColor(ImVec2(0, 0), S, 0xff282212, 0xff404628, 0xff18140c, 0xff100c08);
  }
  // The shade that keeps the menu legible over the picture.
  const float xs[6] = {0, 0.30f * W, 0.44f * W, 0.55f * W, 0.64f * W, 0.74f * W};
  const int as[6] = {0xe1, 0xd7, 0xa5, 0x5f, 0x23, 0};
  for (int i = 0; i < 5; i++) {
    const ImU32 l = IM_COL32(6, 10, 34, as[i]), r = IM_COL32(6, 10, 34, as[i + 1]);
    dl->AddRectFilledMultiColor(ImVec2(xs[i], 0), ImVec2(xs[i + 1], H), l, r, r, l);
  }
  const ImU32 z = IM_COL32(6, 10, 34, 0), c = IM_COL32(6, 10, 34, 0xeb);
  dl->AddRectFilledMultiColor(ImVec2(0.5f * W, H - 190 * s), ImVec2(W, H - 135 * s), z, z, c, z);
  dl->AddRectFilledMultiColor(ImVec2(0.5f * W, H - 135 * s), ImVec2(W, H - 40 * s), z, c, c, z);
  dl->AddRectFilledMultiColor(ImVec2(0.5f * W, H - 40 * s), ImVec2(W, H), z, c, z, z);
}

void footer(const std::string &files, bool busy, float s, ImVec2 S) {
  const float left = 90 * s;
  ImGui::PushFont(g_font_small, g_font_small->LegacySize);
  ImGui::SetCursorScreenPos(ImVec2(left, S.y - 118 * s));
  const ImVec4 warn(1, 0.72f, 0.4f, 1);
  if (!files.empty()) {
    ImGui::TextColored(warn, "!  %s", busy ? L("Setting up the game files...") : shown(files).c_str());
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    ImGui::TextDisabled("%s", busy ? L("Set up the game files to play.") : status_hint(files));
  } else {
    const float lh = ImGui::GetTextLineHeight();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList *dl = ImGui::GetWindowDrawList();
    const ImVec2 pts[3] = {ImVec2(p.x + 0.1f * lh, p.y + 0.55f * lh), ImVec2(p.x + 0.35f * lh, p.y + 0.8f * lh),
                           ImVec2(p.x + 0.85f * lh, p.y + 0.2f * lh)};
    dl->AddPolyline(pts, 3, 0xff8ce68c, 0, 0.12f * lh);
    ImGui::SetCursorScreenPos(ImVec2(left + 1.3f * lh, p.y));
    ImGui::TextColored(ImVec4(0.45f, 0.95f, 0.55f, 1), "%s", L("Game files ready."));
    static std::string version_label;
    static int label_of = -1;
    if (g_files_changes.load() != label_of) {
      label_of = g_files_changes.load();
      char buf[32];
      const char *l = game_release_label((g_root + "/exefs").c_str(), buf, sizeof buf);
      version_label = l ? l : "?";
    }
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    char line[160];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(line, sizeof line, L("Nintendo Switch  ·  v%s"), version_label.c_str());
#pragma GCC diagnostic pop
    ImGui::TextColored(ImVec4(0.66f, 0.76f, 0.98f, 1), "%s", line);
  }
  ImGui::PopFont();
}

bool back_pressed(void) {
  return ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) || ImGui::IsKeyPressed(ImGuiKey_Escape, false);
}

// The first-run questions PLAY may raise; true when PLAY goes ahead. Back
// closes a question unanswered and the light goes back to PLAY.
bool first_run_popups(ImVec2 S, float s) {
  bool play = false;
  menu_style_begin(S.y / 1080);
  plastic_widgets(true);
  const ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_AlwaysAutoResize;
  const float w = std::min(0.8f * S.x, 760 * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(36 * s, 28 * s));
  ImGui::SetNextWindowPos(ImVec2(S.x / 2, S.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(w, 0));
  if (ImGui::BeginPopupModal("##aspect", nullptr, f)) {
    ImGui::PushFont(g_font_menu, g_font_menu->LegacySize);
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(0xff8ed7ec), "%s", L("How would you like to play?"));
    ImGui::PopFont();
    ImGui::Spacing();
    ImGui::PushFont(g_font_small, g_font_small->LegacySize);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(0xff91b6c9));
    ImGui::TextWrapped("%s", L("You can change this any time in Settings."));
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 14 * s));
    const float bw = 300 * s, bh = 44 * s, gap = 20 * s;
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - (2 * bw + gap)) / 2);
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    int pick = -1;
    if (ImGui::Button(L("Original 16:9"), ImVec2(bw, bh))) pick = 1;
    ImGui::SameLine(0, gap);
    if (ImGui::Button(L("Unlocked, fill the screen"), ImVec2(bw, bh))) pick = 0;
    ImGui::PopFont();
    if (pick < 0 && !ImGui::IsWindowAppearing() && back_pressed()) {
      // Back leaves the question unanswered; PLAY asks it again.
      ImGui::CloseCurrentPopup();
      g_refocus = 3;
    }
    if (pick >= 0) {
      g_settings.aspect = pick;
      g_settings.aspect_asked = 1;
      settings_save();
      ImGui::CloseCurrentPopup();
      if (g_settings.menu_tip_seen == 0) g_tip_test = true;  // the tip opens next
      else play = true;
    }
    ImGui::EndPopup();
  }
  ImGui::SetNextWindowPos(ImVec2(S.x / 2, S.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(w, 0));
  if (ImGui::BeginPopupModal("##menutip", nullptr, f)) {
    ImGui::PushFont(g_font_small, g_font_small->LegacySize);
    ImGui::TextWrapped("%s", L("CORV Zazere has its own menu for settings and more."));
    ImGui::Spacing();
    static const char *const home[3] = {"Home button", "Xbox button", "PlayStation button"};
    static const char *const chord[3] = {"Minus + Plus", "View + Menu", "Create + Options"};
    int family = bind_label_family();
    if (family < 0 || family > 2) family = 0;
    char line[400];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(line, sizeof line,
             L("Open it in game with F1 or Esc, or press the %s or %s together on a controller."),
             L(home[family]), L(chord[family]));
#pragma GCC diagnostic pop
    ImGui::TextWrapped("%s", line);
    ImGui::Dummy(ImVec2(0, 10 * s));
    menu_bar_picture(ImGui::GetContentRegionAvail().x, s);
    ImGui::Dummy(ImVec2(0, 14 * s));
    ImGui::SetCursorPosX((ImGui::GetWindowWidth() - 180 * s) / 2);
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    const bool ok = ImGui::Button(L("OK"), ImVec2(180 * s, 44 * s));
    ImGui::PopFont();
    if (ok || (!ImGui::IsWindowAppearing() &&
               (ImGui::IsKeyPressed(ImGuiKey_Enter, false) || ImGui::IsKeyPressed(ImGuiKey_GamepadFaceDown, false)))) {
      g_settings.menu_tip_seen = 1;
      settings_save();
      play = true;
      ImGui::CloseCurrentPopup();
    } else if (!ImGui::IsWindowAppearing() && back_pressed()) {
      ImGui::CloseCurrentPopup();
      g_refocus = 3;
    }
    ImGui::EndPopup();
  }
  ImGui::PopStyleVar();
  plastic_widgets(false);
  menu_style_end();
  return play;
}

void open_first_run(void) {
  if (g_settings.aspect_asked != 1) ImGui::OpenPopup("##aspect");
  else ImGui::OpenPopup("##menutip");
}

// The badge of a newer release under the version label, right-aligned to
// `right`: "Update available!" and a link that opens the release's page.
void update_badge(ImDrawList *dl, float right, float y, float s) {
  std::string tag;
  {
    std::lock_guard<std::mutex> hold(g_update_lock);
    tag = g_update_tag;
  }
  if (tag.empty()) return;
  ImGui::PushFont(g_font_small, g_font_small->LegacySize);
  const std::string a = std::string(L("Update available!")) + "  ";
  char b[96];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(b, sizeof b, L("DOWNLOAD %s"), tag_label(tag, false).c_str());
#pragma GCC diagnostic pop
  std::string link = b;
  link += ImGui::GetFont()->IsGlyphInFont(0x2192) ? " \u2192" : " \u25B8";
  const ImVec2 as = ImGui::CalcTextSize(a.c_str()), ls = ImGui::CalcTextSize(link.c_str());
  const ImVec2 lp(right - ls.x, y), ap(lp.x - as.x, y);
  const float offs[3] = {2.5f, 1.5f, 0.8f};
  for (float o : offs) dl->AddText(ImVec2(ap.x + o * s, ap.y + o * s), 0x961e0804, a.c_str());
  dl->AddText(ap, 0xfffad6c8, a.c_str());
  ImGui::SetCursorScreenPos(lp);
  const bool click = ImGui::InvisibleButton("update", ls);
  const bool hot = ImGui::IsItemHovered();
  text_fx(dl, ImGui::GetFont(), ImGui::GetFontSize(), lp, hot ? 0xff96eeff : 0xff40d6ff, hot ? 0xff6ec4ff : 0xff32a0ff,
          link.c_str(), 1.5f * s);
  text_fx(dl, ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(lp.x + 0.7f * s, lp.y), hot ? 0xff96eeff : 0xff40d6ff,
          hot ? 0xff6ec4ff : 0xff32a0ff, link.c_str(), 0);
  if (hot) {
    dl->AddLine(ImVec2(lp.x, lp.y + ls.y), ImVec2(lp.x + ls.x, lp.y + ls.y), 0xff96eeff, 1.5f * s);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (click) {
    const std::string url = launcher_release_url(tag);
    fprintf(stderr, "[launcher] opening %s\n", url.c_str());
    SDL_OpenURL(url.c_str());
  }
  ImGui::PopFont();
}

// Screen 0. Returns the next screen; raises *play.
int main_menu(const std::string &files, bool busy, ImVec2 S, float s, bool *play) {
  const float left = 90 * s;
  ImDrawList *dl = ImGui::GetWindowDrawList();
  // A font tried through CORVHOST_LAUNCHER_FONT names itself in the corner.
  // The name is that of the file actually loaded: a path that could not be
  // loaded shows the font used in its place, not the one asked for.
  if (const char *asked = getenv("CORVHOST_LAUNCHER_FONT"); asked && *asked) {
    const std::string used = launcher_font_file();
    const std::string &path = used.empty() ? std::string(asked) : used;
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const ImVec2 at = ImGui::GetWindowPos();
    dl->AddText(ImVec2(at.x + 20 * s, at.y + 16 * s), 0xffffffff, name.c_str());
  }
  ImGui::SetCursorScreenPos(ImVec2(left, 120 * s));
  ImGui::PushFont(g_font_title, g_font_title->LegacySize);
  const char *title = "CORV Vodivurozo";
  const ImVec2 ts = ImGui::CalcTextSize(title);
  text_fx(dl, ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(left, 120 * s), 0xff78e8ff, 0xff308aff, title, 3 * s);
  ImGui::Dummy(ts);
  ImGui::PopFont();

  int next = SCREEN_MAIN;
  const bool ready = files.empty();
  ImGui::PushFont(g_font_menu, g_font_menu->LegacySize);
  const float h = ImGui::CalcTextSize("A").y, sp = ImGui::GetStyle().ItemSpacing.y;
  ImGui::PopFont();
  g_menu_gap = -0.18f;
  ImGui::SetCursorScreenPos(ImVec2(left, 285 * s + 3 * (1.35f * h + 6 + 2 * sp) - 4 * (0.82f * h + 6 + sp)));
  // The first entry that can be pressed takes the focus: once per process,
  // after a first-run question was left unanswered, and whenever the menu
  // found itself without a living focus (keep_focus).
  if (!g_focused_once || g_refocus == 3) {
    g_focused_once = true;
    if (g_refocus == 3) g_refocus = 0;
    if (ready) {
      ImGui::SetKeyboardFocusHere();
      // Enter and the pad's A press the focused entry only while the cursor shows.
      ImGui::SetNavCursorVisible(true);
    } else if (g_refocus == 0) {
      g_refocus = 1;  // PLAY can't be pressed yet: SETTINGS
    }
  }
  const ImVec2 play_pos = ImGui::GetCursorScreenPos();
  if (menu_item(L("PLAY"), ready)) {
    if (g_settings.aspect_asked != 1 || g_settings.menu_tip_seen == 0) open_first_run();
    else *play = true;
  }
  if (ready) {
    ImGui::PushFont(g_font_menu, g_font_menu->LegacySize);
    const ImVec2 ws = ImGui::CalcTextSize(L("PLAY"));
    ImGui::PopFont();
    const float t = float(ImGui::GetTime());
    const float u = fmodf(t, 3.6f), v = fmodf(t + 0.45f, 3.6f);
    const float p1 = u < 0.9f ? sinf(3.14159265f * u / 0.9f) : 0;
    const float p2 = v < 0.7f ? 0.8f * sinf(3.14159265f * v / 0.7f) : 0;
    sparkle(dl, ImVec2(play_pos.x + ws.x + 0.05f * ws.y, play_pos.y + 0.22f * ws.y), 0.2f * ws.y, p1, 0.6f * t);
    sparkle(dl, ImVec2(play_pos.x + ws.x - 0.32f * ws.y, play_pos.y + 0.08f * ws.y), 0.11f * ws.y, p2, -0.8f * t);
  }
  if (g_tip_test) {
    g_tip_test = false;
    open_first_run();
  }
  ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
  if (g_refocus == 1) {
    ImGui::SetKeyboardFocusHere();
    ImGui::SetNavCursorVisible(true);
    g_refocus = 0;
  }
  if (menu_item(L("SETTINGS"), true)) {
    menu_tabs_focus(!g_opened);
    g_opened = true;
    next = SCREEN_SETTINGS;
  }
  if (!ready || busy) {
    ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
    if (g_refocus == 2) {
      ImGui::SetKeyboardFocusHere();
      ImGui::SetNavCursorVisible(true);
      g_refocus = 0;
    }
    if (menu_item(L("SET UP GAME FILES"), !busy)) next = SCREEN_SETUP;
  }
  ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
  if (menu_item(L("QUIT"), true)) launcher_exit("QUIT");
  g_menu_gap = 0.35f;
  if (first_run_popups(S, s)) *play = true;
  if (next == SCREEN_MAIN) footer(files, busy, s, S);
  // The cloud-sync warning, top right, until the player keeps the folder.
  if (g_onedrive.load() == 1 && !g_settings.onedrive_kept) {
    const float w = std::min(0.42f * S.x, 560 * s);
    ImGui::SetCursorScreenPos(ImVec2(S.x - w - 60 * s, 60 * s));
    ImGui::PushFont(g_font_small, g_font_small->LegacySize);
    onedrive_answer(onedrive_notice(s, w, ready));
    ImGui::PopFont();
  }
  // The runtime's version, bottom right, with its shadow.
  ImGui::PushFont(g_font_small, g_font_small->LegacySize * 1.4f);
  const std::string ver = tag_label(corvhost_version(), true);
  const ImVec2 vs = ImGui::CalcTextSize(ver.c_str());
  const ImVec2 vp(S.x - 60 * s - vs.x, S.y - 134 * s);
  const float offs[3] = {2.5f, 1.5f, 0.8f};
  for (float o : offs) dl->AddText(ImVec2(vp.x + o * s, vp.y + o * s), 0x961e0804, ver.c_str());
  dl->AddText(vp, 0xffffffff, ver.c_str());
  ImGui::PopFont();
  update_badge(dl, S.x - 60 * s, vp.y + vs.y + 2 * s, s);
  return next;
}

void panel_frame(ImVec2 S, float k, const char *id) {
  ImDrawList *dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(0, 0), S, IM_COL32(0, 0, 0, int(0.45f * 255)));
  const float w = std::min(0.9f * S.x, 1500 * k), h = S.y - 36 * k;
  const ImVec2 p0((S.x - w) / 2, (S.y - h) / 2), p1(p0.x + w, p0.y + h);
  plastic_panel(dl, p0, p1, k);
  ImGui::SetCursorScreenPos(p0);
  // The content (the title, the corner buttons, both panes and their wells)
  // stays inside the panel's rim, with air around it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, plastic_panel_padding_at(ImVec2(w, h), k));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 14 * k);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  ImGui::BeginChild(id, ImVec2(w, h), ImGuiChildFlags_AlwaysUseWindowPadding | ImGuiChildFlags_NavFlattened);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

int settings_panel(ImVec2 S) {
  const float k = S.y / 1080;
  if (preview_active()) {
    // The option is tried over the live picture: the bar replaces the panel.
    preview_safe_area(0, 0, 0, 0);
    menu_preview_frame(k, g_font_small, g_font_menu);
    return SCREEN_SETTINGS;
  }
  panel_frame(S, k, "##settings");
  plastic_widgets(true);
  ImGui::PushFont(g_font_menu, g_font_menu->LegacySize);
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(0xff8ed7ec), "%s", L("Settings"));
  ImGui::PopFont();
  const ImVec2 after_title = ImGui::GetCursorPos();
  bool close = plastic_close_corner(44 * k, k);
  if (menu_reset_corner(44 * k, k, g_font_small, g_font_menu)) settings_save();
  ImGui::SetCursorPos(after_title);
  ImGui::PushFont(g_font_small, g_font_small->LegacySize);
  menu_tabs_draw(k, g_font_small, g_font_menu, false, prelaunch_tab, -1000);
  ImGui::PopFont();
  // Back is the Controls page's while it captures a binding or used the
  // press itself, and the text field's while one is typed into.
  if (!ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) && !ui_text_busy() && !g_typed_before &&
      !bind_capture_active(nullptr, nullptr, nullptr) && !controls_ui_took_back() &&
      ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) && back_pressed())
    close = true;
  plastic_widgets(false);
  ImGui::EndChild();
  if (close) {
    bind_capture_cancel();
    settings_save();
    g_refocus = 1;
    return SCREEN_MAIN;
  }
  return SCREEN_SETTINGS;
}

// The build-cache facts, read again only after a change.
void refresh_cache_facts(void) {
  if (!g_build_cache_changed.exchange(false)) return;
  g_resumable = build_cache_resumable(g_root.c_str());
  g_has_build_cache = build_cache_present(g_root.c_str());
}

// The setup panel's build-cache section, while no job runs.
void cache_rows(void) {
  refresh_cache_facts();
  if (!g_has_build_cache) return;
  opt_section(L("Build cache"));
  if (!opt_action(L("Clear build cache"), "", L("Deletes the built game code. It gets rebuilt the next time you set up."),
                  true, false))
    return;
  g_build_cache_changed = true;
  char err[512] = {};
  if (build_cache_clear(g_root.c_str(), err, sizeof err)) launcher_publish("Build cache cleared.", false, "");
  else launcher_publish("Couldn't clear the build cache.", true, err);
}

// The green check beside a chosen folder's "Selected".
void chosen_mark(void) {
  float x = 0, y = 0;
  opt_last_value_pos(&x, &y);
  if (x <= 0) return;
  const float fs = ImGui::GetFontSize(), m = 0.62f * fs;
  const ImVec2 pts[3] = {ImVec2(x - 0.35f * fs - m, y), ImVec2(x - 0.35f * fs - m + 0.35f * m, y + 0.35f * m),
                         ImVec2(x - 0.35f * fs, y - 0.4f * m)};
  ImGui::GetWindowDrawList()->AddPolyline(pts, 3, 0xff78dc78, 0, 0.11f * fs);
}

// A small file browser showing which folder to choose: the one holding
// exefs (with the modules) and romfs.
void draw_folder_example(void) {
  const float fs = ImGui::GetFontSize();
  ImGui::Dummy(ImVec2(0, 0.5f * fs));
  const float w = std::min(ImGui::GetContentRegionAvail().x, 15 * fs);
  const float bar = 1.45f * fs, row = 1.12f * fs, pad = 0.35f * fs;
  const float h = bar + 9 * row + 2 * pad;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const float r = 0.3f * fs;
  dl->AddRectFilled(p, ImVec2(p.x + w, p.y + h), 0xff2a2320, r);
  dl->AddRectFilled(p, ImVec2(p.x + w, p.y + bar), 0xff3c332e, r, ImDrawFlags_RoundCornersTop);
  const ImU32 knobs[3] = {0xff5f5fff, 0xff4fc8ff, 0xff5fd25f};
  for (int i = 0; i < 3; i++) dl->AddCircleFilled(ImVec2(p.x + (0.7f + 0.75f * i) * fs, p.y + bar / 2), 0.22f * fs, knobs[i]);
  const char *title = L("Documents");
  const ImVec2 ts = ImGui::CalcTextSize(title);
  dl->AddText(ImVec2(p.x + (w - ts.x) / 2, p.y + (bar - ts.y) / 2), 0xffd8d8d8, title);
  static const struct {
    const char *name;
    int depth, kind;  // kind: 0 open folder, 1 closed folder, 2 file
  } rows[9] = {{"Game files", 0, 0}, {"exefs", 1, 0}, {"main", 2, 2},    {"main.npdm", 2, 2}, {"rtld", 2, 2},
               {"sdk", 2, 2},        {"subsdk0", 2, 2}, {"subsdk1", 2, 2}, {"romfs", 1, 1}};
  for (int i = 0; i < 9; i++) {
    const float y = p.y + bar + pad + i * row, x = p.x + pad + rows[i].depth * 1.2f * fs;
    if (i == 0) dl->AddRectFilled(ImVec2(p.x + 0.15f * fs, y), ImVec2(p.x + w - 0.15f * fs, y + row), 0xff8a5a2a, 0.2f * fs);
    const float ih = 0.62f * fs, iy = y + (row - ih) / 2;
    if (rows[i].kind == 2) {
      dl->AddRectFilled(ImVec2(x, iy), ImVec2(x + 0.5f * fs, iy + ih), 0xffe0e0e0, 0.08f * fs);
    } else {
      const ImU32 c = rows[i].kind == 0 ? 0xff5ac8f0 : 0xff4aa8d0;
      dl->AddRectFilled(ImVec2(x, iy), ImVec2(x + 0.35f * fs, iy + 0.2f * fs), c, 0.06f * fs);
      dl->AddRectFilled(ImVec2(x, iy + 0.12f * fs), ImVec2(x + 0.8f * fs, iy + ih), c, 0.08f * fs);
    }
    const char *name = i == 0 ? L(rows[i].name) : rows[i].name;
    const ImVec2 ns = ImGui::CalcTextSize(name);
    dl->AddText(ImVec2(x + 1.05f * fs, y + (row - ns.y) / 2), i == 0 ? 0xffffffff : 0xffc8c8c8, name);
    if (i == 0) {
      // The arrow points at the folder to choose.
      const char *choose = L("Choose this one");
      const ImVec2 cs = ImGui::CalcTextSize(choose);
      const float ax = x + 1.05f * fs + ns.x + 0.5f * fs, ay = y + row / 2;
      if (ax + 1.2f * fs + cs.x < p.x + w) {
        dl->AddTriangleFilled(ImVec2(ax, ay), ImVec2(ax + 0.5f * fs, ay - 0.3f * fs), ImVec2(ax + 0.5f * fs, ay + 0.3f * fs),
                              0xff40d0ff);
        dl->AddLine(ImVec2(ax + 0.5f * fs, ay), ImVec2(ax + 1.0f * fs, ay), 0xff40d0ff, 0.12f * fs);
        dl->AddText(ImVec2(ax + 1.2f * fs, ay - cs.y / 2), 0xff40d0ff, choose);
      }
    }
  }
  ImGui::Dummy(ImVec2(w, h));
}

int setup_panel(ImVec2 S, int screen, std::string &files, bool busy) {
  const float k = S.y / 1080;
  const launcher_job j = launcher_job_copy();
  if (busy && g_auto_update.load()) {
    draw_busy_overlay(S, j.title, false, false);
    return screen;
  }
  panel_frame(S, k, "##setup");
  menu_style_begin(k);
  plastic_widgets(true);
  ImGui::PushFont(g_font_menu, g_font_menu->LegacySize);
  ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(0xff8ed7ec), "%s", screen == SCREEN_IOS ? L("Zazere for iOS") : L("System"));
  ImGui::PopFont();
  bool close = !busy && plastic_close_corner(44 * k, k);
  ImGui::Spacing();
  ImGui::PushFont(g_font_small, g_font_small->LegacySize);
  const bool ready_idle = files.empty() && !busy;
  // The focused row owns Up and Down: the rows move the focus themselves,
  // from what the previous frame drew.
  auto key = [](std::initializer_list<ImGuiKey> keys) {
    for (ImGuiKey k : keys)
      if (ImGui::IsKeyPressed(k, true)) return true;
    return false;
  };
  const bool down = key({ImGuiKey_GamepadDpadDown, ImGuiKey_GamepadLStickDown, ImGuiKey_DownArrow});
  const bool up = key({ImGuiKey_GamepadDpadUp, ImGuiKey_GamepadLStickUp, ImGuiKey_UpArrow});
  if (!ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) && (down || up) && opt_nav_step(down ? 1 : -1))
    ImGui::NavMoveRequestCancel();
  opt_frame_reset();
  // A folder the last setup failed on shows only that failure, not also
  // "Selected" with its check above it.
  const bool chosen = !j.src.empty() && !(j.failed && j.src == g_failed_src);
  const std::string value = chosen ? L("Selected") : L("Choose...");
  std::string folder_desc = L("Pick the folder with your extracted exefs and romfs from Pompom and the Vellmark for Switch. "
                              "Vellmark Zazere doesn't include the game.");
  if (!j.src.empty()) folder_desc += std::string("\n\n") + L("Chosen:") + " " + j.src;
  // The last job's outcome is told once, in the status area under the rows,
  // not again in this description.
  const char *setup_desc = L("Copies the files CORV Zazere needs and compiles the game from them. You only do this "
                             "once, and it takes a while.");
  const int frame = ImGui::GetFrameCount();
  if (g_seen_frame != frame - 1) g_focus_first = 4;
  g_seen_frame = frame;
  auto focus_row = [] {
    if (g_focus_first > 0) {
      g_focus_first--;
      ImGui::SetItemDefaultFocus();
      ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());
      ImGui::SetNavCursorVisible(true);
    }
  };
  // The last job's texts under the rows: failures in the error colour with their hint.
  auto status_area = [&] {
    if (!j.title.empty()) {
      ImGui::Dummy(ImVec2(0, 14 * k));
      const ImU32 col = j.failed ? 0xff8ca4f2 : busy ? 0xff8ed7ec : 0xff89c5e5;
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(col));
      ImGui::TextWrapped("%s", shown(j.title).c_str());
      ImGui::PopStyleColor();
      if (j.failed && !j.hint.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(0xffdcf3ff));
        ImGui::TextWrapped("%s", shown(j.hint).c_str());
        ImGui::PopStyleColor();
      }
    } else if (screen == SCREEN_IOS && !busy && !files.empty() && files != "No game files yet") {
      // The iOS panel has no status line of its own under the menu, so it
      // says here what is wrong with the game files.
      ImGui::Dummy(ImVec2(0, 14 * k));
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(0xff8ca4f2));
      ImGui::TextWrapped("%s", shown(files).c_str());
      ImGui::PopStyleColor();
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(0xffdcf3ff));
      ImGui::TextWrapped("%s", status_hint(files));
      ImGui::PopStyleColor();
    }
  };
  // The cloud-sync warning under the rows, while the files aren't ready or a job runs.
  auto cloud_warning = [&] {
    if (g_onedrive.load() != 1 || ready_idle || g_settings.onedrive_kept) return;
    ImGui::Dummy(ImVec2(0, 14 * k));
    onedrive_answer(onedrive_notice(1.5f * k, ImGui::GetContentRegionAvail().x, false));
  };
  opt_begin(screen == SCREEN_IOS ? "##ios" : "##files", k);
  if (ready_idle) {
    opt_section(L("Game files"));
    if (g_files_gb < 0) g_files_gb = double(rt_game_files_size(g_root.c_str())) / 1e9;
    char gb[32];
    snprintf(gb, sizeof gb, "%.1f GB", g_files_gb);
    if (!g_confirm_delete) {
      if (opt_action(L("Delete game files"), gb,
                     L("Frees up the space CORV Zazere's copy of the game files uses. Your saves, seeds and settings stay."),
                     true, false)) {
        g_confirm_delete = true;
        fprintf(stderr, "[launcher] delete confirmation: open\n");
        // The confirmation takes the focus on Cancel: one more Enter or A
        // keeps the files, deleting them takes a deliberate move down first.
        g_focus_first = 4;
      }
      focus_row();
    } else {
      // Cancel first, where every confirmation has its safe answer.
      opt_confirm_begin(0, "[launcher] ");
      const bool keep = opt_action(L("Cancel"), "", L("Keeps the game files."), true, false);
      focus_row();
      opt_warn_next();
      opt_loses_next();
      const bool yes = opt_action(L("Yes, delete them"), gb, L("Deletes the extracted game files now."), true, false);
      opt_confirm_end();
      if (yes) {
        stop_background_prep();
        rt_remove_result why;
        const bool ok = rt_remove_game_files(g_root.c_str(), &why);
        fprintf(stderr, "[launcher] delete game files: %s\n", ok ? "ok" : "refused");
        g_romfs_count = -1;
        g_build_cache_changed = true;
        g_files_changes++;
        files = check_game_files();
        if (ok) launcher_publish("Game files deleted.", false, "");
        else launcher_publish(delete_refused_text(why).c_str(), true, "");
        if (!files.empty()) g_bg = 0;
        g_confirm_delete = false;
        g_files_gb = -1;
      } else if (keep) {
        g_confirm_delete = false;
        fprintf(stderr, "[launcher] delete confirmation: kept\n");
        g_focus_first = 4;  // back on Delete game files
      }
    }
    if (screen == SCREEN_SETUP) storage_rows(busy);
    if (screen == SCREEN_SETUP) cache_rows();
    status_area();
    cloud_warning();
    if (j.title.empty() && check_copied_files().empty() && romfs_damaged()) {
      ImGui::Dummy(ImVec2(0, 14 * k));
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0.72f, 0.4f, 1));
      ImGui::TextWrapped("%s", L("Game files damaged or changed"));
      ImGui::PopStyleColor();
      ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.86f, 0.85f, 0.8f, 1));
      ImGui::TextWrapped("%s", L("Copy your game files again, then choose that folder and set them up again."));
      ImGui::PopStyleColor();
    }
    opt_end();
  } else {
    g_files_gb = -1;
    opt_section(L("Your copy of the game"));
    if (busy) opt_disable_next();
    if (opt_action(L("Game files folder"), value.c_str(), folder_desc.c_str(), true, false)) {
      g_failed_src.clear();
      launcher_window_open(LAUNCHER_GAME_FOLDER);
    }
    if (chosen) chosen_mark();
    focus_row();
    // Without a folder window (no zenity, no desktop portal) the folder is
    // typed or pasted in the row under it instead, so no player is stuck
    // here; the arrows and the pad reach it as any row.
    if (g_folder_typing && !busy) {
      static char typed[1024];
      static bool typing_was = false;
      // In capitals as every row's label (a text row draws its label as given).
      const std::string upper = i18n_upper(L("Folder path"));
      const char *path_row = upper.c_str();
      const bool entered = opt_text(path_row, typed, sizeof typed, "Type or paste...",
                                    "Type or paste the path of the folder with your extracted exefs and romfs, then "
                                    "press Enter.");
      const bool typing = opt_text_editing(path_row) && ui_text_busy();
      if (typing && !typing_was) fprintf(stderr, "[launcher] game files folder: typing its path\n");
      typing_was = typing;
      if (entered) {
        g_failed_src.clear();
        // "~" is the player's home folder, as a shell reads it: a pad's
        // keyboard types it far quicker than the whole path.
        std::string path = typed;
        const char *home = getenv("HOME");
        if (home && *home && (path == "~" || path.rfind("~/", 0) == 0)) path = home + path.substr(1);
        if (typed_folder(path.c_str())) g_focus_setup_row = true;
      }
    }
    opt_section(L("Set up"));
    const char *setup_label = L("Set up game files");
    if (busy) {
      opt_disable_next();
    } else if (j.src.empty()) {
      if (!check_copied_files().empty()) opt_disable_next();
      refresh_cache_facts();
      if (g_resumable) setup_label = L("Resume setup");
    }
    const bool setup_pressed = opt_action(setup_label, busy ? L("Working...") : "", setup_desc, true, false);
    if (g_focus_setup_row) {
      // A folder was just chosen: the next step is lit, whatever chose it.
      g_focus_setup_row = false;
      opt_focus_item();
    }
    if (setup_pressed) {
      {
        std::lock_guard<std::mutex> hold(g_lock);
        g_busy = true;
      }
      g_was_busy = true;
      std::thread(extract_thread, nullptr).detach();
    }
    if (screen == SCREEN_SETUP) storage_rows(busy);
    if (screen == SCREEN_SETUP && !busy) cache_rows();
    status_area();
    cloud_warning();
    // The picture of which folder to choose belongs to the game files'
    // rows: beside the data folder's row it would point at the game folder
    // as the place to keep everything.
    const int lit_row = opt_focused_row();
    const bool data_row = lit_row >= 0 && strcmp(opt_row_label(lit_row), "Data folder") == 0;
    opt_split();
    opt_desc_text();
    if (!data_row) {
      draw_folder_example();
      ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(0xff91b6c9));
      ImGui::TextWrapped("%s", L("Choose the folder that has the game's exefs and romfs folders in it."));
      ImGui::PopStyleColor();
    }
    opt_split_end();
  }
  ImGui::PopFont();
  // Back belongs to an open popup (the data-folder dialog, the notice) and
  // to a text field being typed into: only otherwise does it leave.
  const bool back = back_pressed() && g_df == 0 && !ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId) &&
                    !ui_text_busy() && !g_typed_before;
  if (g_confirm_delete && back) {
    g_confirm_delete = false;
  } else if (!busy && back) {
    close = true;
  }
  plastic_widgets(false);
  menu_style_end();
  ImGui::EndChild();
  if (busy || test_busy()) draw_busy_overlay(S, j.title, test_busy(), false);
  if (close && !busy) {
    settings_save();
    g_confirm_delete = false;
    g_refocus = screen == SCREEN_IOS ? 1 : 2;
    return SCREEN_MAIN;
  }
  return screen;
}

void leave(void) {
  settings_save();
  vk_imgui_backend_shutdown();
  ImGui_ImplSDL3_Shutdown();
}

}  // namespace

int launcher_key_of(const char *name, int len) {
  static const struct {
    const char *name;
    ImGuiKey key;
  } map[] = {{"left", ImGuiKey_LeftArrow},       {"right", ImGuiKey_RightArrow},     {"up", ImGuiKey_UpArrow},
             {"down", ImGuiKey_DownArrow},       {"enter", ImGuiKey_Enter},          {"esc", ImGuiKey_Escape},
             {"pl", ImGuiKey_GamepadDpadLeft},   {"pr", ImGuiKey_GamepadDpadRight},  {"pu", ImGuiKey_GamepadDpadUp},
             {"pd", ImGuiKey_GamepadDpadDown},   {"pa", ImGuiKey_GamepadFaceDown},   {"pb", ImGuiKey_GamepadFaceRight},
             {"south", ImGuiKey(int(LAUNCHER_KEY_SDL_PAD) | int(SDL_GAMEPAD_BUTTON_SOUTH))},
             {"east", ImGuiKey(int(LAUNCHER_KEY_SDL_PAD) | int(SDL_GAMEPAD_BUTTON_EAST))}};
  for (const auto &m : map)
    if (int(strlen(m.name)) == len && strncmp(m.name, name, size_t(len)) == 0) return int(m.key);
  return 0;
}

void launcher_key_script(const char *script, int frame, void (*send)(int, bool, void *), void *ctx) {
  const char *p = script;
  while (*p) {
    const char *end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    const int at = atoi(p);
    const char *colon = static_cast<const char *>(memchr(p, ':', size_t(end - p)));
    float tx = 0, ty = 0;
    if (colon && strncmp(colon + 1, "tap@", 4) == 0 && sscanf(colon + 5, "%f/%f", &tx, &ty) == 2) {
      // A finger on a touch screen, at fractions of the window: down on the
      // frame, up two frames later, as SDL reports one.
      if (frame == at || frame == at + 2) {
        SDL_Event e = {};
        e.type = frame == at ? SDL_EVENT_FINGER_DOWN : SDL_EVENT_FINGER_UP;
        e.tfinger.timestamp = SDL_GetTicksNS();
        e.tfinger.touchID = INPUT_TEST_MARKER;
        e.tfinger.fingerID = 1;
        e.tfinger.x = tx;
        e.tfinger.y = ty;
        e.tfinger.pressure = frame == at ? 1.0f : 0.0f;
        SDL_PushEvent(&e);
      }
    } else if (colon) {
      // "name" is pressed for two frames, "name*n" held for n frames.
      const char *star = static_cast<const char *>(memchr(colon, '*', size_t(end - colon)));
      const int held = star ? std::max(atoi(star + 1), 1) : 2;
      const int key = launcher_key_of(colon + 1, int((star ? star : end) - colon - 1));
      if (key && frame == at) send(key, true, ctx);
      if (key && frame == at + held) send(key, false, ctx);
    }
    p = *end ? end + 1 : end;
  }
}

void launcher_run(const char *game_folder) {
  g_root = game_folder;
  g_start_screen = 1;
  update_check_start();
  // The first-run answers and the rest of the settings are read before the
  // game boots, so the start screen already sees them.
  settings_load();
  ui_window_init();
  g_launcher_win = ui_window();

  IMGUI_CHECKVERSION();
  ImGuiContext *before = ImGui::GetCurrentContext();
  ImGuiContext *ctx = ImGui::CreateContext();
  ImGui::SetCurrentContext(ctx);
  ImGuiIO &io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  io.IniFilename = nullptr;
  launcher_load_fonts();
  ImGuiStyle &st = ImGui::GetStyle();
  st.WindowRounding = 10;
  st.FrameRounding = 10;
  st.Colors[ImGuiCol_Header] = ImVec4(0, 0, 0, 0);
  st.Colors[ImGuiCol_HeaderHovered] = ImVec4(1, 1, 1, 0.08f);
  st.Colors[ImGuiCol_HeaderActive] = ImVec4(1, 1, 1, 0.14f);
  st.Colors[ImGuiCol_NavCursor] = ImVec4(0.95f, 0.78f, 0.35f, 1);
  ImGui_ImplSDL3_InitForVulkan(g_launcher_win);
  vk_imgui_backend_init();
  ImGui_ImplSDL3_SetGamepadMode(ImGui_ImplSDL3_GamepadMode_Manual, nullptr, 0);
  int npads = 0;
  if (SDL_JoystickID *pads = SDL_GetGamepads(&npads)) {
    for (int i = 0; i < npads; i++) SDL_OpenGamepad(pads[i]);
    SDL_free(pads);
  }
  if (npads > 0) io.BackendFlags |= ImGuiBackendFlags_HasGamepad;

  // An image from an older setup is no longer read once the RomFS folder is
  // in place.
  if (check_copied_files().empty() && access((g_root + "/romfs.bin").c_str(), F_OK) == 0 &&
      rt_remove_game_file(g_root.c_str(), "romfs.bin"))
    fprintf(stderr, "[launcher] removed the old game data image (romfs.bin)\n");
  std::string files = check_game_files();
  if (check_copied_files().empty()) load_background(nullptr);
  int screen = files.empty() ? SCREEN_MAIN : SCREEN_SETUP;
  fprintf(stderr, "[launcher] start screen: game files %s\n", files.empty() ? "ready" : files.c_str());

  // Screenshot switch: a frame count, optionally ':' and a state.
  shot_switch shot;
  const char *shot_env = getenv("CORVHOST_LAUNCHER_SHOT");
  if (shot_env) {
    shot.frame = atol(shot_env);
    if (shot.frame > 0)
      if (const char *colon = strchr(shot_env, ':')) apply_shot_state(colon + 1, &screen);
  }
  const bool held_back = (shot_env && (strstr(shot_env, ":preparing") || strstr(shot_env, ":skipask") ||
                                       strstr(shot_env, ":compiling"))) ||
                         getenv("CORVHOST_LAUNCHER_PREPARE");
  const char *autoplay = getenv("CORVHOST_LAUNCHER_AUTOPLAY");
  bool play = autoplay && files.empty() && (g_runs == 0 || strcmp(autoplay, "once") != 0);
  const bool prepare = getenv("CORVHOST_LAUNCHER_PREPARE") != nullptr;
  if (prepare && files.empty() && g_runs == 0) {
    start_job(nullptr);
    std::thread([] {
      prepare_shaders(false);
      launcher_publish("Game files ready.", false, "");
      std::lock_guard<std::mutex> hold(g_lock);
      g_busy = false;
    }).detach();
    screen = SCREEN_SETUP;
    play = false;
  }
  g_runs++;
  if (const char *src = getenv("CORVHOST_LAUNCHER_EXTRACT")) headless_setup(src);
  if (const char *src = getenv("CORVHOST_LAUNCHER_SETUP")) {
    if (start_job(src)) {
      std::thread(extract_thread, nullptr).detach();
      screen = SCREEN_SETUP;
    }
  }
  launcher_data_pick_switch();
  const bool delete_switch = getenv("CORVHOST_LAUNCHER_DELETE") != nullptr;
  if (!files.empty() && check_copied_files().empty() && gamebuild_available() && !delete_switch && !job_running()) {
    fprintf(stderr, "[launcher] game code out of date: updating it\n");
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_src.clear();
      g_busy = true;
    }
    g_was_busy = true;
    g_auto_update = true;
    std::thread(extract_thread, nullptr).detach();
    screen = SCREEN_SETUP;
  }
  if (delete_switch) delete_at_entry(&files, &screen);
  launcher_cloud_check();
  start_background_prep(files, held_back);
  // The timed switches count from here; each acts once per entry.
  const char *play_at = getenv("CORVHOST_LAUNCHER_PLAY_AT"), *skip_at = getenv("CORVHOST_LAUNCHER_SKIP_AT");
  const uint64_t play_ms = play_at ? uint64_t(std::max(0.0, atof(play_at) * 1000)) : 0;
  const uint64_t skip_ms = skip_at ? uint64_t(std::max(0.0, atof(skip_at) * 1000)) : 0;
  const uint64_t t0 = SDL_GetTicks();
  bool prep_logged = false;
  uint64_t prep_frames = 0, prep_longest = 0;
  uint64_t prev = SDL_GetTicks();

  static TouchUi touch;
  ImVec2 touch_at(0, 0);
  for (;;) {
    const uint64_t now = SDL_GetTicks();
    if (g_bg_prep) {
      prep_frames++;
      if (now - prev > prep_longest) prep_longest = now - prev;
    } else if (prep_frames && !prep_logged) {
      prep_logged = true;
      fprintf(stderr, "[launcher] background shader preparation: %llu frames meanwhile, longest %llu ms\n",
              (unsigned long long)prep_frames, (unsigned long long)prep_longest);
    }
    if (play_at && files.empty() && now - t0 >= play_ms) {
      play_at = nullptr;
      play = true;
    }
    if (skip_at && g_prep_wait && now - t0 >= skip_ms) {
      skip_at = nullptr;
      g_prep_skip = 1;
    }
    bool go = false;
    if (play) {
      play = false;
      if (g_bg_prep) {
        g_prep_wait = true;
        fprintf(stderr, "[launcher] PLAY: waiting for the shader preparation\n");
      } else {
        go = true;
      }
    }
    if (g_prep_wait && !g_bg_prep) {
      g_prep_wait = false;
      fprintf(stderr, "[launcher] shader preparation %s: playing\n", g_prep_skip ? "skipped" : "done");
      go = true;
    }
    if (go) break;
    menu_apply_window_requests(g_launcher_win);
    if (g_files_deleted.exchange(false)) {
      files = check_game_files();
      if (!files.empty()) {
        g_bg = 0;
        bind_capture_cancel();
        screen = SCREEN_SETUP;
        settings_save();
      }
    }
    prev = now;
    // A capture starting or ending releases every key ImGui holds, so the
    // press that started it does not repeat into the page.
    static bool capture_was = false;
    if (bind_capture_active(nullptr, nullptr, nullptr) != capture_was) {
      capture_was = !capture_was;
      ui_pad_release_all(io);
    }
    // While a folder or file window is open the screen waits for its
    // answer: no input reaches it, so no second window opens and nothing
    // moves under the player. Keys held across either edge are let go.
    launcher_window_tick();
    const bool window_waits = launcher_window_waiting();
    if (window_waits != g_window_was) {
      g_window_was = window_waits;
      ui_pad_release_all(io);
    }
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
      ui_window_note_key(&ev);
      if (window_waits && player_input(ev)) continue;
      if (screen == SCREEN_SETTINGS && bind_capture_event(&ev)) continue;
      if (ev.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN || ev.type == SDL_EVENT_GAMEPAD_BUTTON_UP) {
        // The same mapping as the overlay menu: which face button confirms
        // follows the pad's family and the "face buttons by label" setting.
        const bool down = ev.type == SDL_EVENT_GAMEPAD_BUTTON_DOWN;
        const int k = ui_pad_key(int(ev.gbutton.which), ev.gbutton.button, down);
        if (k != 0) io.AddKeyEvent(ImGuiKey(k), down);
        continue;
      }
      if (ev.type == SDL_EVENT_GAMEPAD_AXIS_MOTION) {
        pad_axis(io, ev.gaxis);
        continue;
      }
      // A finger drives the screen through the touch handling (tap, hover,
      // drag scroll, fling); the mouse SDL makes up from it would click a
      // second time.
      if (ev.type == SDL_EVENT_FINGER_DOWN || ev.type == SDL_EVENT_FINGER_MOTION ||
          ev.type == SDL_EVENT_FINGER_UP || ev.type == SDL_EVENT_FINGER_CANCELED) {
        int fw = 0, fh = 0;
        SDL_GetWindowSizeInPixels(g_launcher_win, &fw, &fh);
        touch.finger_event(ev, io, float(fw), float(fh), SDL_GetTicksNS());
        touch_at = ImVec2(ev.tfinger.x * float(fw), ev.tfinger.y * float(fh));
        continue;
      }
      if ((ev.type == SDL_EVENT_MOUSE_MOTION && ev.motion.which == SDL_TOUCH_MOUSEID) ||
          ((ev.type == SDL_EVENT_MOUSE_BUTTON_DOWN || ev.type == SDL_EVENT_MOUSE_BUTTON_UP) &&
           ev.button.which == SDL_TOUCH_MOUSEID))
        continue;
      if (ev.type == SDL_EVENT_GAMEPAD_ADDED) {
        SDL_OpenGamepad(ev.gdevice.which);
        io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
        continue;
      }
      ImGui_ImplSDL3_ProcessEvent(&ev);
      if (ev.type == SDL_EVENT_QUIT || ev.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) launcher_exit("window closed");
    }
    if (ui_in_background()) {
      SDL_Delay(50);
      play = false;
      continue;
    }
    bool busy;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      busy = g_busy;
    }
    if (g_was_busy && !busy) {
      const launcher_job done = launcher_job_copy();
      g_failed_src = done.failed ? done.src : std::string();
      g_build_cache_changed = true;
      files = check_game_files();
      if (files.empty()) {
        if (!g_bg) load_background(nullptr);
        screen = SCREEN_MAIN;
      }
      play = autoplay && prepare && files.empty();
      g_auto_update = false;
    }
    g_was_busy = busy;
    if (i18n_fonts_stale(io.Fonts)) {
      launcher_load_fonts();
      vk_imgui_fonts_rebuild();
    }
    pace();
    if (!vk_frame_begin(clear_col)) {
      SDL_Delay(16);
      continue;
    }
    ImGui_ImplVulkan_NewFrame();
    ImGui_ImplSDL3_NewFrame();
    if (!g_keys_read) {
      g_keys_read = true;
      if (const char *k = getenv("CORVHOST_LAUNCHER_KEYS")) g_keys = k;
    }
    if (!g_keys.empty()) {
      io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
      g_kf++;
      launcher_key_script(g_keys.c_str(), g_kf, send_key, nullptr);
      // A scripted key is held for two frames; on a slow machine two frames
      // can outlast the key-repeat delay, and a repeat would move the
      // selection once more. Scripted runs keep the UI's clock at one 60 Hz
      // step a frame, so a script means the same on any machine.
      io.DeltaTime = 1.0f / 60;
    }
    if (SDL_HasGamepad()) io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    // The platform backend reads the system pointer each frame; while a
    // finger is down or its tap is being clicked, the finger is the pointer.
    if (touch.down || touch.click > 0) io.AddMousePosEvent(touch_at.x, touch_at.y);
    const float touch_d = touch.frame_step(io, io.DeltaTime, SDL_GetTicksNS());
    ImGui::NewFrame();
    touch.scroll_apply(touch_d);
    window_answer_seen();
    if (std::string failure = launcher_open_failure_take(); !failure.empty()) g_notice = failure;
    const ImVec2 S = io.DisplaySize;
    const float s = S.y / 720;
    ImGui::GetStyle().FontScaleMain = 0.5f * s;
    const bool auto_job = busy && g_auto_update.load();
    draw_background(S, files.empty(), auto_job, s);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(S);
    ImGui::SetNextWindowScroll(ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0, 0, 0, 0));
    ImGui::Begin("##launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleColor();
    const bool waiting = g_prep_wait;
    if (waiting) ImGui::BeginDisabled();
    int next = screen;
    bool next_play = false;
    if (screen == SCREEN_MAIN) next = main_menu(files, busy, S, s, &next_play);
    else if (screen == SCREEN_SETTINGS) next = settings_panel(S);
    else next = setup_panel(S, screen, files, busy);
    if (waiting) ImGui::EndDisabled();
    launcher_data_popups(S);
    keep_focus(screen);
    ImGui::End();
    if (launcher_window_waiting()) draw_window_wait(S);
    if (waiting) draw_busy_overlay(S, "", false, true);
    const bool osk = osk_is_open();
    if (osk) {
      menu_style_begin(0.7f * s);
      plastic_widgets(true);
    }
    osk_draw(g_font_menu, 0.7f * s);
    if (osk) {
      plastic_widgets(false);
      menu_style_end();
    }
    // The Esc that ends typing in a field also ends the field before the
    // panels look at it: they ask whether text was typed last frame too.
    g_typed_before = ui_text_busy();
    ImGui::Render();
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(g_launcher_win, &pw, &ph);
    plastic_frame_begin_vk(nullptr, no_uv, float(pw), float(ph), io.MousePos, S.y / 1080);
    vk_imgui_record(ImGui::GetDrawData(), vk_frame_cmd());
    if (shot.frame > 0 && ++shot.ended == shot.frame) {
      const char *path = getenv("CORVHOST_SHOT_PATH");
      if (!path) path = "build/launcher.png";
      vk_frame_end(path);
      fprintf(stderr, "[launcher] screenshot of frame %ld saved to %s\n", shot.frame, path);
      end_process();
    }
    vk_frame_end(nullptr);
    screen = next;
    play = play || next_play;
  }
  fprintf(stderr, "[launcher] PLAY\n");
  leave();
  ImGui::DestroyContext(ctx);
  ImGui::SetCurrentContext(before);
  g_bg = 0;
  g_start_screen = 0;
}
