// The menu frame: one ImGui frame of everything drawn over the game image,
// fed by the events the main thread queued, recorded into the window pass.
// Presenting thread only.
#include <SDL3/SDL.h>
#include <imgui.h>
#include <imgui_impl_vulkan.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/input/bind_capture.h"
#include "nvn/present/output_scale.h"
#include "nvn/vulkan/overlay/vk_imgui.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/i18n/i18n_fonts.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_bar.h"
#include "ui/menu/menu_controls.h"
#include "ui/menu/menu_name_entry.h"
#include "ui/menu/menu_pages.h"
#include "ui/menu/menu_style.h"
#include "ui/menu/menu_tabs.h"
#include "ui/menu/opt_rows.h"
#include "ui/toolkit/plastic.h"
#include "ui/toolkit/touch_ui.h"
#include "ui/toolkit/ui_text.h"

namespace {

ImGuiContext *g_ctx = nullptr;
bool g_inited = false;
int g_ov_cache = -1;
char g_ov_key[288] = "";
int g_ov_same = 0;
bool capture_was = false;
TouchUi g_touch;

// CORVHOST_OVERLAY_LOG (read once): each overlay frame logs whether it was
// built or the previous one recorded again, for the reuse's tests.
bool overlay_log(void) {
  static const bool on = getenv("CORVHOST_OVERLAY_LOG") != nullptr;
  return on;
}

bool key_pressed_back(void) {
  return ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) || ImGui::IsKeyPressed(ImGuiKey_Escape, false);
}

bool is_left_stick(int key) {
  return key == ImGuiKey_GamepadLStickLeft || key == ImGuiKey_GamepadLStickRight || key == ImGuiKey_GamepadLStickUp ||
         key == ImGuiKey_GamepadLStickDown;
}

// A click outside every window while the settings window is shown (on the
// dimmed game around it) is nobody's click: ImGui would take the focus from
// the settings window for it, and the light on its row with it. The
// settings window's place is the last frame's.
bool void_click(ImVec2 p) {
  if (g_page.load() < 0 || !g_open.load() || ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId)) return false;
  const ImGuiWindow *w = ImGui::FindWindowByName("##menu");
  if (!w || !w->WasActive || !ImGui::IsMousePosValid(&p)) return false;
  return p.x < w->Pos.x || p.y < w->Pos.y || p.x >= w->Pos.x + w->Size.x || p.y >= w->Pos.y + w->Size.y;
}

void drain(ImGuiIO &io) {
  static bool swallowed[3] = {};
  std::vector<QEvent> events = menu_take_events();
  int dev = 0, slot = 0, ms = 0;
  const bool capture = bind_capture_active(&dev, &slot, &ms);
  if (capture != capture_was) {
    capture_was = capture;
    ui_pad_release_all(io);
  }
  const uint64_t now = SDL_GetTicksNS();
  ImVec2 pointer = io.MousePos;
  for (const QEvent &e : events) {
    switch (e.kind) {
      case QEV_KEY: io.AddKeyEvent(ImGuiKey(e.key), e.down != 0); break;
      case QEV_ANALOG:
        io.AddKeyAnalogEvent(ImGuiKey(e.key), e.value > 0.1f, is_left_stick(e.key) ? 0.0f : e.value);
        break;
      case QEV_MOUSE_POS:
        io.AddMousePosEvent(e.x, e.y);
        pointer = ImVec2(e.x, e.y);
        break;
      case QEV_MOUSE_BUTTON: {
        const int b = e.button >= 0 && e.button < 3 ? e.button : 2;
        if (e.down) {
          swallowed[b] = void_click(pointer);
          if (swallowed[b]) break;
        } else if (swallowed[b]) {
          swallowed[b] = false;
          break;
        }
        io.AddMouseButtonEvent(e.button, e.down != 0);
        break;
      }
      case QEV_WHEEL: io.AddMouseWheelEvent(e.x, e.y); break;
      case QEV_TEXT: io.AddInputCharactersUTF8(e.text); break;
      case QEV_RESET: ui_pad_release_all(io); break;
      case QEV_TOUCH: {
        SDL_Event ev;
        memcpy(&ev, e.event, sizeof ev < sizeof e.event ? sizeof ev : sizeof e.event);
        g_touch.finger_event(ev, io, float(g_win_px_w), float(g_win_px_h), now);
        break;
      }
      default: break;
    }
  }
}

