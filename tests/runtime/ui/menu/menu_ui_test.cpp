// The menu's widgets without a GPU: option rows stepped by keys, focus moving
// between rows, the pad-to-ImGui key mapping over controller families, the
// on-screen keyboard typed with the pad alone, touch gestures, and the
// menu's event filter. Each test builds ImGui frames in a context of its own.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hle/input/bind_tables.h"
#include "hle/input/input_state.h"
#include "core/data/settings.h"
#include "support/test_tmp.h"
#include "ui/i18n/i18n.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_bar.h"
#include "ui/menu/menu_style.h"
#include "ui/menu/menu_tabs.h"
#include "runtime/ui/menu/menu_test_frame.h"
#include "ui/menu/opt_rows.h"
#include "ui/toolkit/plastic.h"
#include "ui/toolkit/ui_confirm.h"
#include "ui/toolkit/touch_ui.h"
#include "ui/toolkit/ui_text.h"

namespace {

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

using menu_test::Context;
using menu_test::frame;

// A key pressed in one frame and released in the next.
void press(ImGuiKey key, const std::function<void()> &body) {
  ImGui::GetIO().AddKeyEvent(key, true);
  frame(body);
  ImGui::GetIO().AddKeyEvent(key, false);
  frame(body);
}

// A page of option rows, as the settings tabs draw it.
void page(const std::function<void()> &rows) {
  opt_frame_reset();
  opt_begin("##test", 1.0f);
  rows();
  opt_end();
}

// ---------------------------------------------------------------------------
// Option rows.

const char *kNames[] = {"One", "Two", "Three"};

struct RowCase {
  const char *what;
  enum { CHOICE, CHOICE_WRAP, SLIDER, TOGGLE, DISABLED_CHOICE } kind;
  float start;
  ImGuiKey key;
  float want;
  bool want_result;
};

class Rows : public testing::TestWithParam<RowCase> {};

TEST_P(Rows, AKeyOnTheFocusedRowStepsItsValueAsTheRowKindSays) {
  const RowCase c = GetParam();
  Context ctx;
  int choice = int(c.start);
  float slider = c.start;
  bool toggle = c.start != 0;
  bool result = false;
  auto rows = [&] {
    page([&] {
      bool r = false;
      switch (c.kind) {
        case RowCase::CHOICE: r = opt_choice("Row", &choice, kNames, 3, 0, "d", false); break;
        case RowCase::CHOICE_WRAP: r = opt_choice("Row", &choice, kNames, 3, 0, "d", true); break;
        case RowCase::SLIDER: r = opt_slider("Row", &slider, 0, 200, 5, 100, "%g%%", "d"); break;
        case RowCase::TOGGLE: r = opt_toggle("Row", &toggle, true, "d"); break;
        case RowCase::DISABLED_CHOICE:
          opt_disable_next();
          r = opt_choice("Row", &choice, kNames, 3, 0, "d", true);
          break;
      }
      result = result || r;
    });
  };
  // The first row takes the focus with the navigation cursor shown.
  opt_focus_first(true);
  frame(rows);
  frame(rows);
  if (c.kind == RowCase::DISABLED_CHOICE) {
    // The first-row request passes a disabled row by; a row request does not.
    opt_focus_row(0);
    frame(rows);
    frame(rows);
  }
  ASSERT_EQ(opt_focused_row(), 0);
  ASSERT_TRUE(GImGui->NavCursorVisible);
  result = false;
  press(c.key, rows);
  const float got = c.kind == RowCase::SLIDER ? slider : c.kind == RowCase::TOGGLE ? float(toggle) : float(choice);
  EXPECT_FLOAT_EQ(got, c.want) << c.what;
  EXPECT_EQ(result, c.want_result) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rows,
    testing::Values(RowCase{"choice: right steps", RowCase::CHOICE, 1, ImGuiKey_RightArrow, 2, true},
                    RowCase{"choice: right on the last entry stays", RowCase::CHOICE, 2, ImGuiKey_RightArrow, 2, false},
                    RowCase{"choice: left on the first entry stays", RowCase::CHOICE, 0, ImGuiKey_LeftArrow, 0, false},
                    RowCase{"choice: activating the last entry clamps", RowCase::CHOICE, 2, ImGuiKey_Enter, 2, false},
                    RowCase{"wrapping choice: activating the last wraps", RowCase::CHOICE_WRAP, 2, ImGuiKey_Enter, 0,
                            true},
                    RowCase{"wrapping choice: right on the last stays", RowCase::CHOICE_WRAP, 2, ImGuiKey_RightArrow, 2,
                            false},
                    RowCase{"out-of-range index steps from entry 0", RowCase::CHOICE, 7, ImGuiKey_RightArrow, 1, true},
                    RowCase{"slider: right snaps to the grid", RowCase::SLIDER, 123, ImGuiKey_RightArrow, 130, true},
                    RowCase{"slider: right at max clamps", RowCase::SLIDER, 200, ImGuiKey_RightArrow, 200, true},
                    RowCase{"slider: left at min stays and reports", RowCase::SLIDER, 0, ImGuiKey_LeftArrow, 0, true},
                    RowCase{"slider: activating at max wraps to min", RowCase::SLIDER, 200, ImGuiKey_Enter, 0, true},
                    RowCase{"slider: the pad's right steps", RowCase::SLIDER, 100, ImGuiKey_GamepadDpadRight, 105, true},
                    RowCase{"toggle: right flips", RowCase::TOGGLE, 1, ImGuiKey_RightArrow, 0, true},
                    RowCase{"toggle: activating flips", RowCase::TOGGLE, 0, ImGuiKey_Enter, 1, true},
                    RowCase{"disabled row: activation does nothing", RowCase::DISABLED_CHOICE, 1, ImGuiKey_Enter, 1,
                            false},
                    RowCase{"disabled row: right does nothing", RowCase::DISABLED_CHOICE, 1, ImGuiKey_RightArrow, 1,
                            false}),
    [](const testing::TestParamInfo<RowCase> &p) { return "case" + std::to_string(p.index); });

TEST(RowsFocus, DownAndUpMoveBetweenRowsOfAPaneAndStopAtItsEnds) {
  Context ctx;
  bool a = false, b = false, c = false;
  auto rows = [&] {
    page([&] {
      opt_toggle("A", &a, false, "");
      opt_toggle("B", &b, false, "");
      opt_toggle("A", &c, false, "");  // the same label twice
    });
  };
  opt_focus_first(true);
  frame(rows);
  frame(rows);
  ASSERT_EQ(opt_focused_row(), 0);
  EXPECT_EQ(opt_row_count(), 3);
  EXPECT_STREQ(opt_row_label(2), "A #2");
  EXPECT_STREQ(opt_row_label(3), "");
  // Up from the first row is left to ImGui (the tab bar above).
  EXPECT_FALSE(opt_nav_step(-1));
  for (int want : {1, 2, 2}) {
    ASSERT_TRUE(opt_nav_step(+1));
    frame(rows);
    frame(rows);
    EXPECT_EQ(opt_focused_row(), want);
  }
  ASSERT_TRUE(opt_nav_step(-1));
  frame(rows);
  frame(rows);
  EXPECT_EQ(opt_focused_row(), 1);
  // The duplicate label's row has an ImGui id of its own: flipping it left A alone.
  EXPECT_FALSE(a);
}

// A label too long for its row, on the smallest window the menu is made for
// (640 x 360), keeps clear of what the row draws on its right: it shrinks,
// breaks into two lines at a blank, and is cut only when neither is enough.
struct LabelCase {
  const char *what;
  enum { CHOICE, TOGGLE, LINK, BUTTON } kind;
  const char *label;
  bool want_two_lines;
};

class LongLabels : public testing::TestWithParam<LabelCase> {};

const std::string kLongWords = "Button icons shown beside the pad's actions";
const std::string kOneWord(60, 'x');

TEST_P(LongLabels, ALabelThatDoesNotFitStaysLeftOfItsValueAndInsideItsRow) {
  const LabelCase c = GetParam();
  Context ctx(ImVec2(640, 360));
  int choice = 2;
  bool on = true;
  OptRowBox box{};
  float font = 0;
  frame([&] {
    page([&] {
      opt_shown_next();
      switch (c.kind) {
        case LabelCase::CHOICE: opt_choice(c.label, &choice, kNames, 3, 0, "", false); break;
        case LabelCase::TOGGLE: opt_toggle(c.label, &on, false, ""); break;
        case LabelCase::LINK: opt_link(c.label, "", "Three"); break;
        case LabelCase::BUTTON: opt_button(c.label, ""); break;
      }
      box = opt_last_row_box();
      font = ImGui::GetFontSize();
    });
  });
  ASSERT_LT(box.label.x0, box.label.x1) << "the label was drawn";
  if (c.kind != LabelCase::BUTTON) {
    ASSERT_LT(box.side.x0, box.side.x1) << "the row drew its value";
    EXPECT_LT(box.label.x1, box.side.x0 - 0.3f * font) << "the label runs into the value";
  }
  EXPECT_LE(box.label.x1, box.row.x1);
  EXPECT_GE(box.label.y0, box.row.y0);
  EXPECT_LE(box.label.y1, box.row.y1);
  EXPECT_EQ(box.label.y1 - box.label.y0 > 1.2f * font, c.want_two_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongLabels,
    testing::Values(LabelCase{"arrows: the label ends before the left arrow", LabelCase::CHOICE, kLongWords.c_str(), true},
                    LabelCase{"arrows, no blank: shrunk and cut", LabelCase::CHOICE, kOneWord.c_str(), false},
                    LabelCase{"a short value, no arrows: shrinking is enough", LabelCase::TOGGLE, kLongWords.c_str(), false},
                    LabelCase{"a link's value and mark", LabelCase::LINK, kLongWords.c_str(), true},
                    LabelCase{"a button: the row's end", LabelCase::BUTTON, kOneWord.c_str(), false},
                    LabelCase{"a short label keeps one line", LabelCase::CHOICE, "Button icons", false}),
    [](const testing::TestParamInfo<LabelCase> &p) { return "case" + std::to_string(p.index); });

TEST(RowsCollect, CollectModeListsEnabledRowsWithAValueAndDrawsNothing) {
  Context ctx;
  bool on = true;
  int choice = 1;
  std::vector<OptLine> lines;
  frame([&] {
    const int before = ImGui::GetCurrentWindow()->DrawList->VtxBuffer.Size;
    opt_collect_begin(&lines);
    opt_toggle("Shown", &on, false, "");
    opt_disable_next();
    opt_toggle("Disabled", &on, false, "");
    opt_own_next();
    opt_choice("Own", &choice, kNames, 3, 0, "", false);
    opt_button("Button", "");
    opt_choice("Choice", &choice, kNames, 3, 1, "", false);
    opt_collect_end();
    EXPECT_EQ(ImGui::GetCurrentWindow()->DrawList->VtxBuffer.Size, before);
  });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].label, "Shown");
  EXPECT_EQ(lines[0].value, "On");
  EXPECT_TRUE(lines[0].changed);
  EXPECT_EQ(lines[1].value, "Two");
  EXPECT_FALSE(lines[1].changed);
}

