// The Controls page and the name entry without a GPU. The page is drawn in
// ImGui frames of a context of its own and driven by ImGui keys, while the
// binding capture gets its SDL events as the menu's event filter hands them
// on; the name entry's wait runs on a thread of its own (as the game's
// thread waits) while this thread draws its window and feeds its keys.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hle/input/bind_capture.h"
#include "hle/input/bind_tables.h"
#include "core/kernel/kernel_thread.h"
#include "core/data/settings.h"
#include "support/test_tmp.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_controls.h"
#include "ui/menu/menu_name_entry.h"
#include "ui/menu/opt_rows.h"

namespace {

struct Context {
  ImGuiContext *ctx;
  Context() {
    ctx = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1280, 720);
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures | ImGuiBackendFlags_HasGamepad;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard | ImGuiConfigFlags_NavEnableGamepad;
  }
  ~Context() { ImGui::DestroyContext(ctx); }
};

void frame(const std::function<void()> &body) {
  ImGuiIO &io = ImGui::GetIO();
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
  body();
  ImGui::End();
  ImGui::Render();
}

SDL_Event key_event(SDL_Scancode sc, bool down) {
  SDL_Event e;
  SDL_zero(e);
  e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
  e.key.scancode = sc;
  e.key.key = SDL_GetKeyFromScancode(sc, SDL_KMOD_NONE, false);
  e.key.down = down;
  return e;
}

SDL_Event pad_event(int button, bool down) {
  SDL_Event e;
  SDL_zero(e);
  e.type = down ? SDL_EVENT_GAMEPAD_BUTTON_DOWN : SDL_EVENT_GAMEPAD_BUTTON_UP;
  e.gbutton.button = uint8_t(button);
  e.gbutton.down = down;
  return e;
}

// ---------------------------------------------------------------------------
// The Controls page.

class Controls : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_tmp_make("menu-controls-");
    setenv("CORVHOST_SETTINGS", ini().c_str(), 1);
    settings_reset_for_test();
    bind_reset_for_test();
    bind_capture_cancel();
  }
  void TearDown() override {
    bind_capture_cancel();
    settings_reset_for_test();
    bind_reset_for_test();
    unsetenv("CORVHOST_SETTINGS");
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string ini() const { return dir_ + "/corvhost.ini"; }
  void draw() {
    frame([] {
      opt_frame_reset();
      controls_page(1.0f);
    });
  }
  // A key pressed in one frame and released in the next; whether the page
  // took the press as its Back.
  bool press(ImGuiKey key) {
    ImGui::GetIO().AddKeyEvent(key, true);
    // Up and Down between rows are the tabs' steps, as in the menu.
    if (key == ImGuiKey_DownArrow || key == ImGuiKey_UpArrow) opt_nav_step(key == ImGuiKey_DownArrow ? 1 : -1);
    draw();
    const bool took = controls_ui_took_back();
    ImGui::GetIO().AddKeyEvent(key, false);
    draw();
    return took;
  }
  std::string focused() { return opt_row_label(opt_focused_row()); }
  // A row's value as the collect mode lists it, in a frame that also draws
  // the page.
  std::string value_of(const char *label) {
    std::vector<OptLine> lines;
    frame([&] {
      opt_frame_reset();
      controls_page(1.0f);
      const int row = opt_focused_row();
      opt_collect_begin(&lines);
      controls_page(1.0f);
      opt_collect_end();
      EXPECT_EQ(opt_focused_row(), row) << "listing the rows moved nothing";
    });
    for (const OptLine &l : lines)
      if (l.label == label) return l.value;
    return "(no row)";
  }
  // Opens "Configure inputs" from the main page: Enter opens it on the
  // keyboard, the pad's confirm on the controller.
  void open_sub(ImGuiKey how) {
    opt_focus_first(true);
    draw();
    draw();
    ASSERT_EQ(focused(), "Configure inputs");
    press(how);
    draw();
    ASSERT_EQ(focused(), "Device");
  }
  // Down to a category and into its first binding row.
  void enter_category(int downs) {
    for (int i = 0; i < downs; i++) press(ImGuiKey_DownArrow);
    press(ImGuiKey_Enter);
    draw();
  }
  Context ctx_;
  std::string dir_;
};

