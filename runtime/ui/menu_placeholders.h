// Stand-ins for what the menu calls in parts built later: the live preview, the Video and
// General pages and the frame-rate corner. Each is a
// weak definition doing the least its caller needs; the neighbour's own
// definition replaces it when it is linked. None of this is the system's
// behaviour.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

// The translations (L, L_line, i18n_upper) for every menu file come through
// this one include.
#include "ui/i18n.h"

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
void general_page(float scale);

// The frame-rate corner. Stand-in: draws nothing.
void fps_corner_draw(float scale);

// The Controls page and the name entry, which the menu frame and the tabs
// reach through this header.
#include "ui/menu_controls.h"
#include "ui/menu_name_entry.h"