// The Audio page stores what its rows show: a stored 1.234 shows as 123 %
// and one step right snaps to the 5 % grid, storing 1.3.
TEST(AudioPage, OneStepRightOnTheVolumeSnapsToTheGrid) {
  Context ctx;
  settings_reset_for_test();
  g_settings.volume = 1.234f;
  auto draw = [] {
    opt_frame_reset();
    audio_page(1.0f);
  };
  opt_focus_first(true);
  frame(draw);
  frame(draw);
  ASSERT_EQ(opt_focused_row(), 0);
  press(ImGuiKey_RightArrow, draw);
  EXPECT_FLOAT_EQ(g_settings.volume, 1.3f);
  // Output wraps through its two entries.
  ASSERT_TRUE(opt_nav_step(+1));
  frame(draw);
  frame(draw);
  press(ImGuiKey_Enter, draw);
  EXPECT_EQ(g_settings.audio_output, 1);
  press(ImGuiKey_Enter, draw);
  EXPECT_EQ(g_settings.audio_output, 0);
  settings_reset_for_test();
}

// ---------------------------------------------------------------------------
// Pad buttons as ImGui keys.

struct PadCase {
  int prompts;  // 1 Nintendo, 2 Xbox, 3 PlayStation
  bool by_label;
  int button;
  ImGuiKey want;
};

class PadKeys : public testing::TestWithParam<PadCase> {};

TEST_P(PadKeys, ConfirmAndCancelFollowTheFamilyAndTheLabelSetting) {
  const PadCase c = GetParam();
  settings_reset_for_test();
  g_settings.prompts = c.prompts;
  g_settings.face_buttons_by_label = c.by_label;
  EXPECT_EQ(ui_pad_key(1, c.button, true), c.want);
  EXPECT_EQ(ui_pad_key(1, c.button, false), c.want);
  settings_reset_for_test();
}

