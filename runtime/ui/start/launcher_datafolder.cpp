/*
 * Runs the modal dialog that moves the data folder or switches to another, and a small notice
 * popup beside it. A picked path arrives in g_df_pick under g_lock; take_pick examines it and
 * opens the dialog. From then on g_df selects the screen: 1 the choice, 2 the move in progress, 3
 * the outcome, 0 closed. The move runs on its own thread and reports through g_df_step, g_df_frac
 * and g_df_result, which moving polls as it draws. A switch and a finished move both end in a
 * restart, so the code after restart() matters when that call returns.
 */
#include "ui/start/launcher_datafolder.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/plat_files.h"
#include "core/data/rt_paths.h"
#include "core/data/settings.h"
#include "setup/rt_data_texts.h"
#include "setup/rt_move.h"
#include "ui/i18n/i18n.h"
#include "ui/start/launcher_settings.h"
#include "ui/start/launcher_state.h"
#include "ui/menu/menu_style.h"
#include "ui/toolkit/plastic.h"

namespace {

const char *const kNoRestart = i18n_text("Couldn't restart CORV Zazere. Start it again to use the new folder.");
const ImVec4 kError = ImGui::ColorConvertU32ToFloat4(0xff8ca4f2);

// A data-folder error in the menu language: the setup layer's texts by
// their frames (the path and the system's reason kept as they are), the
// popup's own by their rows.
std::string error_text(const char *english) {
  std::string out;
  if (L_frame(english, rt_data_texts, rt_data_text_count, &out)) return out;
  return L_line(english);
}

bool back_pressed(void) {
  // The false turns key repeat off, so a held Escape counts as one press.
  return ImGui::IsKeyPressed(ImGuiKey_GamepadFaceRight, false) || ImGui::IsKeyPressed(ImGuiKey_Escape, false);
}

void text_f(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void text_f(const char *fmt, ...) {
  char line[2600];  // room for a whole path (RT_RESOLVED_MAX) in a sentence
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  ImGui::TextWrapped("%s", line);
}

// A path as lines no wider than `width` in the current font, broken after
// a '/' where one fits and inside a name only when the name alone is wider,
// so a long path is shown whole instead of running past the popup.
std::string path_lines(const char *path, float width) {
  std::string out, line;
  size_t good = 0;  // in `line`: just after its last '/'
  auto wide = [&](const std::string &t) { return ImGui::CalcTextSize(t.c_str()).x > width; };
  for (const char *p = path; *p;) {
    // Takes one whole UTF-8 character. Continuation bytes have the form 10xxxxxx, so the two bytes
    // C3 A9 are added together and a line break can't split them.
    size_t n = 1;
    while ((p[n] & 0xC0) == 0x80) n++;
    line.append(p, n);
    p += n;
    // A line holding just the new character isn't broken, so even a width below one glyph still
    // makes progress.
    if (line.size() > n && wide(line)) {
      // Break after the last '/', else before the character just added.
      const size_t at = good > 0 ? good : line.size() - n;
      out += line.substr(0, at) + "\n";
      line.erase(0, at);
      good = 0;
    }
    // Runs after a possible break, so the position counts within what is left of the line.
    if (line.back() == '/') good = line.size();
  }
  return out + line;
}

// The path in the disabled colour, whole, in lines that fit the popup.
void path_text(const char *path, float width) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextUnformatted(path_lines(path, width).c_str());
  ImGui::PopStyleColor();
}

// The popup's safe button takes the focus when its state is first drawn,
// and the focus shows at once: a popup never opens with nothing lit.
int g_focused_state = 0;
void focus_default(void) {
  // Focus is set once per state, or the player could not move off the button. SetKeyboardFocusHere
  // acts on the next widget, so the call belongs directly before the safe button.
  if (g_focused_state == g_df) return;
  g_focused_state = g_df;
  ImGui::SetKeyboardFocusHere();
  ImGui::SetNavCursorVisible(true);
}

// A restarted runtime must not open the dialog again for the test switch.
void restart(void) {
  setenv("CORVHOST_LAUNCHER_DATA_PICK", "", 1);
  rt_paths_restart();
}

// Use it / Start fresh: the picked folder becomes the data root as it is.
void switch_to_target(void) {
  // The flag stands in for a button press on each frame, so it is spent before the switch begins.
  g_df_auto_fresh = false;
  launcher_stop_prep();
  settings_save();
  fprintf(stderr, "[launcher] data folder: switching to %s\n", g_df_t.path);
  // Success and failure both end in state 3, which shows whatever text g_df_err then holds.
  if (rt_data_use(g_df_t.path, g_df_err, sizeof g_df_err)) {
    restart();
    snprintf(g_df_err, sizeof g_df_err, "%s", kNoRestart);
  }
  g_df = 3;
}

void start_move(void) {
  g_df_auto_move = false;
  // Waits for the background preparation to end, and the settings are written next, so both are
  // done before the copying starts.
  launcher_stop_prep();
  settings_save();
  g_df = 2;
  // The reset comes before the thread starts: a -1 left by an earlier cancelled move would
  // otherwise be read by moving as the end of this one.
  g_df_step.exchange(0);
  g_df_frac.exchange(0);
  g_df_result.exchange(0);
  g_df_err[0] = 0;
  fprintf(stderr, "[launcher] data folder: moving to %s\n", g_df_t.path);
  try {
    // The thread uses g_df_t.path and g_df_err in place, without copies. take_pick leaves g_df_t
    // alone while g_df isn't 0.
    std::thread(df_move_thread, nullptr).detach();
  } catch (...) {
    snprintf(g_df_err, sizeof g_df_err, "%s", i18n_text("Couldn't start the move."));
    g_df = 3;
  }
}

// Call it between the popup's begin and EndPopup, since CloseCurrentPopup acts on the popup being
// built. Clearing g_focused_state lets the next opening set its focus again.
void close_popup(void) {
  g_df = 0;
  g_focused_state = 0;
  ImGui::CloseCurrentPopup();
}

void take_pick(void) {
  std::string pick;
  bool busy;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The swap empties the shared pick, so it is handled once. A pick that arrives while the
    // dialog is open or g_busy is set is dropped, not kept for later.
    pick.swap(g_df_pick);
    busy = g_busy;
  }
  if (pick.empty() || g_df != 0 || busy) return;
  rt_data_target(pick.c_str(), &g_df_t);
  // A refused target isn't looked up; null here means that choice draws no sync warning.
  g_df_cloud = g_df_t.error[0] ? nullptr : plat_cloud_synced(g_df_t.path);
  fprintf(stderr, "[launcher] data folder picked: %s%s%s\n", g_df_t.path, g_df_t.error[0] ? ": " : "",
          g_df_t.error);
  g_df = 1;
  ImGui::OpenPopup("##datafolder");
}

