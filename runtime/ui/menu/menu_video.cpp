// The Video page: display, rendering and frame-generation settings. Every row
// edits g_settings in place; the renderer reads those fields at its next
// present, so a change shows in the very next frame (and the live preview
// relies on exactly that). The file is written when the menu closes.
#include <imgui.h>

#include <cstdio>
#include <string>

#include "nvn/present/output_scale.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_pages.h"
#include "ui/menu/opt_rows.h"

namespace {

// Draws the Video page's rows and translates between stored setting values and positions in the
// label lists. A row works on a local copy of its field, and the field is written when the row's
// call returns true. Where stored values are not simply positions, a second table or a small
// conversion maps them. Rows that depend on another setting are still drawn, but disabled, and
// they test the field again after its toggle so that they follow within the same draw.
const char *aspects[] = {"Unlocked", "Original 16:9"};
const char *corners[] = {"Top left", "Top right", "Bottom left", "Bottom right"};
const char *resolutions[] = {"25%", "50%", "75%", "Match display", "1x", "2x", "3x", "4x"};
// Entry by entry the stored values for `resolutions`, so the two must be reordered together: a
// stored 12 is found at position 1 and shows "50%", while 0 is "Match display".
const int resolution_modes[] = {11, 12, 10, 0, 1, 2, 3, 4};
const char *fps_targets[] = {"30", "30 outdoors, 60 indoors", "60"};
// The stored values for `fps_targets`; 0, the last one, means 60.
const int fps_target_values[] = {1, 2, 0};
const char *minimums[] = {"360p", "540p", "720p"};
const int minimum_values[] = {360, 540, 720};
const char *upscalers[] = {"Bilinear", "AMD FSR 1"};
const char *antialiasing[] = {"Off", "SMAA"};
// Occlusion and shadows have no value table: the position is what gets stored, so a changed order
// here would change what saved settings mean.
const char *occlusion[] = {"Default", "High", "Off"};
const char *shadows[] = {"Off", "0.5x", "Default", "2x", "3x", "4x"};

// The array's length comes from its type. `fallback` is a position in the table, not a stored
// value.
template <size_t N>
int position_of(const int (&values)[N], int v, int fallback) {
  for (size_t i = 0; i < N; i++)
    if (values[i] == v) return int(i);
  return fallback;
}

// A mode that isn't in the table shows as position 3, "Match display".
int resolution_index(int mode) { return position_of(resolution_modes, mode, 3); }
// The reverse of fps_target_values: 1 gives 0, 2 gives 1, and 0 or an unknown value gives 2, "60".
int fps_target_index(int v) { return v == 1 ? 0 : v == 2 ? 1 : 2; }
// Values other than 360 and 720 land on the middle entry, 540p.
int minimum_index(int v) { return v == 360 ? 0 : v == 720 ? 2 : 1; }

// The upscaler only acts when the game renders below the window: a fraction
// of the display, dynamic resolution, or a fixed multiple shorter than the
// window.
bool upscaler_does_something(const settings_t &st, int window_h) {
  const int m = st.resolution;
  if (m == 10 || m == 11 || m == 12 || st.dynamic_resolution) return true;
  int native = 0;
  // 1x to 4x are multiples of 1080 lines, except that 1x is 720 on an integrated GPU. In a window
  // 1440 high, 1x renders 1080 lines and the upscaler acts; 2x renders 2160 and it doesn't.
  if (m >= 1 && m <= 4) native = m == 1 && g_gpu_integrated ? 720 : m * 1080;
  // Match display leaves native at 0, and equal heights don't count as smaller; both give false.
  return native > 0 && native < window_h;
}

}  // namespace