INSTANTIATE_TEST_SUITE_P(
    Families, PadKeys,
    testing::Values(
        // Nintendo pads confirm with east whatever the setting says.
        PadCase{1, false, SDL_GAMEPAD_BUTTON_EAST, ImGuiKey_GamepadFaceDown},
        PadCase{1, true, SDL_GAMEPAD_BUTTON_EAST, ImGuiKey_GamepadFaceDown},
        PadCase{1, true, SDL_GAMEPAD_BUTTON_SOUTH, ImGuiKey_GamepadFaceRight},
        // Xbox and PlayStation: by position unless the labels decide.
        PadCase{2, false, SDL_GAMEPAD_BUTTON_EAST, ImGuiKey_GamepadFaceDown},
        PadCase{2, false, SDL_GAMEPAD_BUTTON_SOUTH, ImGuiKey_GamepadFaceRight},
        PadCase{2, true, SDL_GAMEPAD_BUTTON_SOUTH, ImGuiKey_GamepadFaceDown},
        PadCase{2, true, SDL_GAMEPAD_BUTTON_EAST, ImGuiKey_GamepadFaceRight},
        PadCase{3, true, SDL_GAMEPAD_BUTTON_SOUTH, ImGuiKey_GamepadFaceDown},
        PadCase{3, false, SDL_GAMEPAD_BUTTON_SOUTH, ImGuiKey_GamepadFaceRight},
        // Other buttons do not depend on the family; the guide and stick
        // presses and buttons past 25 send nothing.
        PadCase{2, true, SDL_GAMEPAD_BUTTON_START, ImGuiKey_GamepadStart},
        PadCase{2, true, SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, ImGuiKey_GamepadL1},
        PadCase{1, false, SDL_GAMEPAD_BUTTON_DPAD_DOWN, ImGuiKey_GamepadDpadDown},
        PadCase{1, false, SDL_GAMEPAD_BUTTON_GUIDE, ImGuiKey_None},
        PadCase{1, false, SDL_GAMEPAD_BUTTON_LEFT_STICK, ImGuiKey_None}, PadCase{1, false, 26, ImGuiKey_None}),
    [](const testing::TestParamInfo<PadCase> &p) { return "case" + std::to_string(p.index); });

TEST(PadKeysRelease, AReleaseAfterTheSwapChangedSendsTheKeyItsPressSent) {
  settings_reset_for_test();
  g_settings.prompts = 2;
  g_settings.face_buttons_by_label = 1;
  ASSERT_EQ(ui_pad_key(1, SDL_GAMEPAD_BUTTON_SOUTH, true), ImGuiKey_GamepadFaceDown);
  g_settings.face_buttons_by_label = 0;
  EXPECT_EQ(ui_pad_key(1, SDL_GAMEPAD_BUTTON_SOUTH, false), ImGuiKey_GamepadFaceDown);
  // With nothing remembered, the release is mapped afresh.
  EXPECT_EQ(ui_pad_key(1, SDL_GAMEPAD_BUTTON_SOUTH, false), ImGuiKey_GamepadFaceRight);
  settings_reset_for_test();
}

// ---------------------------------------------------------------------------
// The on-screen keyboard, typed with the pad alone.

// Gives the last item the focus with the navigation cursor shown.
void focus_field(void) {
  ImGui::SetFocusID(GImGui->LastItemData.ID, GImGui->CurrentWindow);
  GImGui->NavCursorVisible = true;
}

TEST(Osk, ThePadOpensTheKeyboardTypesATextAndOkReturnsItToTheField) {
  Context ctx;
  char buf[16] = "";
  bool edited = false;
  bool focus = false;
  auto body = [&] {
    if (ui_input_text("Name", buf, sizeof buf, 0, nullptr, "Your name")) edited = true;
    if (focus) focus_field();
    focus = false;
    osk_draw(nullptr, 0.5f);
  };
  // Focus the field with the navigation cursor, as Down onto it would.
  frame(body);
  focus = true;
  frame(body);
  frame(body);
  press(ImGuiKey_GamepadFaceDown, body);  // confirm on the field
  ASSERT_TRUE(osk_is_open());
  frame(body);
  press(ImGuiKey_GamepadFaceDown, body);  // "A" (the first key has the focus)
  press(ImGuiKey_GamepadDpadRight, body);
  press(ImGuiKey_GamepadFaceDown, body);  // "B"
  press(ImGuiKey_GamepadFaceRight, body); // delete "B"
  press(ImGuiKey_GamepadDpadRight, body);
  press(ImGuiKey_GamepadFaceDown, body);  // "C"
  EXPECT_STREQ(buf, "") << "the field changes only on OK";
  press(ImGuiKey_GamepadStart, body);
  frame(body);
  EXPECT_FALSE(osk_is_open());
  EXPECT_STREQ(buf, "AC");
  EXPECT_TRUE(edited);
}

TEST(Osk, CancellingLeavesTheTextAndTellsTheFieldOnce) {
  Context ctx;
  char buf[16] = "keep";
  std::vector<bool> cancelled;
  bool focus = false;
  auto body = [&] {
    ui_input_text("Name", buf, sizeof buf, 0, nullptr, nullptr);
    if (focus) focus_field();
    focus = false;
    cancelled.push_back(ui_input_text_cancelled());
    osk_draw(nullptr, 0.5f);
  };
  frame(body);
  focus = true;
  frame(body);
  frame(body);
  press(ImGuiKey_GamepadFaceDown, body);
  ASSERT_TRUE(osk_is_open());
  frame(body);
  press(ImGuiKey_GamepadFaceDown, body);  // types "A" into the working text
  cancelled.clear();
  osk_cancel();
  frame(body);
  frame(body);
  frame(body);
  EXPECT_FALSE(osk_is_open());
  EXPECT_STREQ(buf, "keep");
  int n = 0;
  for (bool c : cancelled) n += c;
  EXPECT_EQ(n, 1);
}

// A reset of the menu cancels the keyboard whether or not one is open; with
// none open, the next keyboard the pad opens stays open.
TEST(Osk, ACancelWithNoKeyboardOpenLeavesTheNextOneOpen) {
  Context ctx;
  char buf[16] = "";
  bool focus = false;
  auto body = [&] {
    ui_input_text("Name", buf, sizeof buf, 0, nullptr, nullptr);
    if (focus) focus_field();
    focus = false;
    osk_draw(nullptr, 0.5f);
  };
  osk_cancel();
  frame(body);
  focus = true;
  frame(body);
  frame(body);
  press(ImGuiKey_GamepadFaceDown, body);
  ASSERT_TRUE(osk_is_open());
  frame(body);
  frame(body);
  EXPECT_TRUE(osk_is_open());
  osk_cancel();
  frame(body);
  frame(body);
  EXPECT_FALSE(osk_is_open());
}

