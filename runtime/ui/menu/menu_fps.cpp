// The frame-rate corner and, with fps_advanced, the performance overlay. The
// figures are read from the pacer's and the renderer's own records each
// frame, so the overlay shows what they measured, never a second estimate.
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "nvn/present/output_scale.h"
#include "nvn/present/pace.h"
#include "nvn/exec/renderer_stats.h"
#include "platform/plat_clock.h"
#include "platform/plat_start.h"
#include "core/fatal/rt_diag.h"
#include "core/data/settings.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu_pages.h"

namespace {

// The rolling average of the last 60 menu frames.
float g_fps_dt[60];
// g_fps_n counts the samples held, up to 60. g_fps_i is the next place to write, which is also the
// oldest sample once the ring is full.
int g_fps_n = 0, g_fps_i = 0;
double g_fps_sum = 0;
// Time of the last refresh of g_fps_shown; negative until fps_average_note has run. Both drawings
// test this to choose between the average and ImGui's own rate.
double g_fps_at = -1;
double g_fps_shown = 0;

// The overlay's per-window counters, refreshed every 0.5 s.
struct window_stats {
  // The w_ fields are the running totals at the last refresh; the others are the figures worked
  // out from the difference to them. A negative w_t means no refresh yet, and -1 in the
  // millisecond fields means unknown.
  double w_t = -1;
  uint64_t w_frames = 0, w_draws = 0, w_passes = 0, w_disp = 0, w_comp = 0;
  double w_comp_ms = -1;
  double draws = 0, passes = 0, disp = 0, comp_s = 0, comp_ms_s = -1;
  // Read from /proc: once a refresh, not every frame.
  uint64_t mem = 0;
};
window_stats W;
char os_name[64];
bool os_filled = false;

// A copy of what was last drawn, for fps_overlay_peek. The simple counter updates only k, pos and
// size, so after a switch the other fields still hold the overlay's last figures.
fps_overlay_view g_view;

const ImU32 kWhite = IM_COL32(255, 255, 255, 255);
const ImU32 kGrey = IM_COL32(180, 178, 169, 255);
const ImU32 kOrange = IM_COL32(239, 159, 39, 255);
const ImU32 kGreen = IM_COL32(151, 196, 89, 255);
const ImU32 kRed = IM_COL32(240, 149, 149, 255);

const ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs |
                                ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus;

// Sets position and opacity for the next window, so it must run before Begin. Corners 1 to 4 are
// top left, top right, bottom left and bottom right; other values count as 1.
void place(float s) {
  const ImVec2 d = ImGui::GetIO().DisplaySize;
  const float m = 16 * s;
  int c = g_settings.show_fps;
  if (c < 1 || c > 4) c = 1;
  const bool right = c == 2 || c == 4, bottom = c == 3 || c == 4;
  // The pivot equals the corner, so the window grows inwards as its content changes: on a
  // 1920-wide display at scale 1, a right-hand window keeps its right edge at 1904.
  ImGui::SetNextWindowPos(ImVec2(right ? d.x - m : m, bottom ? d.y - m : m), ImGuiCond_Always,
                          ImVec2(right ? 1.0f : 0.0f, bottom ? 1.0f : 0.0f));
  ImGui::SetNextWindowBgAlpha(0.62f);
}

float text_w(float size, const char *t) { return ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0, t).x; }

// The rate in white and "fps" in grey, its top aligned to the number's
// baseline area; returns the width drawn.
float rate_text(ImDrawList *dl, ImVec2 p, float big, float small, double rate) {
  char num[32];
  snprintf(num, sizeof num, "%.0f", rate);
  ImFont *f = ImGui::GetFont();
  dl->AddText(f, big, p, kWhite, num);
  const float nw = text_w(big, num), gap = 0.4f * small;
  dl->AddText(f, small, ImVec2(p.x + nw + gap, p.y + big - 1.25f * small), kGrey, "fps");
  return nw + gap + text_w(small, "fps");
}

void simple_counter(float s) {
  // Zero tells readers of the view that the simple counter was drawn; the overlay stores a factor
  // of at least 1.
  g_view.k = 0;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8 * 1.5f * s);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12 * 1.5f * s, 9 * 1.5f * s));
  place(s);
  ImGui::Begin("##fps", nullptr, kFlags);
  const float big = 1.5f * ImGui::GetFontSize(), small = 0.5f * big;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = rate_text(ImGui::GetWindowDrawList(), p, big, small, fps_shown(g_fps_at >= 0));
  // Text put straight into the draw list takes no layout space. The dummy item gives the
  // auto-sized window its content size.
  ImGui::Dummy(ImVec2(w, big));
  g_view.pos = ImGui::GetWindowPos();
  g_view.size = ImGui::GetWindowSize();
  ImGui::End();
  ImGui::PopStyleVar(2);
}