// Draws one of three layouts: a refused target with OK, a folder that already has data, or a
// folder to move to or start in. Back counts as the safe button. Closing waits until the end, and
// the branches that start something return first, so Back in the same frame can't close the dialog
// under them.
void choice(float k, bool back) {
  path_text(g_df_t.path, 900 * k);
  if (g_df_cloud) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 0.72f, 0.4f, 1));
    text_f(L("This folder is synced by %s too."), g_df_cloud);
    ImGui::PopStyleColor();
  }
  ImGui::Spacing();
  const ImVec2 button(240 * k, 0);
  bool closing = back;
  if (g_df_t.error[0]) {
    ImGui::PushStyleColor(ImGuiCol_Text, kError);
    ImGui::TextWrapped("%s", error_text(g_df_t.error).c_str());
    ImGui::PopStyleColor();
    ImGui::Spacing();
    focus_default();
    if (ImGui::Button(L("OK"), button)) closing = true;
  } else if (g_df_t.has_data) {
    ImGui::TextWrapped("%s", L("This folder already has CORV Zazere data. Use it?"));
    ImGui::Spacing();
    // Cancel on the left, where every confirmation has its safe answer.
    focus_default();
    if (ImGui::Button(L("Cancel"), button)) closing = true;
    ImGui::SameLine();
    if (ImGui::Button(L("Use it"), button) || g_df_auto_fresh) {
      switch_to_target();
      return;
    }
  } else {
    text_f(L("Move your saves, seeds, settings and game files there, %.1f GB in all, or start fresh?"),
           double(g_df_t.bytes) / 1e9);
    // With 12 GB needed and 9.5 GB free, Move is greyed out and the text gives 9.5. Start fresh
    // stays available, as it has no space condition.
    const bool room = g_df_t.free >= g_df_t.needed;
    if (!room) {
      ImGui::PushStyleColor(ImGuiCol_Text, kError);
      text_f(L("Not enough space there. Only %.1f GB is free."), double(g_df_t.free) / 1e9);
      ImGui::PopStyleColor();
    }
    ImGui::Spacing();
    focus_default();
    if (ImGui::Button(L("Cancel"), button)) closing = true;
    ImGui::SameLine();
    if (!room) ImGui::BeginDisabled();
    // The press is kept in a variable so that EndDisabled is reached before start_move leads to
    // the return.
    const bool move = ImGui::Button(L("Move"), button);
    if (!room) ImGui::EndDisabled();
    // The automatic press obeys the same space condition; without room the dialog simply stays
    // open.
    if ((move || g_df_auto_move) && room) {
      start_move();
      return;
    }
    ImGui::SameLine();
    if (ImGui::Button(L("Start fresh"), button) || g_df_auto_fresh) {
      switch_to_target();
      return;
    }
  }
  if (closing) close_popup();
}