TEST(Osk, TheGridStopsAtTheMaximumAndDeletesWholeCharacters) {
  Context ctx;
  char text[128] = "";
  for (int i = 0; i < 20; i++) ImGui::GetIO().AddInputCharacter('x');
  frame([&] { osk_keys(text, 128, 15, false, 0.5f, nullptr, true, false); });
  EXPECT_EQ(strlen(text), 15u);
  strcpy(text, "a\xC3\xA9");  // "a" and a two-byte character
  press(ImGuiKey_Backspace, [&] { osk_keys(text, 128, 15, false, 0.5f, nullptr, true, false); });
  EXPECT_STREQ(text, "a");
}

// The keys' frames as ImGui draws them (the frame hook sees each first).
std::vector<ImRect> g_frames;
bool note_frame(ImDrawList *, const ImVec2 &min, const ImVec2 &max, ImU32, float, int kind, int) {
  if (kind == 0) g_frames.push_back(ImRect(min, max));
  return false;
}

// The keys fill the panel: every row of keys, the four letter rows as much
// as the bottom one (in the pad layout eleven keys wide), ends at the
// panel's right edge instead of leaving a key's width empty, and no row
// passes that edge. The touch layout does the same with its ten keys.
TEST(Osk, EveryRowOfKeysEndsAtThePanelsRightEdge) {
  for (const bool touch : {false, true}) {
    SCOPED_TRACE(touch ? "touch" : "pad");
    Context ctx(ImVec2(1100, 1080));
    char text[128] = "";
    float avail = 0, left = 0;
    g_frames.clear();
    GImGuiCorvFrameHook = note_frame;
    frame([&] {
      left = ImGui::GetCursorScreenPos().x;
      avail = ImGui::GetContentRegionAvail().x;
      osk_keys(text, 128, 15, false, 1.0f, nullptr, true, touch);
    });
    GImGuiCorvFrameHook = nullptr;
    std::vector<std::pair<float, float>> rows;  // top, right end
    for (const ImRect &r : g_frames) {
      auto it = std::find_if(rows.begin(), rows.end(), [&](const auto &row) { return fabsf(row.first - r.Min.y) < 1; });
      if (it == rows.end())
        rows.emplace_back(r.Min.y, r.Max.x);
      else
        it->second = std::max(it->second, r.Max.x);
    }
    ASSERT_EQ(rows.size(), 5u) << "four letter rows and the bottom row";
    for (const auto &[top, right] : rows) {
      EXPECT_GT(right - left, avail - 2) << "the row at " << top;
      EXPECT_LE(right - left, avail + 1) << "the row at " << top;
    }
  }
}

// Wrapped text as ImGui lays it out, line by line (the hook answers
// CalcWordWrapPosition), with the menu's own fonts.
std::vector<std::string> wrapped_lines(ImFont *font, float size, const std::string &text, float width) {
  std::vector<std::string> lines;
  const char *s = text.c_str(), *end = s + text.size();
  while (s < end) {
    const char *eol = font->CalcWordWrapPosition(size, s, end, width);
    lines.emplace_back(s, eol);
    s = eol;
    while (s < end && (*s == ' ' || *s == '\t')) s++;
    if (s < end && *s == '\n') s++;
  }
  return lines;
}

// The first and the last character of a line, as code points.
unsigned first_char(const std::string &line) {
  unsigned c = 0;
  if (!line.empty()) ImTextCharFromUtf8(&c, line.c_str(), line.c_str() + line.size());
  return c;
}
unsigned last_char(const std::string &line) {
  size_t at = line.size();
  while (at > 0 && (uint8_t(line[at - 1]) & 0xC0) == 0x80) at--;
  return at > 0 ? first_char(line.substr(at - 1)) : 0;
}

bool utf8_in(unsigned c, const char *set) {
  for (const char *p = set; *p;) {
    unsigned x = 0;
    p += ImTextCharFromUtf8(&x, p, nullptr);
    if (x == c) return true;
  }
  return false;
}

// Every Japanese and Chinese description of the menus, wrapped at widths
// from a narrow pane to a wide one, breaks between characters by the usual
// rules: no line starts with closing punctuation, a prolonged-sound mark or
// a small kana, none ends with opening punctuation; and it does break (the
// text is not left as one line past the width). English text still breaks
// only at blanks.
TEST(TextWrap, CjkTextBreaksBetweenCharactersButNotAroundPunctuation) {
  const char *const no_start = "、。，．・：；？！）」』】〕〉》ー〜ぁぃぅぇぉっゃゅょゎァィゥェォッャュョヮヵヶ";
  const char *const no_end = "「『（【〔〈《";
  for (const char *lang : {"ja", "zh-Hans", "zh-Hant", "en-US"}) {
    SCOPED_TRACE(lang);
    setenv("CORVHOST_MENU_LANG", lang, 1);
    i18n_forget_language_for_test();
    Context ctx;
    load_fonts();
    ImFont *font = g_menu_font;
    ASSERT_NE(font, nullptr);
    int lang_index = 0;
    for (int i = 1; i < SETTINGS_LANGUAGES; i++)
      if (strcmp(g_language_codes[i], lang) == 0) lang_index = i;
    std::vector<std::string> texts;
    if (const i18n_pair *p = i18n_table(lang_index)) {
      for (; p->en; p++)
        if (strlen(p->text) > 60 && !strchr(p->text, '%')) texts.push_back(p->text);  // shown as written
    } else {
      texts = {"How sharp the 3D image is. Match display uses your screen's resolution. 1x to 4x multiply the "
               "Switch's 1080p. 75%, 50% and 25% are for slower machines."};
    }
    ASSERT_FALSE(texts.empty());
    int broken = 0;
    frame([&] {
      const float size = 26;
      for (const std::string &text : texts)
        for (float width = 160; width < 900; width += 37) {
          const std::vector<std::string> lines = wrapped_lines(font, size, text, width);
          broken += lines.size() > 1;
          for (size_t i = 0; i < lines.size(); i++) {
            const std::string &l = lines[i];
            if (l.empty()) continue;
            if (i > 0) EXPECT_FALSE(utf8_in(first_char(l), no_start)) << width << ": \"" << l << "\" in " << text;
            if (i + 1 < lines.size()) EXPECT_FALSE(utf8_in(last_char(l), no_end)) << width << ": \"" << l << "\"";
            EXPECT_LE(font->CalcTextSizeA(size, FLT_MAX, 0, l.c_str()).x, width + 1) << "\"" << l << "\"";
          }
          if (strcmp(lang, "en-US") == 0)
            for (size_t i = 0; i + 1 < lines.size(); i++)
              EXPECT_TRUE(text.find(lines[i] + " ") != std::string::npos) << "\"" << lines[i] << "\" ends in a word";
        }
    });
    EXPECT_GT(broken, 0);
  }
  unsetenv("CORVHOST_MENU_LANG");
  i18n_forget_language_for_test();
}