struct row_text {
  const char *label;
  char value[80];
  ImU32 col;
};

void overlay(float s) {
  const ImGuiIO &io = ImGui::GetIO();
  // Enlarges the overlay where the display has room: at scale 1, a height of 440 gives 396 / 330 =
  // 1.2, and 1080 reaches the limit of 1.5.
  const float k = ImClamp(0.9f * io.DisplaySize.y / (330 * s), 1.0f, 1.5f);
  const float ks = k * s;
  const float big = ImGui::GetFontSize() * k, small = big / 2;

  pace_hud_info pace{};
  pace_hud(&pace);
  renderer_hud_info ren{};
  renderer_hud(&ren);

  const double now = ImGui::GetTime();
  // Refreshes on the first draw, after half a second, and when the time has gone backwards, which
  // would otherwise stall the figures until it caught up.
  if (W.w_t < 0 || now - W.w_t >= 0.5 || now < W.w_t) {
    // With no new frame presented the old figures stay, which also avoids dividing by zero. The
    // totals below are still taken anew.
    if (W.w_t >= 0 && pace.presents > W.w_frames) {
      const double frames = double(pace.presents - W.w_frames), dt = now - W.w_t;
      // Draws, passes and dispatches are per presented frame, while compiles are per second: 6000
      // draws over 30 frames show as 200, and 10 compiles in 0.5 s as 20.
      W.draws = double(ren.draws - W.w_draws) / frames;
      W.passes = double(ren.passes - W.w_passes) / frames;
      W.disp = double(ren.dispatches - W.w_disp) / frames;
      W.comp_s = dt > 0 ? double(ren.compiles - W.w_comp) / dt : 0;
      // Needs a known time at both ends of the window; otherwise -1, and the row leaves out its
      // milliseconds.
      W.comp_ms_s = ren.gpu_ms < 0 || W.w_comp_ms < 0 || dt <= 0 ? -1 : (ren.gpu_ms - W.w_comp_ms) / dt;
    }
    W.w_t = now;
    W.w_frames = pace.presents;
    W.w_draws = ren.draws;
    W.w_passes = ren.passes;
    W.w_disp = ren.dispatches;
    W.w_comp = ren.compiles;
    W.w_comp_ms = ren.gpu_ms;
    W.mem = plat_mem_used_bytes();
  }

  // The frame budget in milliseconds. Holding wins over the settings, and fps_target counts only
  // with dynamic resolution on. The header, the graph's scale and its colours all use this value.
  const double target = pace.holding                       ? 33.3
                        : !g_settings.dynamic_resolution   ? 16.7
                        : g_settings.fps_target == 1       ? 33.3
                                                           : 16.7;
  const double rate = fps_shown(g_fps_at >= 0);
  char header[96];
  // Adds the game's own rate when interpolation raises the shown rate clearly above it: 30 game
  // frames shown as 60 pass the limit of 39, while 60 shown as 62 do not.
  if (g_settings.frame_interp && pace.fps > 0 && rate > 1.3 * pace.fps)
    snprintf(header, sizeof header, L("%.0f game, %.1f / %.1f ms"), pace.fps, pace.cost_ms, target);
  else
    snprintf(header, sizeof header, "%.1f / %.1f ms", pace.cost_ms, target);

  // The add calls below come to eight at most, and `add` does no bounds check, so a new row needs
  // a larger array. The 80 given to each snprintf is the size of row_text::value.
  row_text rows[8];
  int nrows = 0;
  auto add = [&](const char *label, ImU32 col) -> char * {
    row_text &r = rows[nrows++];
    r.label = label;  // translated by the caller, where the text checks see it
    r.col = col;
    r.value[0] = 0;
    return r.value;
  };
  int rw = 0, rh = 0;
  output_scale_render_size(&rw, &rh);
  if (rw > 0) {
    char *v = add(L("Resolution"), kWhite);
    if (g_settings.dynamic_resolution)
      snprintf(v, 80, "%dx%d  %.0f%%", rw, rh, output_scale_dynamic_factor() * 100);
    else
      snprintf(v, 80, "%dx%d", rw, rh);
  }
  if (const uint64_t mem = W.mem) snprintf(add(L("Memory"), kWhite), 80, "%.1f GB", double(mem) / 1073741824.0);
  if (ren.device_local_used)
    snprintf(add(L("GPU memory"), kWhite), 80, "%.1f GB", double(ren.device_local_used) / 1073741824.0);
  snprintf(add(L("Textures"), kWhite), 80, "%d  %.0f MB", int(ren.live_textures), double(ren.live_texture_bytes) / 1048576.0);
  snprintf(add(L("Draws / passes / dispatches"), kWhite), 80, "%.0f / %.0f / %.0f", W.draws, W.passes, W.disp);
  {
    char *v = add(L("Shaders built"), W.comp_s > 0 ? kOrange : kWhite);
    if (W.comp_ms_s >= 0)
      snprintf(v, 80, L("%.0f a second, %.0f ms"), W.comp_s, W.comp_ms_s);
    else
      snprintf(v, 80, L("%.0f a second"), W.comp_s);
  }
  if (game_in_play()) {
    uint64_t zone = 0;
    char *v = add(L("Level"), kWhite);
    if (game_camera_zone_id(&zone))
      snprintf(v, 80, "%s  %llX", game_level_name(), (unsigned long long)zone);
    else
      snprintf(v, 80, "%s", game_level_name());
  }
  if (pace.holding) snprintf(add(L("Frame pacing"), kOrange), 80, "%s", L("Holding 30 fps"));

  // The system name is looked up on the first overlay draw and kept.
  if (!os_filled) {
    os_filled = true;
    plat_system os{};
    plat_system_info(&os);
    fps_os_short(os.os, os_name);
  }
  char system[256];
  snprintf(system, sizeof system, "%s · %s · %s", ren.device, ren.backend ? ren.backend : "", os_name);

  // Width: the widest of the minimum, the system line, the header and rows.
  const float gap = 1.2f * small;
  char num[32];
  snprintf(num, sizeof num, "%.0f", rate);
  float width = 250 * ks;
  width = fmaxf(width, text_w(0.9f * small, system));
  width = fmaxf(width, text_w(big, num) + 0.4f * small + text_w(small, "fps") + gap + text_w(small, header));
  for (int i = 0; i < nrows; i++) width = fmaxf(width, text_w(small, rows[i].label) + gap + text_w(small, rows[i].value));

  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8 * ks);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12 * ks, 9 * ks));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6 * ks, 2 * ks));
  place(s);
  ImGui::Begin("##fps", nullptr, kFlags);
  ImDrawList *dl = ImGui::GetWindowDrawList();
  ImFont *f = ImGui::GetFont();
  const ImVec2 o = ImGui::GetCursorScreenPos();
  float y = o.y;
  rate_text(dl, o, big, small, rate);
  dl->AddText(f, small, ImVec2(o.x + width - text_w(small, header), o.y + big - 1.25f * small), kGrey, header);
  y += big + 4 * ks;

  // The frame-time graph: the newest sample at the right edge.
  const float gh = 38 * ks;
  dl->AddRectFilled(ImVec2(o.x, y), ImVec2(o.x + width, y + gh), IM_COL32(255, 255, 255, 18), 3 * ks);
  // The dashed target line sits at 40 % of the height because the graph's top is 2.5 times the
  // target, and 1 / 2.5 = 0.4. Changing one factor means changing the other.
  const float ty = y + gh - 0.4f * gh;
  for (float x = o.x; x < o.x + width; x += 6 * ks)
    dl->AddLine(ImVec2(x, ty), ImVec2(fminf(x + 3 * ks, o.x + width), ty), IM_COL32(255, 255, 255, 60), 1.0f);
  const float top_ms = float(2.5 * target);
  // Turns a frame time into a height; anything above the top value is drawn at the top edge.
  auto plot_y = [&](float ms) { return y + gh - fminf(ms, top_ms) / top_ms * gh; };
  // 120 samples have 119 gaps between them. With fewer samples the line still ends at the right
  // edge and the left part stays empty.
  const float step = width / 119.0f;
  const int n = pace.count < 120 ? pace.count : 120;
  for (int i = 1; i < n; i++) {
    const float x0 = o.x + width - float(n - i) * step, x1 = x0 + step;
    const float a = pace.periods[i - 1], b = pace.periods[i];
    // A segment is coloured by its newer sample: with a 16.7 ms target it turns orange above 25.05
    // ms.
    dl->AddLine(ImVec2(x0, plot_y(a)), ImVec2(x1, plot_y(b)), b > 1.5 * target ? kOrange : kGreen, 1.5f * ks);
  }
  y += gh + 6 * ks;

  // Load bars.
  struct bar {
    const char *label;
    double v;
  } bars[3] = {{L("Game"), pace.game_cpu_pct}, {L("Render"), pace.render_cpu_pct}, {L("GPU"), pace.gpu_pct}};
  float lw = 0;
  for (const bar &b : bars) lw = fmaxf(lw, text_w(small, b.label));
  // Room for "100%" is kept whatever the figure, so the bars don't change length as digits come
  // and go.
  const float bx0 = o.x + lw + gap, bx1 = o.x + width - text_w(small, "100%") - gap;
  for (int i = 0; i < 3; i++) {
    const bar &b = bars[i];
    // A negative load means unknown. Render then loses its row, while Game and GPU keep theirs
    // with a "-".
    if (i == 1 && b.v < 0) continue;
    dl->AddText(f, small, ImVec2(o.x, y), kGrey, b.label);
    const float bh = 0.4f * small, by = y + 0.35f * small;
    dl->AddRectFilled(ImVec2(bx0, by), ImVec2(bx1, by + bh), IM_COL32(255, 255, 255, 46), 0.5f * bh);
    if (b.v > 0) {
      // Only the bar is capped at 100; the printed figure and the colour use the measured value.
      const double v = b.v < 100 ? b.v : 100;
      const ImU32 c = b.v > 95 ? kRed : b.v > 75 ? kOrange : kGreen;
      dl->AddRectFilled(ImVec2(bx0, by), ImVec2(bx0 + float(v / 100) * (bx1 - bx0), by + bh), c, 0.5f * bh);
    }
    char pct[16];
    if (b.v < 0)
      snprintf(pct, sizeof pct, "-");
    else
      snprintf(pct, sizeof pct, "%.0f%%", b.v);
    dl->AddText(f, small, ImVec2(o.x + width - text_w(small, pct), y), kWhite, pct);
    y += 1.25f * small;
  }
  for (int i = 0; i < nrows; i++) {
    dl->AddText(f, small, ImVec2(o.x, y), kGrey, rows[i].label);
    dl->AddText(f, small, ImVec2(o.x + width - text_w(small, rows[i].value), y), rows[i].col, rows[i].value);
    y += 1.25f * small;
  }
  y += 2 * ks;
  dl->AddText(f, 0.9f * small, ImVec2(o.x, y), kGrey, system);
  // Reserves the space of everything drawn above, including the last line, which starts at y and
  // so isn't in y - o.y yet.
  ImGui::Dummy(ImVec2(width, y - o.y + 1.1f * small));

  g_view.presents = pace.presents;
  g_view.last_ms = pace.cost_ms;
  g_view.target_ms = target;
  g_view.game_pct = pace.game_cpu_pct;
  g_view.render_pct = pace.render_cpu_pct;
  g_view.gpu_pct = pace.gpu_pct;
  g_view.draws = W.draws;
  g_view.passes = W.passes;
  g_view.dispatches = W.disp;
  g_view.builds_s = W.comp_s;
  g_view.render_w = rw;
  g_view.render_h = rh;
  g_view.graph_samples = n;
  g_view.graph_last = n > 0 ? pace.periods[n - 1] : 0;
  g_view.k = k;
  snprintf(g_view.header, sizeof g_view.header, "%s", header);
  snprintf(g_view.system, sizeof g_view.system, "%s", system);
  // Position and size belong to the current window, so they are read before End.
  g_view.pos = ImGui::GetWindowPos();
  g_view.size = ImGui::GetWindowSize();
  ImGui::End();
  ImGui::PopStyleVar(3);
}

}  // namespace