void settings_window(float s) {
  static int shown = -1;
  menu_bar_restart_slide();
  const ImGuiIO &io = ImGui::GetIO();
  ImVec4 dim(0, 0, 0, plastic_theme().dim);
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), io.DisplaySize, ImGui::GetColorU32(dim));
  const int page = g_page.load();
  // A tap on the dimmed area (a click there never reaches ImGui, see
  // void_click) leaves ImGui with no focused window, and Back, B and the
  // arrows would then reach nothing: while the settings window is shown and
  // nothing has focus, it takes the focus back, and a row that had the light
  // gets it again (ImGui alone would give it to the tab bar).
  ImGuiContext &g = *ImGui::GetCurrentContext();
  static bool row_lit = false;
  const bool lost = g.NavWindow == nullptr && !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  if (page != shown || lost) {
    ImGui::SetNextWindowFocus();
    if (page == shown && row_lit) opt_focus_restore();
    shown = page;
  }
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  const ImVec2 size(fminf(0.9f * io.DisplaySize.x, 1500 * s), io.DisplaySize.y - 36 * s);
  ImGui::SetNextWindowSize(size);
  // The content (the title, the corner buttons, both panes) stays inside
  // the panel's rim.
  const ImVec2 pad = plastic_panel_padding(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pad);
  ImGui::Begin("##menu", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  ImFont *const saved_big = g_font_big;
  if (g_menu_font_big) g_font_big = g_menu_font_big;
  ImFont *const menu_font = g_menu_font ? g_menu_font : ImGui::GetFont();
  ImFont *const big = g_font_big ? g_font_big : ImGui::GetFont();
  ImGui::PushFont(menu_font, menu_font->LegacySize);
  ImGui::PushFont(big, big->LegacySize);
  ImGui::PushStyleColor(ImGuiCol_Text, plastic_theme().packed[8]);
  ImGui::TextUnformatted(L("Settings"));
  ImGui::PopStyleColor();
  ImGui::PopFont();
  const ImVec2 after_title = ImGui::GetCursorPos();
  // Esc in the reset popup closes the popup, not the window under it: the
  // popup was open before its own answer closed it.
  const bool popup_before = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
  const bool close = plastic_close_corner_inset(44 * s, s, pad.x);
  if (plastic_reset_corner_inset(44 * s, s, pad.x)) ImGui::OpenPopup("##vanilla");
  vanilla_popup(s, true);
  ImGui::SetCursorPos(after_title);
  const bool typing_before = ui_text_busy();
  tabs_body(s, nullptr, -1000);
  row_lit = opt_focused_row() >= 0;
  bool back = close;
  if (!back && key_pressed_back() && !popup_before && !typing_before && !ui_text_busy() && !controls_ui_took_back() &&
      ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows))
    back = true;
  if (back && g_page.load() == page) g_page.store(-1);
  ImGui::PopFont();
  g_font_big = saved_big;
  ImGui::End();
  osk_draw(g_font_big, s);
  menu_sfx_frame(true);
}

}  // namespace

