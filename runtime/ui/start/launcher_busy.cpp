/*
 * Turns the state shared by a setup job or shader preparation into a progress panel drawn anew on
 * each call. draw_busy_overlay copies the job text and progress under g_lock, lets the lock go,
 * then sizes the panel from measured text, draws it and reads its buttons. The buttons end no work
 * here: they set g_cancel_build, g_prep_skip_ask and g_prep_skip, and the panel changes its labels
 * by those flags. Status texts arrive in English and shown() recognises them by their wording to
 * translate them, so a text and its format here must change together.
 */
#include "ui/start/launcher_busy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "platform/plat_files.h"
#include "ui/start/launcher_setup.h"
#include "ui/start/launcher_state.h"
#include "ui/toolkit/plastic.h"
#include "ui/i18n/i18n.h"

namespace {

// Packed alpha, blue, green, red in ImGui's default order: red is c9, green b6, blue 91, fully
// opaque.
const ImU32 kSecondary = 0xff91b6c9;

// The test busy_shorten gets from the overlay. `ctx` points to the room in pixels, and the width
// is measured in the current font, so the font the line is drawn in must be pushed before the
// call.
bool fits_width(const std::string &s, void *ctx) { return ImGui::CalcTextSize(s.c_str()).x <= *static_cast<float *>(ctx); }

// A pill button of the overlay; true when clicked.
bool pill(ImDrawList *dl, ImVec2 min, ImVec2 max, const char *label, bool allow_hot, float B) {
  // With `allow_hot` false the pill neither lights up nor reports a click, as the return value
  // needs `hot` too. The overlay uses that to turn a button off once it was used.
  const bool hot = allow_hot && ImGui::IsMouseHoveringRect(min, max);
  const PlasticTheme &t = plastic_theme();
  const float r = (hot ? 6 : 4.5f) * B;
  ImVec4 c = hot ? t.col[6] : t.col[5];
  c.w *= hot ? 1.0f : 0.7f;
  plastic_pill(dl, min, max, (max.y - min.y) / 2, c, r, 0.6f, B, hot);
  const ImVec2 ts = ImGui::CalcTextSize(label);
  dl->AddText(ImVec2((min.x + max.x - ts.x) / 2, (min.y + max.y - ts.y) / 2), t.packed[hot ? 2 : 3], label);
  return hot && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
}

// A refused delete's texts, by rt_remove_cause.
const char *const kDeleteRefused[] = {
    i18n_text("Couldn't delete the game files. They aren't in CORV Zazere's data folder."),
    i18n_text("Couldn't delete the game files: %s is a link to files elsewhere. Remove the link first."),
    i18n_text("Couldn't delete the game files: another disk or folder is mounted on %s. Unmount it first."),
    i18n_text("Couldn't delete all of the game files: %s is still there."),
};

// The `false` turns key repeat off: a held key counts once, on the frame it goes down. The skip
// question relies on this, since Escape both opens and closes it.
bool pressed(ImGuiKey a, ImGuiKey b) { return ImGui::IsKeyPressed(a, false) || ImGui::IsKeyPressed(b, false); }

}  // namespace

// A negative g_prep_frac or g_build_frac means that phase isn't running. Preparation wins over a
// build, and a build over g_done / g_total. The latter fills the first tenth of the bar and the
// build the rest: 30 of 60 done gives 0.05, a build at 0.5 gives 0.1 + 0.45 = 0.55. With
// g_copy_skipped set the build has the whole bar, so 0.5 stays 0.5.
float busy_fraction(bool shot, bool waiting) {
  const float prep = g_prep_frac.load(), build = g_build_frac.load();
  if (shot && prep < 0) return 0.42f;
  if (waiting && prep < 0) return 0.99f;
  if (prep >= 0) return std::min(prep, 1.0f);
  float f = 0;
  // Read once, so the test for zero and the division below use the same value.
  const uint64_t total = g_total.load();
  if (build >= 0) f = g_copy_skipped.load() ? build : 0.1f + 0.9f * build;
  else if (total != 0) f = 0.1f * float(double(g_done.load()) / double(total));
  // Held at 0.99 so the bar doesn't look finished while the job still runs.
  return std::clamp(f, 0.0f, 0.99f);
}