// Adds one frame time in seconds to the ring and keeps the sum up to date, so no call has to add
// up all 60. The shown rate changes at most every half second, to stay readable, unless the time
// runs backwards.
void fps_average_note(double now, float dt) {
  if (g_fps_n == 60) {
    g_fps_sum -= g_fps_dt[g_fps_i];
  } else {
    g_fps_n++;
  }
  g_fps_dt[g_fps_i] = dt;
  g_fps_sum += dt;
  g_fps_i = (g_fps_i + 1) % 60;
  if (g_fps_at < 0 || now - g_fps_at >= 0.5 || now < g_fps_at) {
    g_fps_at = now;
    // Frames divided by total time, not a mean of rates: frames of 10 and 30 ms give 2 / 0.04 =
    // 50, where averaging 100 and 33 would give about 67.
    g_fps_shown = g_fps_sum > 0 ? double(g_fps_n) / g_fps_sum : 0;
  }
}

double fps_shown(bool reuse) { return reuse ? g_fps_shown : double(ImGui::GetIO().Framerate); }

// Shortens a system name for the overlay's last line: "Some OS 1.2 (build 5)" becomes "Some OS
// 1.2". A null name gives an empty string.
void fps_os_short(const char *os, char out[64]) {
  snprintf(out, 64, "%s", os ? os : "");
  // Without a bracket or comma, strcspn returns the full length and this only rewrites the
  // terminator.
  out[strcspn(out, "(,")] = 0;
  size_t n = strlen(out);
  while (n > 0 && out[n - 1] == ' ') out[--n] = 0;
  // Keeps 21 characters and adds three dots, 24 in all; the size of 4 leaves room for the
  // terminator.
  if (n > 24) snprintf(out + 21, 4, "...");
}

// Draws on every call: show_fps is read only for the corner, so whether to show anything is the
// caller's decision.
void fps_corner_draw(float scale) {
  if (g_settings.fps_advanced)
    overlay(scale);
  else
    simple_counter(scale);
}

// A reference to the live record, which the next draw overwrites.
const fps_overlay_view &fps_overlay_peek(void) { return g_view; }