// A dash set with spaces ("больше — громче") stays on the line of the word
// before it: in every translation that has one, wrapped at widths from a
// narrow pane to a wide one, no line starts with "—" or "–", and the texts
// still break at their other blanks.
TEST(TextWrap, ADashSetWithSpacesNeverStartsALine) {
  setenv("CORVHOST_MENU_LANG", "ru", 1);
  i18n_forget_language_for_test();
  Context ctx;
  load_fonts();
  ImFont *font = g_menu_font;
  ASSERT_NE(font, nullptr);
  std::vector<std::string> texts = {"Lower is quieter \xE2\x80\x94 higher is louder, and 0 \xE2\x80\x93 100 the range."};
  for (int i = 1; i < SETTINGS_LANGUAGES; i++)
    if (const i18n_pair *p = i18n_table(i))
      for (; p->en; p++)
        if (strstr(p->text, " \xE2\x80\x94 ") || strstr(p->text, " \xE2\x80\x93 ")) texts.push_back(p->text);
  ASSERT_GT(texts.size(), 10u) << "the Russian texts with dashes";
  int broken = 0;
  frame([&] {
    const float size = 26;
    for (const std::string &text : texts)
      for (float width = 160; width < 900; width += 11) {
        const std::vector<std::string> lines = wrapped_lines(font, size, text, width);
        broken += lines.size() > 1;
        for (size_t i = 1; i < lines.size(); i++)
          EXPECT_FALSE(utf8_in(first_char(lines[i]), "\xE2\x80\x94\xE2\x80\x93"))
              << width << ": \"" << lines[i] << "\" in " << text;
      }
  });
  EXPECT_GT(broken, 100);
  unsetenv("CORVHOST_MENU_LANG");
  i18n_forget_language_for_test();
}

// ---------------------------------------------------------------------------
// Touch.

SDL_Event finger(SDL_EventType type, float x, float y, uint64_t ns, uint64_t id = 7) {
  SDL_Event e;
  SDL_zero(e);
  e.type = type;
  e.tfinger.fingerID = id;
  e.tfinger.x = x / 1280.0f;
  e.tfinger.y = y / 720.0f;
  e.tfinger.timestamp = ns;
  return e;
}

// A tall scrolling child window under the finger.
struct Scroller {
  float scroll = 0, max = 0;
  void draw() {
    ImGui::BeginChild("list", ImVec2(600, 400));
    for (int i = 0; i < 100; i++) ImGui::Text("line %d", i);
    scroll = ImGui::GetScrollY();
    max = ImGui::GetScrollMaxY();
    ImGui::EndChild();
  }
};

TEST(Touch, ATapClicksOverTheNextFrames) {
  Context ctx;
  ImGuiIO &io = ImGui::GetIO();
  TouchUi t;
  std::vector<int> clicks;
  auto step = [&] {
    t.frame_step(io, 1.0f / 60, 0);
    frame([&] {
      ImGui::SetCursorPos(ImVec2(100, 100));
      clicks.push_back(ImGui::Button("b", ImVec2(200, 80)) ? 1 : 0);
    });
  };
  step();
  t.finger_event(finger(SDL_EVENT_FINGER_DOWN, 150, 130, 1000), io, 1280, 720, 1000);
  t.finger_event(finger(SDL_EVENT_FINGER_UP, 151, 131, 2000), io, 1280, 720, 2000);
  EXPECT_EQ(t.click, 3);
  for (int i = 0; i < 4; i++) step();
  EXPECT_EQ(t.click, 0);
  EXPECT_EQ(std::count(clicks.begin(), clicks.end(), 1), 1);
}

TEST(Touch, ADragScrollsAlongTheDominantAxisAndAFlingCoastsThenStops) {
  Context ctx;
  ImGuiIO &io = ImGui::GetIO();
  Scroller s;
  TouchUi t;
  auto step = [&](float dt, uint64_t now) {
    const float d = t.frame_step(io, dt, now);
    io.DeltaTime = dt;
    ImGui::NewFrame();
    t.scroll_apply(d);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
    s.draw();
    ImGui::End();
    ImGui::Render();
  };
  step(1.0f / 60, 0);
  step(1.0f / 60, 0);
  ASSERT_GT(s.max, 0);
  // Down at y 300, then mostly upwards (a small sideways part) by 200 px in
  // 100 ms: the content follows the finger.
  uint64_t ns = 1000000000;
  t.finger_event(finger(SDL_EVENT_FINGER_DOWN, 300, 300, ns), io, 1280, 720, ns);
  for (int i = 1; i <= 10; i++) {
    ns += 10000000;
    t.finger_event(finger(SDL_EVENT_FINGER_MOTION, 300 + i, 300 - 20.0f * i, ns), io, 1280, 720, ns);
  }
  EXPECT_TRUE(t.dragging);
  EXPECT_EQ(t.axis, 1);
  step(1.0f / 60, ns);
  step(1.0f / 60, ns);
  // The motion that starts the drag (20 px, past 1.5 % of the height) moves
  // nothing itself: 9 x 20 px follow.
  EXPECT_NEAR(s.scroll, 180, 2);
  t.finger_event(finger(SDL_EVENT_FINGER_UP, 310, 100, ns + 5000000), io, 1280, 720, ns + 5000000);
  ASSERT_TRUE(t.flinging);
  const float v0 = std::fabs(t.velocity);
  EXPECT_GT(v0, 1000);
  // About 2000 px/s decaying by e^(-4 dt): it stops below 60 px/s, well
  // within a second, having moved on past the drag.
  float coasted = 0;
  int frames = 0;
  while (t.flinging && frames < 200) {
    const float before = s.scroll;
    step(1.0f / 60, ns);
    coasted += s.scroll - before;
    frames++;
  }
  EXPECT_FALSE(t.flinging);
  EXPECT_NEAR(frames / 60.0f, std::log(v0 / 60) / 4, 0.05f);
  EXPECT_GT(coasted, 100);
}

