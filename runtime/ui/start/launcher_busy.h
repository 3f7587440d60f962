// The start screen's busy overlay: the progress panel over the screen while
// a setup job or a shader preparation runs (with Cancel, or Skip and its
// question), and the display forms of job and status texts.
#pragma once

#include <string>

#include "imgui.h"
#include "setup/rt_remove.h"

// Draws the panel for one frame into the foreground list and handles its
// buttons. `job` is the job title copied under g_lock; `shot` the screenshot
// test mode; `waiting` PLAY waiting for the background preparation.
void draw_busy_overlay(ImVec2 display_size, const std::string &job, bool shot, bool waiting);
// The bar's fill for the current progress values (0..1).
float busy_fraction(bool shot, bool waiting);
// The display form of a job or status text.
std::string shown(const std::string &text);
// The player's text, in English as it is published and logged, for a delete
// of the game files that `why` refused: what stood in the way and where
// (shown() puts it into the menu language, the path as it is).
std::string delete_refused_text(const rt_remove_result &why);
// The hint under a game-files status text.
const char *status_hint(const std::string &status);
// Shortens `line` (its part before the last three blanks) with "..." until
// `fits` accepts it.
std::string busy_shorten(const std::string &line, bool (*fits)(const std::string &, void *), void *ctx);