// Works backwards from the finished English text: it finds the format the text was made from,
// takes the values out and puts them into the translated format. A text that fits no format or
// frame is looked up whole by L().
std::string shown(const std::string &text) {
  int a = 0, b = 0;
  char buf[400];
  static const char *const fmts[2] = {
      "Game files incomplete, %d of %d files",
      "The romfs folder only has %d of the game's %d files, usually from a copy or unzip that stopped partway. Copy "
      "them again and choose the folder again."};
  for (const char *f : fmts) {
    // Both numbers read back and the whole text consumed: this is the format.
    int end = 0;
    // sscanf doesn't count %n in its result, and it returns 2 even when the words after the second
    // number differ. `end` then stays 0 and the text is refused. "Game files incomplete, 12 of 40
    // files" gives 12, 40 and an end of 37, its full length.
    std::string scan = std::string(f) + "%n";
    if (sscanf(text.c_str(), scan.c_str(), &a, &b, &end) == 2 && size_t(end) == text.size()) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // The translated format takes the two ints in the order they were read, so a translation has
      // to keep both conversions.
      snprintf(buf, sizeof buf, L(f), a, b);
#pragma GCC diagnostic pop
      return buf;
    }
  }
  std::string out;
  if (L_frame(text.c_str(), kDeleteRefused, std::size(kDeleteRefused), &out)) return out;
  if (L_frame(text.c_str(), kSetupPathHints, std::size(kSetupPathHints), &out)) return out;
  return L(text.c_str());
}