TEST(Touch, ALateReleaseDoesNotFlingAndAStillFingerHovers) {
  Context ctx;
  ImGuiIO &io = ImGui::GetIO();
  TouchUi t;
  frame([] {});
  uint64_t ns = 1000000000;
  t.finger_event(finger(SDL_EVENT_FINGER_DOWN, 300, 300, ns), io, 1280, 720, ns);
  t.finger_event(finger(SDL_EVENT_FINGER_MOTION, 300, 200, ns + 20000000), io, 1280, 720, ns + 20000000);
  // Up 100 ms after the last motion.
  t.finger_event(finger(SDL_EVENT_FINGER_UP, 300, 200, ns + 120000000), io, 1280, 720, ns + 120000000);
  EXPECT_FALSE(t.flinging);
  // A finger held still shows a hover after 150 ms, not before.
  TouchUi h;
  h.finger_event(finger(SDL_EVENT_FINGER_DOWN, 400, 300, ns), io, 1280, 720, ns);
  h.frame_step(io, 1.0f / 60, ns + 100000000);
  EXPECT_FALSE(h.hovering);
  h.frame_step(io, 1.0f / 60, ns + 160000000);
  EXPECT_TRUE(h.hovering);
  frame([] {});
  EXPECT_FLOAT_EQ(io.MousePos.x, 400);
}

// Focus between the tab bar and the page: Down from the freshly shown Audio
// page enters its first row, Down and Up move between rows, Up from the top
// row leaves the rows for the tab bar, and Down enters the rows again.
TEST(Tabs, DownEntersTheRowsAndUpFromTheTopRowReturnsToTheTabBar) {
  Context ctx;
  settings_reset_for_test();
  ImGuiID audio_tab = 0;
  auto draw = [&] {
    tabs_body(0.5f, nullptr, -1000);
    ImGui::PushID(TAB_AUDIO + 2);
    audio_tab = ImGui::GetID("##tab");
    ImGui::PopID();
  };
  menu_tabs_open_settings();
  menu_tabs_request(TAB_AUDIO);
  frame(draw);
  frame(draw);
  ASSERT_EQ(menu_tabs_selected(), TAB_AUDIO);
  EXPECT_EQ(opt_focused_row(), -1);
  press(ImGuiKey_DownArrow, draw);
  frame(draw);
  EXPECT_EQ(opt_focused_row(), 0) << "Volume";
  press(ImGuiKey_DownArrow, draw);
  frame(draw);
  EXPECT_EQ(opt_focused_row(), 1) << "Output";
  press(ImGuiKey_UpArrow, draw);
  frame(draw);
  EXPECT_EQ(opt_focused_row(), 0);
  press(ImGuiKey_UpArrow, draw);
  frame(draw);
  frame(draw);
  EXPECT_EQ(opt_focused_row(), -1) << "the focus left the rows";
  // The first row lies under General: ImGui's own move would land there.
  EXPECT_EQ(GImGui->NavId, audio_tab) << "Up from the top row lands on the selected tab";
  press(ImGuiKey_DownArrow, draw);
  frame(draw);
  EXPECT_EQ(opt_focused_row(), 0);
  // R1 on the last tab stays there.
  press(ImGuiKey_GamepadR1, draw);
  EXPECT_EQ(menu_tabs_selected(), TAB_AUDIO);
  press(ImGuiKey_GamepadL1, draw);
  EXPECT_EQ(menu_tabs_selected(), TAB_VIDEO);
}

// The guard's picture runs on the UI's clock (1/60 s a frame here): a lit
// losing answer fills over ui_confirm_dwell and starts over when the light
// comes back to it; a key too early sets off the refusal's sign, which
// fades over ui_confirm_sign and ends at once when the light moves; a key
// once it is full answers and shows no refusal.
TEST(Confirm, TheGuardFillsOnTheUiClockAndARefusalShowsUntilTheLightMoves) {
  Context ctx;
  bool answered = false, refused = false;
  int light = -1;  // moves the light this frame when set
  auto body = [&] {
    const bool keys = ui_confirm_begin(77, 0, false, "");
    if (light >= 0) ui_confirm_light(light, light ? "Yes" : "Cancel");
    light = -1;
    answered = ui_confirm_key_answers(keys, ui_confirm_lit() == 1, "Yes");
    refused = ui_confirm_refused_now();
  };
  auto frames = [&](int n) {
    for (int i = 0; i < n; i++) frame(body);
  };
  auto press_key = [&](ImGuiKey k) {
    ImGui::GetIO().AddKeyEvent(k, true);
    frame(body);
    const bool a = answered, r = refused;
    ImGui::GetIO().AddKeyEvent(k, false);
    frame(body);
    answered = a;
    refused = r;
  };
  const int dwell = int(ui_confirm_dwell * 60 + 0.5), sign = int(ui_confirm_sign * 60 + 0.5);
  frames(2);
  EXPECT_FLOAT_EQ(ui_confirm_fill(false), 1.0f) << "a safe answer is always full";
  light = 1;
  frames(1);
  EXPECT_NEAR(ui_confirm_fill(true), 0.0f, 0.01f);
  frames(dwell / 2);
  EXPECT_NEAR(ui_confirm_fill(true), 0.5f, 0.05f) << "half-way";
  EXPECT_EQ(ui_confirm_refusal(), 0.0f);
  press_key(ImGuiKey_Enter);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(refused) << "the early key is told in its frame";
  EXPECT_NEAR(ui_confirm_refusal(), 1.0f, 0.05f);
  frames(sign / 2 - 1);
  EXPECT_NEAR(ui_confirm_refusal(), 0.5f, 0.06f) << "the sign fades";
  light = 0;
  frames(1);
  EXPECT_EQ(ui_confirm_refusal(), 0.0f) << "the sign ends with the light's move";
  light = 1;
  frames(dwell - 2);
  EXPECT_LT(ui_confirm_fill(true), 1.0f) << "back on it, the fill starts over";
  frames(3);
  EXPECT_FLOAT_EQ(ui_confirm_fill(true), 1.0f);
  press_key(ImGuiKey_Enter);
  EXPECT_TRUE(answered);
  EXPECT_FALSE(refused);
  EXPECT_EQ(ui_confirm_refusal(), 0.0f);
}

