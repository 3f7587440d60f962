// The Video and General pages, the live preview that tries one video option
// over the running game, and the frame-rate corner with its performance
// overlay. All of it runs on the thread that draws the menu (the presenting
// thread in game, the main thread on the start screen).
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>

// ---- Live preview ----
// Opens the preview for the row `label` (untranslated); `row` is the row's
// index in the page's row registry (-1 none) and gets the focus back on close.
void preview_open(const char *label, int row);
// Closes it (the menu closing).
void preview_reset(void);
bool preview_active(void);
// The previewed row's label while active, else "".
const char *preview_label(void);
// True while the page is run invisibly for the preview.
bool preview_scanning(void);
// Caption and note for the next previewed row; only while scanning.
void preview_text(const char *caption, const char *note);
// The previewed row hands its value here during the scan; true when the
// pending step or pick changed *v.
bool preview_row(const char *label, int *v, const char **names, int count, int def, const char *desc, bool wrap,
                 bool disabled);
// Insets the bar keeps clear of (top is not used).
void preview_safe_area(float left, float top, float right, float bottom);
void preview_place_top(bool top);
// One frame of the preview: true in the frame in which it closed. `page`
// draws the page that holds the previewed row.
bool preview_draw(float scale, ImFont *font, ImFont *big, void (*page)());

// The menu's page callback for the preview: the Video page while the shown
// tab is Video.
void preview_page(void);
// For the start screen: draws the preview (when active) with its fonts;
// returns whether a preview is active.
bool menu_preview_frame(float scale, ImFont *font, ImFont *big);

// What the preview looks like now, for tests: the value text, the
// description, whether the question is shown and its answer, the value index.
struct preview_view {
  bool active, confirm;
  int choice, cur, initial, count, def;
  std::string value, desc;
  // The click targets of the last frame: 0 left chevron, 1 right chevron,
  // 2 Return, 3 Reset to default, 4 Yes, 5 No, 6 Apply; (-1, -1) when absent.
  ImVec2 hit_center[7];
};
preview_view preview_peek(void);

// ---- Pages ----
// The Video page (tab_display in the tabs' switch).
void video_page(float scale);
void tab_display(void);
// The General page.
void general_page(float scale);
void general_draw(float scale);

// ---- Frame-rate corner and performance overlay ----
// The rolling average the menu frame keeps while it reuses overlay frames:
// one sample per menu frame.
void fps_average_note(double now, float dt);
// The rate the corner shows: the rolling average with `reuse` on, else
// ImGui's own estimate.
double fps_shown(bool reuse);
// Draws the corner (or the overlay with fps_advanced) for show_fps != 0.
void fps_corner_draw(float scale);

// The overlay's figures of its last frame, for tests and bug reports.
struct fps_overlay_view {
  uint64_t presents;      // the pacer's frame count the figures were taken from
  double last_ms, target_ms;
  double game_pct, render_pct, gpu_pct;
  double draws, passes, dispatches, builds_s;
  int render_w, render_h;
  int graph_samples;
  float graph_last;       // the newest plotted frame time (ms)
  float k;                // the overlay's own scale
  char header[96];
  char system[256];
  ImVec2 pos, size;       // the window's rectangle
};
const fps_overlay_view &fps_overlay_peek(void);
// Cuts an OS description for the overlay's system line (64 bytes out).
void fps_os_short(const char *os, char out[64]);
