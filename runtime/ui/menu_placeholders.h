// Stand-ins for what the menu calls in parts built later: the composed-line
// translation and upper-casing, the live preview, the Video, Controls and
// General pages, the frame-rate corner and the name-entry window. Each is a
// weak definition doing the least its caller needs; the neighbour's own
// definition replaces it when it is linked. None of this is the system's
// behaviour.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

// Translations: a composed line, and upper-casing. Stand-ins: the line
// itself; ASCII upper case.
const std::string &L_line(const std::string &line);
std::string i18n_upper(const char *text);

// Live preview. Stand-ins: never active, never scanning.
bool preview_active(void);
bool preview_scanning(void);
void preview_reset(void);
void preview_open(const char *name, int row);
void preview_place_top(bool top);
bool preview_row(const char *label, int *v, const char **names, int count, int def, const char *desc, bool wrap,
                 bool disabled);

// The other settings pages. Stand-ins: a line saying the page is not built.
void video_page(float scale);
void controls_page(float scale);
void general_page(float scale);
// Whether the Controls page used this frame's Back press. Stand-in: never.
bool controls_ui_took_back(void);

// The frame-rate corner. Stand-in: draws nothing.
void fps_corner_draw(float scale);
// The name-entry window. Stand-in: draws nothing.
void name_entry_draw(float scale);