// The settings window's "Reset to vanilla" corner button is a stop of the
// keys' light, as every control the pointer reaches: Up from a tab lights
// it and Enter presses it, Down goes back to the selected tab; Right past
// the last tab, Tab from the last row and Shift+Tab from the first tab
// reach it too; Tab from it goes on to the first tab, Shift+Tab back to
// the last row.
TEST(Tabs, TheResetCornerIsAStopOfTheKeysLight) {
  Context ctx;
  settings_reset_for_test();
  ImGuiID corner = 0, tab_id[2] = {0, 0};
  int presses = 0;
  auto draw = [&] {
    if (plastic_reset_corner(22, 0.5f)) presses++;
    corner = ImGui::GetID("##reset");
    tabs_body(0.5f, nullptr, -1000);
    for (int i = 0; i < 2; i++) {
      ImGui::PushID((i == 0 ? TAB_GENERAL : TAB_AUDIO) + 2);
      tab_id[i] = ImGui::GetID("##tab");
      ImGui::PopID();
    }
  };
  auto tab = [&](ImGuiKey key, bool shift) {
    if (shift) ImGui::GetIO().AddKeyEvent(ImGuiMod_Shift, true);
    press(key, draw);
    if (shift) ImGui::GetIO().AddKeyEvent(ImGuiMod_Shift, false);
    frame(draw);
    frame(draw);
  };
  menu_tabs_open_settings();
  menu_tabs_request(TAB_GENERAL);
  for (int i = 0; i < 4; i++) frame(draw);
  ASSERT_EQ(menu_tabs_selected(), TAB_GENERAL);
  ASSERT_EQ(GImGui->NavId, tab_id[0]) << "the light starts on the selected tab";
  tab(ImGuiKey_UpArrow, false);
  EXPECT_EQ(GImGui->NavId, corner) << "Up from a tab";
  EXPECT_EQ(opt_focused_row(), -1);
  tab(ImGuiKey_Enter, false);
  EXPECT_EQ(presses, 1) << "Enter on the lit corner presses it";
  tab(ImGuiKey_DownArrow, false);
  EXPECT_EQ(GImGui->NavId, tab_id[0]) << "Down from the corner";
  for (int i = 0; i < 3; i++) tab(ImGuiKey_RightArrow, false);
  ASSERT_EQ(menu_tabs_selected(), TAB_AUDIO);
  tab(ImGuiKey_RightArrow, false);
  EXPECT_EQ(GImGui->NavId, corner) << "Right past the last tab";
  EXPECT_EQ(menu_tabs_selected(), TAB_AUDIO);
  tab(ImGuiKey_Tab, false);
  EXPECT_EQ(GImGui->NavId, tab_id[0]) << "Tab from the corner";
  tab(ImGuiKey_Tab, true);
  EXPECT_EQ(GImGui->NavId, corner) << "Shift+Tab from the first tab";
  tab(ImGuiKey_Tab, true);
  EXPECT_EQ(opt_focused_row(), opt_row_count() - 1) << "Shift+Tab from the corner";
  tab(ImGuiKey_Tab, false);
  EXPECT_EQ(GImGui->NavId, corner) << "Tab from the last row";
  EXPECT_EQ(presses, 1) << "no move pressed it";
}

TEST(Touch, ASidewaysSwipeOverAVerticalListScrollsItVerticallyAndNothingBehindAPopup) {
  Context ctx;
  ImGuiIO &io = ImGui::GetIO();
  Scroller s;
  bool popup = false;
  auto step = [&](TouchUi &t) {
    const float d = t.frame_step(io, 1.0f / 60, 0);
    ImGui::NewFrame();
    t.scroll_apply(d);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
    s.draw();
    if (popup) ImGui::OpenPopup("modal");
    ImGui::SetNextWindowPos(ImVec2(900, 500));
    if (ImGui::BeginPopupModal("modal", nullptr, ImGuiWindowFlags_NoTitleBar)) {
      ImGui::TextUnformatted("over");
      ImGui::EndPopup();
    }
    ImGui::End();
    ImGui::Render();
  };
  auto swipe = [&](TouchUi &t, float dx, float dy) {
    uint64_t ns = 1000000000;
    t.finger_event(finger(SDL_EVENT_FINGER_DOWN, 300, 300, ns), io, 1280, 720, ns);
    for (int i = 1; i <= 5; i++) {
      ns += 10000000;
      t.finger_event(finger(SDL_EVENT_FINGER_MOTION, 300 + dx * i, 300 + dy * i, ns), io, 1280, 720, ns);
    }
    step(t);
    step(t);
  };
  TouchUi idle;
  step(idle);
  step(idle);
  TouchUi sideways;
  swipe(sideways, -30, -15);
  EXPECT_EQ(sideways.axis, 1) << "no horizontal scrollbar: the vertical axis";
  EXPECT_NEAR(s.scroll, 60, 2) << "4 motions of 15 px after the one that starts the drag";
  popup = true;
  step(idle);
  step(idle);
  const float before = s.scroll;
  TouchUi behind;
  swipe(behind, 0, -30);
  EXPECT_EQ(behind.window, 0u);
  EXPECT_FLOAT_EQ(s.scroll, before);
}

// ---------------------------------------------------------------------------
// The menu's event filter.

SDL_Event key(SDL_Keycode k, bool down, bool repeat = false, SDL_Keymod mod = SDL_KMOD_NONE) {
  SDL_Event e;
  SDL_zero(e);
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.key = k;
  e.key.down = down;
  e.key.repeat = repeat;
  e.key.mod = mod;
  return e;
}

SDL_Event axis(SDL_GamepadAxis a, int16_t v) {
  SDL_Event e;
  SDL_zero(e);
  e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
  e.gaxis.axis = uint8_t(a);
  e.gaxis.value = v;
  return e;
}

class Filter : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_tmp_make("menu-filter-");
    setenv("CORVHOST_SETTINGS", (dir_ + "/corvhost.ini").c_str(), 1);
    settings_reset_for_test();
    menu_reset();
    menu_take_events();
  }
  void TearDown() override {
    menu_reset();
    settings_reset_for_test();
    unsetenv("CORVHOST_SETTINGS");
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  bool handle(const SDL_Event &e) { return menu_handle_event(&e); }
  std::string dir_;
};

TEST_F(Filter, ClosedNothingIsTakenButTheShortcuts) {
  EXPECT_FALSE(handle(key(SDLK_K, true)));
  EXPECT_FALSE(handle(key(SDLK_F1, true, true))) << "a repeat of F1 reaches the game";
  EXPECT_FALSE(handle(key(SDLK_ESCAPE, true, true)));
  EXPECT_FALSE(handle(axis(SDL_GAMEPAD_AXIS_LEFTX, 30000)));
  EXPECT_FALSE(menu_is_open());
  EXPECT_TRUE(menu_take_events().empty());
  // F11 and Alt+Return flip fullscreen with the menu closed and save it.
  EXPECT_TRUE(handle(key(SDLK_F11, true)));
  EXPECT_EQ(g_settings.fullscreen, 1);
  EXPECT_TRUE(handle(key(SDLK_RETURN, true, false, SDL_KMOD_LALT)));
  EXPECT_EQ(g_settings.fullscreen, 0);
  EXPECT_FALSE(menu_is_open());
  EXPECT_TRUE(file_exists(dir_ + "/corvhost.ini"));
}