// A capture started from the page binds the key, the settings file gets it
// through the binding lines, and reading the file back restores it. A
// capture cancelled with Esc (in the event filter) changes nothing and
// stays on the sub-page; then Esc on the row goes back to the category, the
// next Esc leaves the sub-page, and the one after is not the page's.
TEST_F(Controls, ACaptureFromThePageBindsTheKeyAndEscCancelsItAndThenStepsBack) {
  ASSERT_NO_FATAL_FAILURE(open_sub(ImGuiKey_Enter));
  EXPECT_EQ(value_of("Device"), "Keyboard");
  enter_category(1);
  ASSERT_EQ(focused(), "A");
  EXPECT_EQ(value_of("A"), "K") << "slot A's default key";

  press(ImGuiKey_Enter);
  int dev = -1, slot = -1;
  ASSERT_TRUE(bind_capture_active(&dev, &slot, nullptr));
  EXPECT_EQ(dev, BIND_DEV_KEY);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(value_of("A"), "Press a key...  5");
  SDL_Event esc = key_event(SDL_SCANCODE_ESCAPE, true);
  EXPECT_TRUE(bind_capture_event(&esc));
  EXPECT_FALSE(bind_capture_active(nullptr, nullptr, nullptr));
  draw();
  EXPECT_EQ(g_bind_key[0].load(), k_def_key[0]);
  EXPECT_EQ(focused(), "A") << "the cancelled capture left the sub-page as it was";

  press(ImGuiKey_Enter);
  ASSERT_TRUE(bind_capture_active(nullptr, nullptr, nullptr));
  SDL_Event m = key_event(SDL_SCANCODE_M, true);
  EXPECT_TRUE(bind_capture_event(&m));
  draw();
  EXPECT_EQ(g_bind_key[0].load(), SDL_SCANCODE_M);
  EXPECT_EQ(value_of("A"), "M");
  EXPECT_STREQ(controls_message(), "");

  // The file holds the binding: a fresh start reads it back.
  bind_reset_for_test();
  ASSERT_EQ(g_bind_key[0].load(), k_def_key[0]);
  settings_load();
  EXPECT_EQ(g_bind_key[0].load(), SDL_SCANCODE_M);

  EXPECT_TRUE(press(ImGuiKey_Escape)) << "Esc on a binding row is the page's";
  EXPECT_EQ(focused(), "Buttons");
  EXPECT_TRUE(press(ImGuiKey_Escape)) << "Esc on the left pane closes the sub-page";
  draw();
  EXPECT_EQ(focused(), "Configure inputs");
  EXPECT_FALSE(press(ImGuiKey_Escape)) << "on the main page Back belongs to the window";
}

// A key that another slot holds trades places, and the message names the
// other slot and its new key.
TEST_F(Controls, AKeyAnotherSlotHoldsSwapsAndTheMessageSaysWhere) {
  ASSERT_NO_FATAL_FAILURE(open_sub(ImGuiKey_Enter));
  enter_category(1);
  press(ImGuiKey_Enter);
  SDL_Event j = key_event(SDL_Scancode(k_def_key[1]), true);  // B's key
  ASSERT_TRUE(bind_capture_event(&j));
  draw();
  EXPECT_EQ(g_bind_key[0].load(), k_def_key[1]);
  EXPECT_EQ(g_bind_key[1].load(), k_def_key[0]);
  EXPECT_STREQ(controls_message(), "Swapped. B is on K now.");
  EXPECT_EQ(value_of("B"), "K");
}

// The refusals: a single game button as a shortcut, and clearing the last
// shortcut. Delete on a focused shortcut row clears it while another is
// left.
TEST_F(Controls, TheRefusalsAreReportedAndLeaveTheShortcutsAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(open_sub(ImGuiKey_GamepadFaceDown));
  EXPECT_EQ(value_of("Device"), "Controller") << "no controller is connected";
  enter_category(5);
  ASSERT_EQ(focused(), "Shortcut 1");
  EXPECT_EQ(value_of("Shortcut 1"), "Home");
  EXPECT_EQ(value_of("Shortcut 2"), "Minus + Plus");

  // Shortcut 1 captured, then one game button (the east face button is A)
  // pressed and released alone.
  press(ImGuiKey_Enter);
  ASSERT_TRUE(bind_capture_active(nullptr, nullptr, nullptr));
  for (bool down : {true, false}) {
    SDL_Event e = pad_event(PAD_IN_EAST, down);
    bind_capture_event(&e);
  }
  draw();
  EXPECT_STREQ(controls_message(), "The game uses that button. Hold it with a second button.");
  EXPECT_EQ(g_bind_menu[0][0].load(), PAD_IN_GUIDE);

  press(ImGuiKey_Delete);
  draw();
  EXPECT_EQ(value_of("Shortcut 1"), "(none)");
  EXPECT_STREQ(controls_message(), "") << "a clear says nothing";
  press(ImGuiKey_DownArrow);
  ASSERT_EQ(focused(), "Shortcut 2");
  press(ImGuiKey_Delete);
  draw();
  EXPECT_STREQ(controls_message(), "Keep at least one shortcut, so a controller can open this menu.");
  EXPECT_EQ(g_bind_menu[1][0].load(), PAD_IN_BACK);
  EXPECT_FALSE(bind_is_default(BIND_DEV_PAD));
}