void moving(float k, bool back) {
  // Read once, so the text, the bar and the branches below agree on one outcome even if the thread
  // finishes during this frame.
  const int result = g_df_result.load();
  int step = g_df_step.load();
  // Keeps the index inside stage's three entries; a step of 3 would show the last text.
  step = step < 0 ? 0 : step > 2 ? 2 : step;
  static const char *const stage[3] = {"Copying...", "Checking the copy...", "Removing the old copy..."};
  const char *line = result == 1 ? L("Restarting...") : g_df_cancelling ? L("Cancelling...") : L(stage[step]);
  ImGui::TextUnformatted(line);
  plastic_progress_bar(result == 1 ? 1.0f : g_df_frac.load(), ImVec2(900 * k, 0), nullptr, k);
  // Cancelling is offered in steps 0 and 1. Once the old copy is being removed, there is no button
  // and Back is ignored.
  if (result == 0 && step < 2) {
    ImGui::Spacing();
    if (g_df_cancelling) ImGui::BeginDisabled();
    focus_default();
    const bool cancel = ImGui::Button(L("Cancel"), ImVec2(240 * k, 0));
    if (g_df_cancelling) ImGui::EndDisabled();
    if (cancel || (back && !g_df_cancelling)) {
      // This is just a request: the dialog stays in state 2 until the thread reports. If the move
      // completes first, it still counts as moved and the restart follows.
      g_df_cancelling = true;
      fprintf(stderr, "[launcher] data folder: cancelling the move\n");
      rt_data_move_cancel();
    }
  } else if (result == 1) {
    fprintf(stderr, "[launcher] data folder: moved, restarting\n");
    restart();
    snprintf(g_df_err, sizeof g_df_err, "%s", kNoRestart);
    g_df = 3;
    g_df_cancelling = false;
  } else if (result == -1) {
    fprintf(stderr, "[launcher] data folder: the move %s: %s\n", g_df_cancelling ? "was cancelled" : "failed",
            g_df_err);
    // A cancelled move closes without a message, while a failed one goes on to show g_df_err. The
    // flag is cleared after this test because the test depends on it.
    if (g_df_cancelling) close_popup();
    else g_df = 3;
    g_df_cancelling = false;
  }
}

