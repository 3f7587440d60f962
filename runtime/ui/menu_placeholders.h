// Stand-ins for what the menu calls in parts built later: the Controls page
// and the name-entry window. Each is a weak definition doing the least its
// caller needs; the neighbour's own definition replaces it when it is
// linked. None of this is the system's behaviour.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

// The translations (L, L_line, i18n_upper) for every menu file come through
// this one include.
#include "ui/i18n.h"
// The pages and overlays that are built: the live preview, the Video and
// General pages and the frame-rate corner.
#include "ui/menu_pages.h"

// The Controls page. Stand-in: a line saying the page is not built.
void controls_page(float scale);
// Whether the Controls page used this frame's Back press. Stand-in: never.
bool controls_ui_took_back(void);

// The name-entry window. Stand-in: draws nothing.
void name_entry_draw(float scale);