// The Intensity row shows the stored strength by quarters; a value outside
// them shows 100%. Leaving the tab while on the sub-page comes back to the
// main page.
TEST_F(Controls, IntensityShowsTheNearestQuarterAndLeavingTheTabLeavesTheSubPage) {
  for (auto [stored, shown] : {std::pair{60, "50%"}, {25, "25%"}, {124, "100%"}, {130, "100%"}, {10, "100%"}}) {
    g_settings.rumble_strength = stored;
    EXPECT_EQ(value_of("Intensity"), shown) << stored;
  }
  ASSERT_NO_FATAL_FAILURE(open_sub(ImGuiKey_Enter));
  EXPECT_EQ(value_of("Rumble"), "(no row)");
  frame([] {});  // another tab drawn in this frame
  EXPECT_EQ(value_of("Rumble"), "On");
}

// A connected controller is listed by its name, cut to 27 bytes and "..."
// from 31 bytes on, and the keyboard comes after it.
TEST_F(Controls, AControllersLongNameIsCutInTheDeviceListAndTheKeyboardFollows) {
  ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
  SDL_VirtualJoystickDesc d;
  SDL_INIT_INTERFACE(&d);
  d.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  d.nbuttons = 26;
  d.naxes = 6;
  const std::string name = "Forty Character Wireless Controller Pro2";
  ASSERT_EQ(name.size(), 40u);
  d.name = name.c_str();
  const SDL_JoystickID id = SDL_AttachVirtualJoystick(&d);
  ASSERT_NE(id, 0u) << SDL_GetError();
  ASSERT_NO_FATAL_FAILURE(open_sub(ImGuiKey_GamepadFaceDown));
  EXPECT_EQ(value_of("Device"), name.substr(0, 27) + "...");
  press(ImGuiKey_RightArrow);
  EXPECT_EQ(value_of("Device"), "Keyboard");
  press(ImGuiKey_Enter);
  EXPECT_EQ(value_of("Device"), name.substr(0, 27) + "...") << "activating the last entry wraps";
  SDL_DetachVirtualJoystick(id);
  SDL_Quit();
}

TEST(MenuLabel, AShortcutReadsNoneItsButtonOrItsChord) {
  bind_reset_for_test();
  char text[64];
  menu_label(1, PAD_FAMILY_XBOX, text, sizeof text);
  EXPECT_STREQ(text, "View + Menu");
  menu_label(0, PAD_FAMILY_NINTENDO, text, sizeof text);
  EXPECT_STREQ(text, "Home");
  ASSERT_TRUE(bind_menu_clear(0));
  menu_label(0, PAD_FAMILY_NINTENDO, text, sizeof text);
  EXPECT_STREQ(text, "(none)");
  bind_reset_for_test();
}

// ---------------------------------------------------------------------------
// The name entry.