// Causes other than link, mount and stayed get the first text, which names no path. The result
// stays in English because shown() matches it against the same kDeleteRefused frames.
std::string delete_refused_text(const rt_remove_result &why) {
  const char *frame = kDeleteRefused[0];
  if (why.cause == RT_REMOVE_LINK) frame = kDeleteRefused[1];
  if (why.cause == RT_REMOVE_MOUNT) frame = kDeleteRefused[2];
  if (why.cause == RT_REMOVE_STAYED) frame = kDeleteRefused[3];
  // The path whole, as the player would look for it: the game folder is
  // named relative to the data root, where the process works.
  std::string path = why.path;
  // The path is set back when the conversion fails, so the message names the path as it was given,
  // whatever the call left in `path`.
  if (!path.empty() && path[0] != '/' && !plat_absolute_text(why.path, path)) path = why.path;
  std::string text = frame;
  // The first text has no %s and passes unchanged. The path goes in by replace, not through
  // printf, so a % in a folder name is kept as it is.
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

// Two of the hints are built in the static `h`, so the pointer holds until a later call builds
// another one. Copy the text to keep it longer.
const char *status_hint(const std::string &status) {
  static std::string h;
  // Compares the start only, because the file counts after it vary. The other statuses must match
  // whole.
  if (status.rfind("Game files incomplete", 0) == 0)
    return L("Some of the game's files are missing, usually from a copy or unzip that stopped partway. Copy your game "
             "files again, then choose that folder and set them up again.");
  if (status == "Game not built yet")
    return L("Set up the game files to build it. It takes a few minutes and you only do it once.");
  if (status == "Your game files are damaged") {
    h = shown(damaged_hint(game_folder_path() + "/exefs/main"));
    return h.c_str();
  }
  if (status == "Wrong version of the game") {
    h = shown(version_hint(g_root + "/exefs"));
    return h.c_str();
  }
  return L("Set up the game files to play.");
}

// The tail keeps its three blanks and the percent, so progress stays readable: "Copying abcdef
// 42%" may become "Copying abc...   42%". A line without three blanks comes back whole even if it
// doesn't fit, and so does "..." with the tail once nothing is left to drop.
std::string busy_shorten(const std::string &line, bool (*fits)(const std::string &, void *), void *ctx) {
  if (fits(line, ctx)) return line;
  const size_t cut = line.rfind("   ");
  if (cut == std::string::npos) return line;
  std::string head = line.substr(0, cut);
  const std::string tail = line.substr(cut);
  while (!head.empty()) {
    // Drop one UTF-8 code point from the end.
    size_t n = head.size() - 1;
    while (n > 0 && (uint8_t(head[n]) & 0xC0) == 0x80) n--;
    // `n` now stands on the lead byte, so the whole character goes. For C3 A9 it steps back from
    // A9 to C3 and both bytes are dropped; cutting at A9 would leave half a character.
    head.resize(n);
    std::string s = head + "..." + tail;
    if (fits(s, ctx) || head.empty()) return s;
  }
  return "..." + tail;
}

void draw_busy_overlay(ImVec2 S, const std::string &job_given, bool shot, bool waiting) {
  // The status and the steps' progress read at one moment: the worker
  // changes a step and its status together, so each heading shows its own
  // step's status. A job that ended since the frame looked (its outcome is
  // up now) has no step left to show.
  std::string job = job_given;
  float prep = 0, build = 0;
  {
    // Held for the copies only, so the worker doesn't wait for the drawing.
    std::lock_guard<std::mutex> hold(g_lock);
    if (!shot && !waiting && !g_busy) return;
    if (!shot && !waiting) job = g_job;
    prep = g_prep_frac.load();
    build = g_build_frac.load();
  }
  ImDrawList *dl = ImGui::GetForegroundDrawList();
  // Sizes are written for a window 1080 high and scaled by B: at 2160, B is 2 and 900 * B is 1800
  // pixels.
  const float B = S.y / 1080;
  const PlasticTheme &t = plastic_theme();
  const bool auto_update = g_auto_update.load();
  if (!auto_update) dl->AddRectFilled(ImVec2(0, 0), S, IM_COL32(0, 0, 0, 170));
  float f = busy_fraction(shot, waiting);
  const bool preparing = waiting || prep >= 0;
  const bool building = !preparing && build >= 0;
  const char *title = preparing      ? L("Preparing shaders")
                      : auto_update  ? L("Updating the game")
                      : building     ? L("Compiling the game")
                                     : L("Setting up the game files");
  // One load gives a pair that belongs together: done in the upper 32 bits, total in the lower.
  // 0x0000000500000014 is 5 of 20.
  const uint64_t counts = g_prep_count.load();
  const uint32_t done = uint32_t(counts >> 32), total = uint32_t(counts);
  const bool with_counts = preparing && total != 0 && prep >= 0;
  // Replaces the fraction from busy_fraction so that bar, percent and counts agree: 5 of 20 fills
  // a quarter and reads 25%.
  if (with_counts) f = float(done) / float(total);
  // Cut, not rounded: 149 of 200 is 74.5 and shows 74%.
  const int pct = int(100 * f);
  char line[600];
  // The three blanks put before the percent below are where busy_shorten splits the line, so the
  // two must change together.
  const std::string step_status = preparing ? std::string() : shot ? L("Setting up the game files...") : shown(job);
  if (preparing) snprintf(line, sizeof line, "%d%%", pct);
  else snprintf(line, sizeof line, "%s   %d%%", step_status.c_str(), pct);
  // With CORVHOST_FRAME_LOG each heading and status (without the percent)
  // the panel shows goes to the log as it changes, for tests that follow a
  // setup.
  static const bool frame_log = getenv("CORVHOST_FRAME_LOG") != nullptr;
  static std::string logged;
  if (frame_log && logged != std::string(title) + " | " + step_status) {
    logged = std::string(title) + " | " + step_status;
    fprintf(stderr, "[launcher] busy: %s\n", logged.c_str());
  }
  const bool explain = building && !auto_update;
  const char *explain_text = L("This only needs to be done once and may take a while.");

  ImFont *title_font = g_font_menu ? g_font_menu : ImGui::GetFont();
  ImFont *small = g_font_small ? g_font_small : ImGui::GetFont();
  // The title is measured and drawn with an explicit size, which skips ImGui's own scaling, so
  // FontScaleMain is applied by hand. PushFont below applies it by itself.
  const float title_size = title_font->LegacySize * 0.75f * ImGui::GetStyle().FontScaleMain;
  // From here to PopFont, CalcTextSize measures in this font, also inside pill and fits_width. A
  // return added in between would leave the font pushed.
  ImGui::PushFont(small, small->LegacySize * 0.85f);
  const float M = ImGui::CalcTextSize("A").y;
  const ImVec2 title_ts = title_font->CalcTextSizeA(title_size, FLT_MAX, 0, title);
  // The width starts at 60% of the window or 900 * B, whichever is less, grows to the widest text
  // plus 48 * B on each side, and is capped last to leave 16 * B beside the panel. At 1920x1080
  // that is 900 at first, 1096 for a text 1000 wide, and 1888 at most.
  float w = std::min(0.6f * S.x, 900 * B);
  if (explain) w = std::max(w, ImGui::CalcTextSize(explain_text).x + 96 * B);
  std::string status = with_counts ? std::string() : std::string(line);
  if (!with_counts) w = std::max(w, ImGui::CalcTextSize(line).x + 96 * B);
  w = std::max(w, title_ts.x + 96 * B);
  w = std::min(w, S.x - 32 * B);
  if (!with_counts) {
    // The same side margins as above, so the line loses characters when the cap made the panel too
    // narrow for it.
    float room = w - 96 * B;
    status = busy_shorten(status, fits_width, &room);
  }
  const bool buttons = preparing || building;
  // Adds up the steps `y` takes below, so a changed gap has to change in both places. The button's
  // top lies 50 * B + M above the panel's bottom and the text ends 68 * B + M above it, which
  // leaves 18 * B between them.
  float h = 36 * B + title_ts.y + 30 * B + 24 * B + 26 * B + M + (explain ? M + 14 * B : 0) + 40 * B +
            (buttons ? 28 * B + M : 0);
  const ImVec2 p0((S.x - w) / 2, (S.y - h) / 2), p1(p0.x + w, p0.y + h);
  plastic_panel(dl, p0, p1, B);
  float y = p0.y + 36 * B;
  dl->AddText(title_font, title_size, ImVec2((S.x - title_ts.x) / 2, y), t.packed[8], title);
  y += title_ts.y + 30 * B;
  plastic_progress(dl, ImVec2(p0.x + 48 * B, y), ImVec2(p1.x - 48 * B, y + 24 * B), f, B);
  y += 24 * B + 26 * B;
  if (with_counts) {
    // Digits in fields of the widest digit, so the line stays put while the numbers change.
    float digit = 0;
    for (char c = '0'; c <= '9'; c++) digit = std::max(digit, ImGui::CalcTextSize(std::string(1, c).c_str()).x);
    char pcts[8], dones[16], totals[16];
    snprintf(pcts, sizeof pcts, "%d%%", pct);
    snprintf(dones, sizeof dones, "%u", done);
    snprintf(totals, sizeof totals, "/%u", total);
    const float pct_w = 3 * digit + ImGui::CalcTextSize("%").x, sep_w = ImGui::CalcTextSize("  \xC2\xB7  ").x;
    // `totals` starts with the slash, hence the - 1: "/1200" reserves four digits for the done
    // count, and 7 and 1200 both end right before the slash.
    const float done_w = float(strlen(totals) - 1) * digit, tot_w = ImGui::CalcTextSize(totals).x;
    float x = (S.x - (pct_w + sep_w + done_w + tot_w)) / 2;
    dl->AddText(ImVec2(x + pct_w - ImGui::CalcTextSize(pcts).x, y), t.packed[0], pcts);
    x += pct_w;
    dl->AddText(ImVec2(x, y), kSecondary, "  \xC2\xB7  ");
    x += sep_w;
    dl->AddText(ImVec2(x + done_w - ImGui::CalcTextSize(dones).x, y), kSecondary, dones);
    dl->AddText(ImVec2(x + done_w, y), kSecondary, totals);
  } else {
    dl->AddText(ImVec2((S.x - ImGui::CalcTextSize(status.c_str()).x) / 2, y), t.packed[0], status.c_str());
  }
  y += M;
  if (explain) {
    y += 14 * B;
    dl->AddText(ImVec2((S.x - ImGui::CalcTextSize(explain_text).x) / 2, y), kSecondary, explain_text);
  }
  const float bh = M + 16 * B, by1 = p1.y - 34 * B, by0 = by1 - bh;
  const bool skipping = g_prep_skip.load() != 0;
  if (building) {
    const bool cancelling = g_cancel_build.load();
    const float bw = 300 * B;
    const bool click = pill(dl, ImVec2((S.x - bw) / 2, by0), ImVec2((S.x + bw) / 2, by1),
                            cancelling ? L("Cancelling...") : L("Cancel"), !cancelling, B);
    // The request stays set and the pill then reads "Cancelling..." and takes no more clicks.
    if (click || pressed(ImGuiKey_GamepadFaceRight, ImGuiKey_Escape)) g_cancel_build = true;
  } else if (preparing) {
    const char *label = skipping ? L("Skipping...") : L("Skip");
    const float bw = ImGui::CalcTextSize(label).x + 44 * B;
    // Off while a skip is under way or the question is up, so the keys below then belong to the
    // question.
    const bool idle = !skipping && !g_prep_skip_ask;
    const bool click = pill(dl, ImVec2((S.x - bw) / 2, by0), ImVec2((S.x + bw) / 2, by1), label, idle, B);
    if (idle && (click || pressed(ImGuiKey_GamepadFaceRight, ImGuiKey_Escape))) {
      // The question is drawn from the next frame on, by the else branch. Escape and the right
      // face button also mean "no" there, so handling both in one frame would close it with the
      // press that opened it.
      g_prep_skip_ask = true;
    } else if (g_prep_skip_ask && !skipping) {
      dl->AddRectFilled(p0, p1, IM_COL32(0, 0, 0, 120), 14 * B);
      const char *q = L("Shaders will compile while you play instead, so expect some pop-in.");
      const char *yes = L("Yes, skip"), *no = L("No, wait");
      const float qw = ImGui::CalcTextSize(q).x;
      const float btn_w = std::max(ImGui::CalcTextSize(yes).x, ImGui::CalcTextSize(no).x) + 64 * B,
                  btn_h = M + 20 * B;
      // Wide enough for the question or for both buttons with their gap: a question of 500 and
      // buttons of 150 at B = 1 give max(500, 324) + 96 = 596.
      const float pw = std::min(std::max(qw, 2 * btn_w + 24 * B) + 96 * B, S.x - 32 * B);
      const float ph = 40 * B + M + 28 * B + btn_h + 40 * B;
      const ImVec2 q0((S.x - pw) / 2, (S.y - ph) / 2), q1(q0.x + pw, q0.y + ph);
      plastic_panel(dl, q0, q1, B);
      dl->AddText(ImVec2((S.x - qw) / 2, q0.y + 40 * B), t.packed[0], q);
      // Both buttons keep 12 * B from the middle of the window, which makes the 24 * B gap counted
      // in the width.
      const float yb = q0.y + 40 * B + M + 28 * B, xl = S.x / 2 - 12 * B - btn_w, xr = S.x / 2 + 12 * B;
      const ImVec2 y0(xl, yb), y1(xl + btn_w, yb + btn_h), n0(xr, yb), n1(xr + btn_w, yb + btn_h);
      const bool over_yes = ImGui::IsMouseHoveringRect(y0, y1);
      const bool yes_click = pill(dl, y0, y1, yes, over_yes, B);
      // "No, wait" is the default: lit unless the mouse is on "Yes, skip".
      plastic_pill(dl, n0, n1, btn_h / 2, over_yes ? t.col[5] : t.col[6], 6 * B, 0.6f, B, !over_yes);
      const ImVec2 nts = ImGui::CalcTextSize(no);
      dl->AddText(ImVec2((n0.x + n1.x - nts.x) / 2, (n0.y + n1.y - nts.y) / 2), t.packed[over_yes ? 3 : 2], no);
      // Drawn without pill(), which would light it on hover alone, so the click is tested here.
      const bool no_click = ImGui::IsMouseHoveringRect(n0, n1) && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
      // Yes is tested first and wins if both answers come in one frame. It sets g_prep_skip, which
      // also keeps the question from opening again while the skip is under way.
      if (yes_click || pressed(ImGuiKey_GamepadFaceUp, ImGuiKey_Space)) {
        g_prep_skip = 1;
        g_prep_skip_ask = false;
      } else if (no_click || pressed(ImGuiKey_GamepadFaceDown, ImGuiKey_Enter) ||
                 pressed(ImGuiKey_GamepadFaceRight, ImGuiKey_Escape)) {
        g_prep_skip_ask = false;
      }
    }
  }
  ImGui::PopFont();
}