void menu_render(VkCommandBuffer cmd, uint32_t width, uint32_t height) {
  static double last = 0;
  static ImGuiStyle base, ov_style, menu_style;
  static float style_scale = -1;
  std::string pending = menu_take_notice();
  if (!pending.empty() && !menu_bar_notice_shown()) {
    const bool was_open = g_open.load() != 0;
    if (!was_open) set_open(true);
    menu_bar_notice(pending, !was_open);
    g_page.store(-1);
  }
  const bool open = g_open.load() != 0;
  const bool waiting = g_kbd.load() == 1;
  plastic_perf_note_vk(open);
  const bool active = open || waiting;
  if (!active && g_settings.show_fps == 0 && g_notice_total.load() == 0) {
    if (g_ctx) menu_drop_events();
    g_ov_same = 0;
    return;
  }
  if (!g_inited) {
    IMGUI_CHECKVERSION();
    // A renderer that failed to start is tried again next frame, on the
    // same context.
    if (!g_ctx) g_ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(g_ctx);
    ImGuiIO &io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
    io.BackendFlags |= ImGuiBackendFlags_HasGamepad;
    io.IniFilename = nullptr;
    load_fonts();
    style_init();
    base = ImGui::GetStyle();
    if (!vk_imgui_backend_init()) return;
    g_inited = true;
  }
  ImGui::SetCurrentContext(g_ctx);
  ImGuiIO &io = ImGui::GetIO();
  io.DisplaySize = ImVec2(float(width), float(height));
  io.DisplayFramebufferScale = ImVec2(1, 1);
  const double now = double(SDL_GetTicksNS()) / 1e9;
  const float real_dt = last > 0 && now > last ? float(now - last) : 1.0f / 60;
  last = now;
  // Scripted host input holds keys for whole frames; on a slow machine a
  // few frames can outlast the key-repeat delay. A scripted run keeps the
  // UI's clock at one 60 Hz step a frame, so a script means the same on any
  // machine.
  static const bool scripted = getenv("CORVHOST_HOST_INPUT") != nullptr;
  io.DeltaTime = scripted ? 1.0f / 60 : real_dt;

  if (g_ov_cache < 0) {
    const char *e = getenv("CORVHOST_OVERLAY_CACHE");
    g_ov_cache = !e ? 1 : atoi(e) != 0 ? 1 : 0;
  }
  if (g_ov_cache) fps_average_note(now, real_dt);
  if (g_ov_cache && !active && !(g_settings.show_fps != 0 && g_settings.fps_advanced)) {
    // The simple counter's text changes at most every 0.5 s: the key holds
    // what it shows, so an unchanged corner re-records the last frame.
    const bool corner = g_settings.show_fps != 0;
    int rw = 0, rh = 0;
    if (corner && g_settings.dynamic_resolution) output_scale_render_size(&rw, &rh);
    char key[288];
    snprintf(key, sizeof key, "%.0fx%.0f fps %d %.0f %dx%d notice %d/%d", double(io.DisplaySize.x),
             double(io.DisplaySize.y), g_settings.show_fps, corner ? fps_shown(true) : 0.0, rw, rh,
             g_notice_done.load(), g_notice_total.load());
    ImDrawData *prev = ImGui::GetDrawData();
    if (g_ov_same >= 3 && prev && prev->Valid && strcmp(key, g_ov_key) == 0) {
      g_text_busy.store(0);
      if (overlay_log()) fprintf(stderr, "[menu] overlay frame: reused\n");
      vk_imgui_record(prev, cmd);
      return;
    }
    if (strcmp(key, g_ov_key) == 0) {
      g_ov_same++;
    } else {
      snprintf(g_ov_key, sizeof g_ov_key, "%s", key);
      g_ov_same = 1;
    }
  } else {
    // A frame that is not a plain overlay frame (the menu, the advanced
    // overlay) must never be re-recorded as one.
    g_ov_same = 0;
  }

  if (overlay_log()) fprintf(stderr, "[menu] overlay frame: built\n");
  drain(io);
  const float scale = fmaxf(float(height) / 1080.0f, 0.45f);
  if (fabsf(scale - style_scale) > 0.01f) {
    ov_style = base;
    ov_style.ScaleAllSizes(scale);
    menu_style = base;
    style_parchment(menu_style);
    menu_style.ScaleAllSizes(scale);
    ov_style.FontScaleMain = menu_style.FontScaleMain = scale;
    style_scale = scale;
  }
  ImGui::GetStyle() = ov_style;
  if (i18n_fonts_stale(io.Fonts)) {
    load_fonts();
    vk_imgui_fonts_rebuild();
  }
  const float touch_d = g_touch.frame_step(io, io.DeltaTime, SDL_GetTicksNS());
  ImGui_ImplVulkan_NewFrame();
  ImGui::NewFrame();
  g_touch.scroll_apply(touch_d);

  if (g_settings.show_fps != 0) fps_corner_draw(scale);
  if (const int total = g_notice_total.load()) {
    const int done = g_notice_done.load();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y - 48 * scale), ImGuiCond_Always,
                            ImVec2(0.5f, 1));
    ImGui::SetNextWindowBgAlpha(0.62f);
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(1, 1, 1, 0.15f));
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImVec4(0.25f, 0.5f, 0.85f, 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10 * scale);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::Begin("##notice", nullptr,
                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoInputs |
                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::TextUnformatted(L("Preparing graphics for this area... (first visit only)"));
    char label[64];
    snprintf(label, sizeof label, L("%d of %d"), done, total);
    ImGui::ProgressBar(total > 0 ? float(done) / float(total) : 0.0f, ImVec2(-1, 0), label);
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(3);
  }
  if (active) {
    ImGui::GetStyle() = menu_style;
    plastic_widgets(true);
    if (open) {
      if (preview_active()) {
        menu_bar_restart_slide();
        preview_place_top(false);
        if (preview_active())
          preview_draw(scale, g_menu_font ? g_menu_font : ImGui::GetFont(), g_menu_font_big, preview_page);
        menu_sfx_frame(true);
      } else if (g_page.load() >= 0) {
        settings_window(scale);
      } else {
        menu_bar_draw(scale);
      }
    }
  }
  if (!active || !open) menu_bar_restart_slide();
  if (waiting) name_entry_draw(scale);
  plastic_widgets(false);
  ImGui::GetStyle() = ov_style;
  ImGui::Render();
  g_text_busy.store(open && ui_text_busy() ? 1 : 0);
  if (active) {
    VkImageView scene = open ? g_vk_scene_view.load() : VK_NULL_HANDLE;
    plastic_frame_begin_vk(scene, g_vk_scene_uv, io.DisplaySize.x, io.DisplaySize.y, io.MousePos, scale);
  }
  vk_imgui_record(ImGui::GetDrawData(), cmd);
}

namespace {
// The present path draws the menu into its window frames through this.
struct render_hook {
  render_hook() { g_menu_render_hook = menu_render; }
} g_render_hook;
}  // namespace