TEST(KbdCut, TheTextIsCutAtTheLimitInUtf16UnitsOrBeforeABrokenSequence) {
  struct {
    const char *text;
    int limit;
    const char *kept;
    int count;
  } cases[] = {
      {"Zo\xC3\xABlle M\xC3\xA4rz", 8, "Zo\xC3\xABlle M", 8},  // two accented letters of eleven
      {"ab\xF0\x9F\x98\x80" "cd", 3, "ab", 2},                 // the emoji counts 2
      {"ab\xF0\x9F\x98\x80" "cd", 4, "ab\xF0\x9F\x98\x80", 4},
      {"\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xAF", 23, "\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xAF", 3},
      {"Link\xC3", 8, "Link", 4},           // a sequence cut short at the end
      {"Li\xE2\x82nk", 8, "Li", 2},         // a continuation missing
      {"Li\xC0\xAFnk", 8, "Li", 2},         // an overlong form
      {"Li\xED\xA0\x80nk", 8, "Li", 2},     // a surrogate
      {"Li\xF4\x90\x80\x80", 8, "Li", 2},   // past U+10FFFF
      {"Li\xE0\x9F\xBF", 8, "Li", 2},       // an overlong three-byte form
      {"Li\xF0\x8F\xBF\xBF", 8, "Li", 2},   // an overlong four-byte form
      {"Li\xFF", 8, "Li", 2},
      {"", 8, "", 0},
      // At the limit and one past it, for characters of one to four bytes.
      {"abcdefgh", 8, "abcdefgh", 8},
      {"abcdefghi", 8, "abcdefgh", 8},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 3, "\xC3\xA4\xC3\xB6\xC3\xBC", 3},
      {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F", 3, "\xC3\xA4\xC3\xB6\xC3\xBC", 3},
      {"\xE3\x83\xAA\xE3\x83\xB3", 2, "\xE3\x83\xAA\xE3\x83\xB3", 2},
      {"\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xAF", 2, "\xE3\x83\xAA\xE3\x83\xB3", 2},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 4, "\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 4},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 3, "\xF0\x9F\x98\x80", 2},  // half a pair never fits
      {"a\xF0\x9F\x98\x80", 2, "a", 1},
      // Encoded surrogates, high and low, are no characters.
      {"Li\xED\xBF\xBFnk", 8, "Li", 2},
      {"Li\xED\x9F\xBFnk", 8, "Li\xED\x9F\xBFnk", 5},  // U+D7FF, just below them
      // Control bytes end the text as a broken sequence does.
      {"Li\x1Fnk", 8, "Li", 2},
      {"Li\x01nk", 8, "Li", 2},
      {"\tLink", 8, "", 0},
      {"Li nk", 8, "Li nk", 5},  // a blank is no control byte
  };
  for (const auto &c : cases) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(utf16_cut(buf, c.limit), c.count) << c.text << " limit " << c.limit;
    EXPECT_STREQ(buf, c.kept) << c.text << " limit " << c.limit;
  }
  // kbd_cut is the same cut on the name entry's own text, at the game's
  // largest limit.
  {
    std::lock_guard<std::mutex> hold(g_kbd_lock);
    snprintf(g_kbd_text, sizeof g_kbd_text, "%s", "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(kbd_cut(23), 23);
    EXPECT_STREQ(g_kbd_text, "abcdefghijklmnopqrstuvw");
  }
}

// The wait of the game's thread, with this thread as the presenting one.
class NameEntry : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("CORVHOST_KBD_AUTO");
    g_kbd.store(0);
    g_last_pad.store(0);
    memset(out_, '#', sizeof out_);
    out_[sizeof out_ - 1] = 0;
  }
  void TearDown() override {
    if (waiter_.joinable()) {
      g_kbd.store(3);
      waiter_.join();
    }
    g_kbd.store(0);
    g_rt_unwind.store(0);
    g_last_pad.store(0);
  }
  // Starts the game's request and waits until the entry shows.
  void ask(const char *initial, int max_len) {
    waiter_ = std::thread([=, this] { result_ = menu_keyboard_run(initial, max_len, out_, sizeof out_); });
    for (int i = 0; i < 2000 && g_kbd.load() != 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(g_kbd.load(), 1);
  }
  bool finish() {
    waiter_.join();
    return result_;
  }
  void draw() {
    frame([] { name_entry_draw(1.0f); });
  }
  void press(ImGuiKey key) {
    ImGui::GetIO().AddKeyEvent(key, true);
    draw();
    ImGui::GetIO().AddKeyEvent(key, false);
    draw();
  }
  Context ctx_;
  std::thread waiter_;
  bool result_ = false;
  char out_[96];
};

// With a pad the key grid picks the letters; Start confirms in the event
// filter, and the game gets what was picked, cut to its limit.
TEST_F(NameEntry, PadPickedLettersComeBackExactlyAndStopAtTheLimit) {
  ASSERT_NO_FATAL_FAILURE(ask("", 3));
  g_last_pad.store(1);
  draw();
  draw();
  press(ImGuiKey_GamepadFaceDown);  // the grid's first key, A
  press(ImGuiKey_GamepadDpadRight);
  press(ImGuiKey_GamepadFaceDown);  // B
  for (int i = 0; i < 3; i++) press(ImGuiKey_GamepadFaceDown);
  SDL_Event start = pad_event(SDL_GAMEPAD_BUTTON_START, true);
  EXPECT_TRUE(menu_handle_event(&start));
  ASSERT_TRUE(finish());
  EXPECT_STREQ(out_, "ABB");
  EXPECT_EQ(g_kbd.load(), 0);
}

