/*
 * Settles whether the data folder lies in a cloud-synced folder and draws a warning box with a
 * size estimate. launcher_cloud_check leaves its answer in g_onedrive and g_onedrive_name.
 * onedrive_notice starts an estimate on a detached thread when its key changes, and draws nothing
 * until g_od_gb holds a figure. The button pressed comes back as a number, which onedrive_answer
 * turns into a folder window or a saved setting.
 */
#include "ui/start/launcher_cloud.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <SDL3/SDL.h>

#include "imgui.h"
#include "platform/plat_files.h"
#include "core/data/rt_paths.h"
#include "core/data/settings.h"
#include "setup/romfs_find.h"
#include "setup/rt_remove.h"
#include "ui/i18n/i18n.h"
#include "ui/start/launcher_settings.h"
#include "ui/start/launcher_state.h"

namespace {

// The key of the last estimate started; one byte 0x02 matches no key, so
// the first notice always starts one.
std::string g_od_for(1, '\x02');

void text_f(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void text_f(const char *fmt, ...) {
  char line[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  ImGui::TextWrapped("%s", line);
}

}  // namespace

void launcher_cloud_check(void) {
  // The flag starts at -1, so a negative value means the question is still open.
  if (g_onedrive.load() >= 0) return;
  const char *name = nullptr;
  if (const char *test = getenv("CORVHOST_TEST_ONEDRIVE")) {
    if (atoi(test) != 0) name = "OneDrive";
  } else {
    name = plat_cloud_synced(rt_data_root());
  }
  // The name goes in before the flag, so a thread that sees the flag at 1 also finds a name.
  g_onedrive_name = name;
  g_onedrive = name ? 1 : 0;
  if (name)
    fprintf(stderr, "[launcher] the data folder is synced by %s%s: %s\n", name,
            g_settings.onedrive_kept ? " (kept there)" : "", rt_data_root());
}

double onedrive_estimate(const std::string &key) {
  if (key.empty()) return double(rt_tree_size(rt_data_root())) / 1e9;
  if (key == "\x01") return 6.7;
  char exefs[RT_RESOLVED_MAX] = "", romfs[RT_RESOLVED_MAX] = "";
  unsigned char package = 0;
  romfs_find_game(key.c_str(), exefs, sizeof exefs, romfs, sizeof romfs, &package);
  if (!exefs[0] || !romfs[0]) return 6.7;
  // Decimal gigabytes plus a fixed 0.4: folders of 3 and 2 billion bytes give 5.4.
  return double(rt_tree_size(exefs) + rt_tree_size(romfs)) / 1e9 + 0.4;
}

void *onedrive_size_thread(void *arg) {
  std::string *key = static_cast<std::string *>(arg);
  const int job = g_od_job.load();
  const double gb = onedrive_estimate(*key);
  // A slow estimate for an older key never replaces a newer one.
  if (g_od_job.load() == job) g_od_gb.exchange(gb);
  delete key;
  return nullptr;
}

int onedrive_notice(float scale, float width, bool whole) {
  std::string key;
  bool busy;
  {
    // The lock covers just these copies; drawing works on them afterwards.
    std::lock_guard<std::mutex> hold(g_lock);
    key = whole ? "" : g_src.empty() ? "\x01" : g_src;
    busy = g_busy;
  }
  if (key != g_od_for) {
    g_od_for = key;
    g_od_job++;
    try {
      // The thread gets a heap copy of the key because it outlives this call; it deletes the copy
      // itself.
      std::thread(onedrive_size_thread, new std::string(key)).detach();
    } catch (...) {
    }
  }
  const double gb = g_od_gb.load();
  if (gb < 0) return 0;
  const char *name = g_onedrive_name.load();
  if (!name) name = "";
  int answer = 0;
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.03f, 0.04f, 0.05f, 0.86f));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 14 * scale);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24 * scale, 18 * scale));
  ImGui::BeginChild("##onedrive", ImVec2(width, 0),
                    ImGuiChildFlags_AlwaysUseWindowPadding | ImGuiChildFlags_AutoResizeY | ImGuiChildFlags_NavFlattened);
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.72f, 0.4f, 1.0f));
  text_f(L("!  This folder is synced by %s"), name);
  ImGui::PopStyleColor();
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.86f, 0.85f, 0.8f, 1.0f));
  // Estimates below 1 are shown as 1, so 0.3 reads as about 1 GB, not 0.
  text_f(L("About %.0f GB of game files will upload to your %s."), gb > 1 ? gb : 1.0, name);
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 4 * scale));
  if (!rt_data_root_fixed()) {
    if (busy) ImGui::BeginDisabled();
    if (ImGui::Button(L("Choose another folder"))) answer = 2;
    if (busy) ImGui::EndDisabled();
    ImGui::SameLine();
  }
  if (ImGui::Button(L("Keep it here"))) answer = 1;
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  return answer;
}

void onedrive_answer(int answer) {
  if (answer == 2) {
    launcher_window_open(LAUNCHER_DATA_FOLDER);
  } else if (answer == 1) {
    g_settings.onedrive_kept = 1;
    settings_save();
    fprintf(stderr, "[launcher] %s warning: kept here\n", g_onedrive_name.load() ? g_onedrive_name.load() : "");
  }
}