TEST_F(Filter, OpenEveryEventGoesToTheMenuAsQueuedEvents) {
  ASSERT_TRUE(handle(key(SDLK_ESCAPE, true)));
  ASSERT_TRUE(menu_is_open());
  std::vector<QEvent> q = menu_take_events();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].kind, QEV_RESET);
  // Esc while open is one Escape press and release, not a toggle.
  EXPECT_TRUE(handle(key(SDLK_ESCAPE, true)));
  EXPECT_TRUE(menu_is_open());
  EXPECT_TRUE(handle(key(SDLK_K, true))) << "a key without an ImGui key is swallowed";
  EXPECT_TRUE(handle(key(SDLK_DOWN, true, true)));
  // Left stick inside the dead zone is sent as 0; the right stick's X axis
  // never reaches ImGui.
  EXPECT_TRUE(handle(axis(SDL_GAMEPAD_AXIS_LEFTX, 8000)));
  EXPECT_TRUE(handle(axis(SDL_GAMEPAD_AXIS_RIGHTX, 30000)));
  SDL_Event text;
  SDL_zero(text);
  text.type = SDL_EVENT_TEXT_INPUT;
  const std::string long_text(40, 'w');
  text.text.text = long_text.c_str();
  EXPECT_TRUE(handle(text));
  q = menu_take_events();
  ASSERT_EQ(q.size(), 6u);
  EXPECT_EQ(q[0].key, ImGuiKey_Escape);
  EXPECT_EQ(q[0].down, 1);
  EXPECT_EQ(q[1].key, ImGuiKey_Escape);
  EXPECT_EQ(q[1].down, 0);
  EXPECT_EQ(q[2].key, ImGuiKey_DownArrow);
  EXPECT_EQ(q[3].key, ImGuiKey_GamepadLStickLeft);
  EXPECT_EQ(q[3].value, 0.0f);
  EXPECT_EQ(q[4].key, ImGuiKey_GamepadLStickRight);
  EXPECT_EQ(q[4].value, 0.0f);
  EXPECT_EQ(q[5].kind, QEV_TEXT);
  EXPECT_EQ(strlen(q[5].text), 31u);
  // The cut never splits a character: fifteen three-byte kana keep ten
  // (30 bytes), a two-byte letter across byte 31 goes whole.
  std::string kana;
  for (int i = 0; i < 15; i++) kana += "\xE3\x81\x82";
  const std::string mixed = std::string(30, 'w') + "\xC3\xA4";
  for (const auto &[typed, kept] : {std::pair{kana, kana.substr(0, 30)}, {mixed, std::string(30, 'w')}}) {
    text.text.text = typed.c_str();
    EXPECT_TRUE(handle(text));
    q = menu_take_events();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(std::string(q[0].text), kept);
  }
  // F1 closes; a close saves the settings.
  EXPECT_TRUE(handle(key(SDLK_F1, true)));
  EXPECT_FALSE(menu_is_open());
  EXPECT_TRUE(file_exists(dir_ + "/corvhost.ini"));
}

TEST_F(Filter, F1WhileATextFieldIsEditedOrTheNameEntryWaitsChangesNothing) {
  ASSERT_TRUE(handle(key(SDLK_F1, true)));
  g_text_busy.store(1);
  EXPECT_TRUE(handle(key(SDLK_F1, true)));
  EXPECT_TRUE(menu_is_open());
  g_text_busy.store(0);
  EXPECT_TRUE(handle(key(SDLK_F1, true)));
  EXPECT_FALSE(menu_is_open());
  g_kbd.store(1);
  EXPECT_TRUE(handle(key(SDLK_F1, true)));
  EXPECT_FALSE(menu_is_open());
  EXPECT_TRUE(handle(key(SDLK_RETURN, true)));
  EXPECT_EQ(g_kbd.load(), 2);
  g_kbd.store(0);
}

TEST_F(Filter, APadChordOpensTheMenuOnItsSecondButton) {
  auto pad = [&](int b, bool down) {
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
    e.gbutton.button = uint8_t(b);
    return handle(e);
  };
  // The default second shortcut is Back + Start.
  EXPECT_FALSE(pad(SDL_GAMEPAD_BUTTON_BACK, true)) << "the first button alone reaches the game";
  EXPECT_TRUE(pad(SDL_GAMEPAD_BUTTON_START, true));
  EXPECT_TRUE(menu_is_open());
  pad(SDL_GAMEPAD_BUTTON_START, false);
  pad(SDL_GAMEPAD_BUTTON_BACK, false);
  menu_take_events();
  // Open, a button that is not a shortcut reaches the menu as an ImGui key.
  EXPECT_TRUE(pad(SDL_GAMEPAD_BUTTON_DPAD_UP, true));
  const std::vector<QEvent> q = menu_take_events();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].key, ImGuiKey_GamepadDpadUp);
}

// The bar's keys: Left on Settings wraps to the close button and Right comes
// back; Escape in the Quit confirmation closes only the popup, and Escape on
// the bar then closes the menu.
TEST_F(Filter, TheBarWrapsAroundAndEscapeClosesThePopupBeforeTheMenu) {
  Context ctx;
  ASSERT_TRUE(handle(key(SDLK_F1, true)));
  auto bar = [] {
    ImGui::GetIO().DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    menu_bar_draw(0.5f);
    ImGui::Render();
  };
  auto tap = [&](ImGuiKey k) {
    ImGui::GetIO().AddKeyEvent(k, true);
    bar();
    ImGui::GetIO().AddKeyEvent(k, false);
    bar();
  };
  menu_bar_select(0);
  bar();
  tap(ImGuiKey_LeftArrow);
  EXPECT_EQ(menu_bar_selected(), 3);
  tap(ImGuiKey_RightArrow);
  EXPECT_EQ(menu_bar_selected(), 0);
  tap(ImGuiKey_GamepadR1);
  EXPECT_EQ(menu_bar_selected(), 1);
  menu_bar_ask(2);
  bar();
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
  tap(ImGuiKey_Escape);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  EXPECT_TRUE(menu_is_open());
  tap(ImGuiKey_Escape);
  EXPECT_FALSE(menu_is_open());
}

TEST_F(Filter, TheRememberedWindowSizeIsUsedOnlyWhenOnAndLargeEnough) {
  struct {
    int on, w, h, want_w, want_h;
  } cases[] = {{0, 800, 600, 1280, 720}, {1, 319, 600, 1280, 720}, {1, 320, 180, 320, 180}, {1, 1600, 900, 1600, 900}};
  for (auto c : cases) {
    g_settings.remember_window = uint8_t(c.on);
    g_settings.window_w = c.w;
    g_settings.window_h = c.h;
    int w = 1280, h = 720;
    rt_window_size(&w, &h);
    EXPECT_EQ(w, c.want_w) << c.on << " " << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.on << " " << c.w << "x" << c.h;
  }
}

}  // namespace