// Typed text stays when a pad takes over mid-entry; the grid adds to it.
TEST_F(NameEntry, TypingThenAPadKeepsTheTextAndTheGridAddsToIt) {
  ASSERT_NO_FATAL_FAILURE(ask("Li", 8));
  draw();
  draw();
  ImGui::GetIO().AddInputCharactersUTF8("nk\xC3\xAB");
  draw();
  draw();
  g_last_pad.store(1);
  draw();
  draw();
  press(ImGuiKey_GamepadFaceDown);
  SDL_Event start = pad_event(SDL_GAMEPAD_BUTTON_START, true);
  EXPECT_TRUE(menu_handle_event(&start));
  ASSERT_TRUE(finish());
  EXPECT_STREQ(out_, "Link\xC3\xAB" "A");
}

// Typing past the limit keeps the first characters; Return confirms.
TEST_F(NameEntry, TypedTextIsCutToTheLimitAndReturnConfirms) {
  ASSERT_NO_FATAL_FAILURE(ask("", 5));
  draw();
  draw();
  ImGui::GetIO().AddInputCharactersUTF8("Zo\xC3\xAB\tabcdef");
  draw();
  draw();
  SDL_Event ret = key_event(SDL_SCANCODE_RETURN, true);
  EXPECT_TRUE(menu_handle_event(&ret));
  ASSERT_TRUE(finish());
  EXPECT_STREQ(out_, "Zo\xC3\xAB" "ab") << "no tab, five characters";
}

// Cancel, an empty confirm and a reboot all answer false and leave the
// game's buffer as it was; the limit outside 1..23 becomes 8.
TEST_F(NameEntry, CancelEmptyConfirmAndRebootAnswerFalseAndLeaveTheBuffer) {
  const std::string untouched = out_;
  struct {
    int max_len, want_max;
    const char *initial;
    std::function<void()> end;
  } cases[] = {
      {0, 8, "Link", [] {
         SDL_Event esc = key_event(SDL_SCANCODE_ESCAPE, true);
         menu_handle_event(&esc);
       }},
      {24, 8, "", [] {
         SDL_Event ret = key_event(SDL_SCANCODE_RETURN, true);
         menu_handle_event(&ret);
       }},
      {23, 23, "Link", [] { g_rt_unwind.store(1); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max_len);
    ASSERT_NO_FATAL_FAILURE(ask(c.initial, c.max_len));
    draw();
    {
      std::lock_guard<std::mutex> hold(g_kbd_lock);
      EXPECT_EQ(g_kbd_max, c.want_max);
    }
    c.end();
    EXPECT_FALSE(finish());
    EXPECT_EQ(std::string(out_), untouched);
    g_rt_unwind.store(0);
  }
  // The last request ended without a frame of the entry after it (frames
  // without it follow); the next one still starts with the field taking the
  // keyboard.
  frame([] {});
  frame([] {});
  ASSERT_NO_FATAL_FAILURE(ask("", 8));
  draw();
  draw();
  ImGui::GetIO().AddInputCharactersUTF8("Zelda");
  draw();
  SDL_Event ret = key_event(SDL_SCANCODE_RETURN, true);
  menu_handle_event(&ret);
  ASSERT_TRUE(finish());
  EXPECT_STREQ(out_, "Zelda");
}

// In the runtime the confirm comes from the main thread while the
// presenting thread goes on drawing (and editing) the entry: the game gets
// the text as the last frame before the confirm left it, never a text
// being edited.
TEST_F(NameEntry, AConfirmFromAnotherThreadWhileFramesGoOnGivesAWholeText) {
  ASSERT_NO_FATAL_FAILURE(ask("", 23));
  draw();
  draw();
  const std::string typed = "abcdefghijklmnopqrstuvw";
  std::atomic<int> frames{0};
  std::thread events([&] {
    while (frames.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SDL_Event ret = key_event(SDL_SCANCODE_RETURN, true);
    menu_handle_event(&ret);
  });
  for (size_t i = 0; i < typed.size() && g_kbd.load() != 0; i++) {
    ImGui::GetIO().AddInputCharacter(ImWchar(typed[i]));
    draw();
    frames++;
  }
  events.join();
  ASSERT_TRUE(finish());
  const std::string got = out_;
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(typed.compare(0, got.size(), got), 0) << got;
}

TEST_F(NameEntry, TheAutomaticAnswerIsCutToTheLimit) {
  setenv("CORVHOST_KBD_AUTO", "Zo\xC3\xAB\xF0\x9F\x98\x80" "abc", 1);
  EXPECT_TRUE(menu_keyboard_run("", 5, out_, sizeof out_));
  EXPECT_STREQ(out_, "Zo\xC3\xAB\xF0\x9F\x98\x80");
  unsetenv("CORVHOST_KBD_AUTO");
}

}  // namespace