void tab_display(void) {
  settings_t &st = g_settings;
  opt_begin("##video", ImGui::GetFontSize() / 34.0f);

  opt_section("Display");
  // Any stored value other than 1 reads as Unlocked.
  int aspect = st.aspect == 1 ? 1 : 0;
  preview_text("Configure the shape of the picture. Unlocked fills the window, Original keeps 16:9.", nullptr);
  if (opt_preview("Aspect ratio", &aspect, aspects, 2, 0,
                  "Unlocked fills the window and shows more of the island on wide screens, up to ultrawide. Original "
                  "keeps the game's 16:9 view with bars.",
                  true, true))
    st.aspect = aspect;

  bool fullscreen = st.fullscreen != 0;
  if (opt_toggle("Fullscreen", &fullscreen, false, "Fills the screen. You can also press F11, Alt+Enter or Cmd+Ctrl+F.")) {
    st.fullscreen = fullscreen ? 1 : 0;
    // Storing the setting alone doesn't ask for the switch; this flag does, rather than changing
    // the window in the middle of a draw.
    g_want_fullscreen_apply.store(1);
  }

  // Brought into 1 to 4 before use, because the position below is this value minus one and indexes
  // four labels.
  if (st.fps_corner < 1 || st.fps_corner > 4) st.fps_corner = 1;
  bool show = st.show_fps != 0;
  if (opt_toggle("Show FPS", &show, false, "Shows the frame rate in a corner of the screen."))
    st.show_fps = show ? st.fps_corner : 0;
  const bool shown = st.show_fps != 0;
  opt_child_begin(shown);
  opt_indent(1);
  if (!shown) {
    // Holds for the next row only, so it is repeated before each dependent row.
    opt_disable_next();
    opt_needs_next("Show FPS", nullptr);
  }
  int corner = st.fps_corner - 1;
  if (opt_choice("Position", &corner, corners, 4, 0, "Which corner the frame rate sits in.", true)) {
    st.fps_corner = corner + 1;
    // The counter reads as on through show_fps, so a new corner has to be copied there too, but
    // not while it is off, or the choice would switch it on.
    if (st.show_fps != 0) st.show_fps = st.fps_corner;
  }
  if (!shown) {
    opt_disable_next();
    opt_needs_next("Show FPS", nullptr);
  }
  bool advanced = st.fps_advanced != 0;
  if (opt_toggle("Show advanced information", &advanced, false,
                 "Adds a frame time graph, CPU and GPU load, memory, the renderer's work, shader builds and the "
                 "current level. Mostly for testing and bug reports."))
    st.fps_advanced = advanced ? 1 : 0;
  opt_indent(-1);
  opt_child_end();

  bool remember = st.remember_window != 0;
  if (opt_toggle("Remember window size", &remember, false, "The window opens at the size it was when you quit."))
    st.remember_window = remember ? 1 : 0;

  opt_section("Rendering");
  // A scale of 1 stands for 1920 by 1080, so 2 is reported as 3840 by 2160.
  float sx = 1, sy = 1;
  renderer_get_scale(&sx, &sy);
  const double rw = double(sx) * 1920, rh = double(sy) * 1080;
  char desc[1024];
  // The whole format string is looked up for translation, so a translated text must keep both %.0f
  // in this order and write a percent sign as %%.
  snprintf(desc, sizeof desc,
           L(g_gpu_integrated
                 ? "How sharp the 3D image is. Match display uses your screen's resolution. 1x to 4x multiply the "
                   "Switch's 1080p, and 1x is 720p on this GPU. 75%%, 50%% and 25%% are for slower machines.\n\n"
                   "Rendering at %.0f x %.0f."
                 : "How sharp the 3D image is. Match display uses your screen's resolution. 1x to 4x multiply the "
                   "Switch's 1080p. 75%%, 50%% and 25%% are for slower machines.\n\nRendering at %.0f x %.0f."),
           rw, rh);
  char size[64];
  snprintf(size, sizeof size, "%.0f×%.0f", rw, rh);
  preview_text("Configure the resolution used for rendering the game. Higher values are more demanding on your "
               "graphics hardware.",
               size);
  // Tested before the toggle further down is drawn, so this row follows a change of Dynamic
  // resolution one draw later.
  if (st.dynamic_resolution) {
    opt_disable_next();
    opt_needs_next("Dynamic resolution", "Off");
  }
  int res = resolution_index(st.resolution);
  if (opt_preview("Resolution", &res, resolutions, 8, resolution_index(g_default_res_mode), desc, false, true)) {
    st.resolution = resolution_modes[res];
    // Cleared on a pick by hand, together with the new value; the upscaler row does the same with
    // its own field.
    st.resolution_auto = 0;
  }

  // Stays empty while Dynamic is off; then neither the line nor the blank line before it is added
  // to the description.
  char now[160] = "";
  if (st.dynamic_resolution)
    snprintf(now, sizeof now, L("Dynamic is at %.0f%% of the display right now."),
             output_scale_dynamic_factor() * 100);
  char dyn_desc[640];
  snprintf(dyn_desc, sizeof dyn_desc, "%s%s%s",
           L("Raises and lowers the resolution as needed to hold your FPS target, up to your screen's resolution. "
             "The Resolution setting is set aside while it's on."),
           now[0] ? "\n\n" : "", now);
  bool dynamic = st.dynamic_resolution != 0;
  if (opt_toggle("Dynamic resolution", &dynamic, false, dyn_desc)) st.dynamic_resolution = dynamic ? 1 : 0;
  // Read again after the toggle, so the two rows below are enabled or greyed in the same draw.
  const bool dyn_on = st.dynamic_resolution != 0;
  opt_child_begin(dyn_on);
  opt_indent(1);
  if (!dyn_on) {
    opt_disable_next();
    opt_needs_next("Dynamic resolution", nullptr);
  }
  int target = fps_target_index(st.fps_target);
  if (opt_choice("FPS target", &target, fps_targets, 3, 2,
                 "The frame rate Dynamic resolution aims for. 60FPS will prioritize smoothness, 30FPS will "
                 "prioritize visual quality.",
                 true))
    st.fps_target = fps_target_values[target];
  if (!dyn_on) {
    opt_disable_next();
    opt_needs_next("Dynamic resolution", nullptr);
  }
  int minimum = minimum_index(st.dynamic_min);
  if (opt_choice("Minimum resolution", &minimum, minimums, 3, 1,
                 "How low Dynamic can go. Lower keeps the frame rate up in busy scenes but looks softer.", true))
    st.dynamic_min = minimum_values[minimum];
  opt_indent(-1);
  opt_child_end();

  // ImGui's display height stands in until a real window height in pixels is known.
  const int window_h = g_win_px_h > 1 ? g_win_px_h : int(ImGui::GetIO().DisplaySize.y);
  const char *up_desc = L("How the picture is scaled up when it renders below your window's resolution. AMD FSR 1 "
                          "sharpens edges as it scales, Bilinear is plain and soft.");
  char up_text[1024];
  snprintf(up_text, sizeof up_text, "%s", up_desc);
  // Adds the reason to the description and greys the row out; the stored choice is kept for when
  // it matters again.
  if (!upscaler_does_something(st, window_h)) {
    snprintf(up_text, sizeof up_text, "%s\n\n%s", up_desc,
             L("Does nothing unless the game renders below your screen's resolution: a lower Resolution, or Dynamic "
               "resolution."));
    opt_disable_next();
  }
  preview_text("Configure how the game is scaled up to fit your window.", nullptr);
  // Two positions but the values 0 and 2: any non-zero value shows as AMD FSR 1, and picking that
  // entry stores 2.
  int upscaler = st.upscaler != 0 ? 1 : 0;
  if (opt_preview("Upscaler", &upscaler, upscalers, 2, g_default_upscaler != 0 ? 1 : 0, up_text, true, true)) {
    st.upscaler = upscaler ? 2 : 0;
    st.upscaler_auto = 0;
  }

  preview_text("Configure the smoothing of jagged edges. SMAA keeps textures sharp.", nullptr);
  // Only a stored 1 counts as SMAA; anything else shows as Off.
  int aa = st.antialias == 1 ? 1 : 0;
  if (opt_preview("Anti-aliasing", &aa, antialiasing, 2, 0,
                  "Smooths jagged edges. SMAA keeps textures sharp and helps most at a lower internal resolution.",
                  true, true))
    st.antialias = aa;

  preview_text("Configure the soft shadows where objects meet the ground and walls.", nullptr);
  int ao = st.ambient_occlusion;
  if (opt_preview("Ambient occlusion", &ao, occlusion, 3, 0,
                  "The soft shadows in corners and around objects. High draws them at up to twice the Switch's "
                  "resolution, so their edges are sharper. Off removes them.",
                  true, true))
    st.ambient_occlusion = ao;

  preview_text("Configure the shadows that objects and characters cast.", nullptr);
  // Stored as the position, so 0 is Off and 2, also passed as the default, is "Default".
  int sh = st.shadows;
  if (opt_preview("Shadows", &sh, shadows, 6, 2,
                  "The shadows that objects and characters cast. 2x to 4x draw them at that many times the Switch's "
                  "resolution, so their edges are sharper. Higher uses more graphics memory. 0.5x is faster with "
                  "blockier edges. Off removes them.",
                  true, true))
    st.shadows = sh;

  opt_section("Experimental");
  bool interp = st.frame_interp != 0;
  if (opt_toggle("Frame Generation", &interp, false,
                 "Draws extra images between the game's frames for smoother motion, up to your display's refresh "
                 "rate. On a 120 Hz display the game shows 120 fps. Some visual glitches are possible."))
    st.frame_interp = interp ? 1 : 0;

  opt_end();
}

// The scale passed in isn't needed, as tab_display works it out from the current font size.
void video_page(float) { tab_display(); }