void result_state(float k, bool back) {
  ImGui::PushStyleColor(ImGuiCol_Text, kError);
  ImGui::TextWrapped("%s", error_text(g_df_err).c_str());
  ImGui::PopStyleColor();
  text_f(L("Your data is still in %s"), path_lines(rt_data_root(), 900 * k).c_str());
  ImGui::Spacing();
  focus_default();
  if (ImGui::Button(L("OK"), ImVec2(240 * k, 0)) || back) close_popup();
}

}  // namespace

void launcher_data_pick_parse(const char *value, std::string *folder, bool *move, bool *fresh) {
  *folder = value ? value : "";
  *move = *fresh = false;
  // Searching from the end keeps a drive's colon: "C:/data:move" gives the folder "C:/data" and
  // move, while "C:/data" has the unknown tail ":/data" and stays whole.
  const size_t colon = folder->rfind(':');
  if (colon == std::string::npos) return;
  const std::string tail = folder->substr(colon);
  if (tail != ":move" && tail != ":fresh") return;
  *move = tail == ":move";
  *fresh = tail == ":fresh";
  folder->resize(colon);
}

void launcher_data_pick_switch(void) {
  const char *v = getenv("CORVHOST_LAUNCHER_DATA_PICK");
  if (!v) return;
  std::string folder;
  launcher_data_pick_parse(v, &folder, &g_df_auto_move, &g_df_auto_fresh);
  // picked_data writes the same string under this lock, possibly from the file window's thread.
  std::lock_guard<std::mutex> hold(g_lock);
  g_df_pick = folder;
}

void launcher_data_popups(ImVec2 S) {
  // Sizes are laid out for a height of 1080, so a display 2160 high doubles them.
  const float k = S.y / 1080;
  // Comes before the modal, so a pick opens the dialog in this same frame, and outside any popup,
  // so OpenPopup forms its ID at the level where the modal begins.
  take_pick();
  menu_style_begin(k);
  plastic_widgets(true);
  const ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize;
  ImGui::SetNextWindowPos(ImVec2(S.x / 2, S.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (plastic_popup_modal("##datafolder", f)) {
    const bool back = back_pressed();
    ImGui::PushFont(g_font_menu, g_font_menu->LegacySize);
    ImGui::TextColored(ImVec4(0.93f, 0.76f, 0.33f, 1), "%s", g_df == 2 ? L("Moving your data") : L("Data folder"));
    ImGui::PopFont();
    ImGui::PushFont(g_font_small, g_font_small->LegacySize);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 900 * k);
    if (g_df == 1) choice(k, back);
    else if (g_df == 2) moving(k, back);
    else if (g_df == 3) result_state(k, back);
    else close_popup();
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ImGui::EndPopup();
  } else if (g_df != 0) {
    g_df = 0;  // closed from outside
    g_focused_state = 0;
  }
  if (!g_notice.empty() && !ImGui::IsPopupOpen("##notice")) ImGui::OpenPopup("##notice");
  ImGui::SetNextWindowPos(ImVec2(S.x / 2, S.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  if (plastic_popup_modal("##notice", f)) {
    ImGui::PushFont(g_font_small, g_font_small->LegacySize);
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 900 * k);
    ImGui::TextWrapped("%s", g_notice.c_str());
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
    if (ImGui::IsWindowAppearing()) {
      ImGui::SetKeyboardFocusHere();
      ImGui::SetNavCursorVisible(true);
    }
    if (ImGui::Button(L("OK"), ImVec2(240 * k, 0)) || back_pressed()) {
      // The text doubles as the open flag: left in place, it would open the popup again on the
      // next frame.
      g_notice.clear();
      ImGui::CloseCurrentPopup();
    }
    ImGui::PopFont();
    ImGui::EndPopup();
  }
  plastic_widgets(false);
  menu_style_end();
}
