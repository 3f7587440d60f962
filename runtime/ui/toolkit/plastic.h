// The plastic look, ImGui side: the shared theme, plastic pieces queued into
// ImGui draw lists as callbacks (each becomes one shader draw while the draw
// data is recorded, see nvn/vulkan/overlay/plastic_vk.h), the shape functions, and
// the frame hook through which stock ImGui widgets are drawn as pieces while
// the look is on.
//
// Per UI frame: plastic_widgets(true) while the menu or the start screen is
// shown; plastic_frame_begin_vk before the draw data is recorded.
// UI / presenting thread only.
#pragma once

#include <imgui.h>

#include <cstdint>

struct PlasticTheme {
  ImVec4 col[16];   // panel, panel_patch, well, ring, ring_stripe, pill, pill_lit, pill_marked,
                    // button_hot, row_button, warn, tab, tab_selected, tab_hot, rim, rim_lit
  ImU32 packed[10]; // text, text_disabled, text_on_lit, text_button, text_section, text_value,
                    // text_changed, text_alert, text_title, marker
  float rim_width, rim_shade, pill_gloss, patch_size, dim, glare;
};

// One piece: the shader's Shape record, copied into the draw list.
struct plastic_piece {
  float rect[4];  // min x, min y, max x, max y (ImGui display units)
  float col[4];   // straight alpha
  float col2[4];
  float p[4];     // rounding, depth, gloss, kind
  float q[4];     // q0, q1, 0, 0
};
static_assert(sizeof(plastic_piece) == 80, "the piece is the shader's 80-byte record");

enum { PLASTIC_SLAB = 0, PLASTIC_INSET = 1, PLASTIC_PILL = 2, PLASTIC_RING = 3 };

const PlasticTheme &plastic_theme(void);
void plastic_widgets(bool on);
void plastic_frame_begin_vk(void *scene_view, const float *scene_uv, float fb_w, float fb_h, ImVec2 mouse,
                            float ui_scale);
void plastic_perf_note_vk(bool menu_open);

void plastic_add(ImDrawList *dl, ImVec2 min, ImVec2 max, float rounding, ImVec4 col, int kind, float depth,
                 float gloss, ImVec4 col2, float q0, float q1);
void plastic_pill(ImDrawList *dl, ImVec2 min, ImVec2 max, float rounding, ImVec4 col, float depth, float gloss_k,
                  float rim_k, bool lit);
void plastic_panel(ImDrawList *dl, ImVec2 min, ImVec2 max, float s);
void plastic_panel_full(ImDrawList *dl, ImVec2 min, ImVec2 max, float s);
void plastic_well(ImDrawList *dl, ImVec2 min, ImVec2 max, float s);
void plastic_progress(ImDrawList *dl, ImVec2 min, ImVec2 max, float fraction, float s);
void plastic_progress_bar(float fraction, ImVec2 size, const char *text, float s);
bool plastic_close_button(float size, float s);
// Round buttons in the window's top-right corner, 34 s from its top and
// right edges; the _inset forms place them `inset` from those edges.
bool plastic_close_corner(float size, float s);
bool plastic_close_pane(float size, float s);
bool plastic_reset_corner(float size, float s);
bool plastic_close_corner_inset(float size, float s, float inset);
bool plastic_reset_corner_inset(float size, float s, float inset);

// The window padding that keeps a window's content inside the rim of the
// panel the plastic look draws behind it, at the current font size (the
// size the window's background is drawn at). `size` is the window's size,
// 0 x 0 when it is not known yet (a popup sized to its content).
ImVec2 plastic_panel_padding(ImVec2 size = ImVec2(0, 0));
// The same for a panel drawn with plastic_panel at scale `s`.
ImVec2 plastic_panel_padding_at(ImVec2 size, float s);
// BeginPopupModal for a popup drawn as an opaque panel, its content inside
// the panel's rim (the padding above).
bool plastic_popup_modal(const char *id, ImGuiWindowFlags flags);
// The next window drawn as a panel gets an opaque one: a window that stands
// in front of the others as a popup does, without being one.
void plastic_opaque_next(void);
// The next stock button is drawn lit, as if hovered or focused: a widget that
// moves its own light (a confirmation's answers) shows it so.
void plastic_lit_next(void);

// The fill span of a progress bar within an area [x0, x1] of height h:
// false when nothing is filled. Exposed for the UI's own checks.
bool plastic_progress_span(float fraction, float x0, float x1, float h, float *a, float *b);
// Whether the pieces' shaders and pipelines exist (after the first frame).
bool plastic_ready(void);
