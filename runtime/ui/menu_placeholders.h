// The menu's shared declarations: every page and overlay the menu frame
// and the tabs call, and the translations.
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

// The Controls page and the name entry.
#include "ui/menu_controls.h"
#include "ui/menu_name_entry.h"
