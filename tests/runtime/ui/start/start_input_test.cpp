// The start screen under a player's hands: vellrun without --play under the
// private Xvfb on lavapipe with validation on, driven by real X key presses,
// pointer moves and clicks (xdotool), scripted pad and key presses, and the
// system's real folder window (zenity, where it is installed). One light
// for the pointer and the keys, back out of a question without losing the
// light, one folder window at a time whose cancel changes nothing, the path
// row a stop for the arrows and the pad when no folder window can open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "start_screen_fixture.h"
#include "support/test_tmp.h"

namespace {

using namespace start_screen;

const rgb kLitLabel = {255, 200, 60};

bool have_zenity(void) { return access("/usr/bin/zenity", X_OK) == 0; }

class StartInput : public StartScreen {
 protected:
  void SetUp() override {
    StartScreen::SetUp();
    // The first-run questions are answered, so PLAY plays.
    testsupport::spit(root_ + "/corvhost.ini", "aspect_asked = 1\nmenu_tip_seen = 1\n");
  }
  // A key through the X server into the screen, waited for until the screen
  // has drawn frames with it.
  void key(live_screen &s, const std::string &name, const std::string &seen) {
    ASSERT_TRUE(x_key(s.window(), name)) << name;
    ASSERT_TRUE(s.log().key_taken(seen, "up")) << name << "\n" << s.text();
  }
  // Frames drawn after whatever the log showed last.
  bool frames(live_screen &s, int n) { return s.log().wait_shown(s.log().shown() + uint64_t(n)); }
};

// The main menu starts with PLAY lit. The pointer moved onto QUIT takes the
// light there (PLAY goes dark), and Enter presses the entry that is lit.
TEST_F(StartInput, ThePointerMovesTheOneLightAndEnterPressesIt) {
  auto s = live({});
  ASSERT_TRUE(s->log().wait_shown(10)) << s->text();
  const std::string w = s->window();
  ASSERT_FALSE(w.empty());
  // From the corner onto QUIT's label in the 1280 x 720 window, so the
  // pointer moves whatever an earlier test left it on.
  ASSERT_TRUE(x_point(w, 5, 5));
  ASSERT_TRUE(frames(*s, 2));
  ASSERT_TRUE(x_point(w, 110, 445));
  ASSERT_TRUE(frames(*s, 6));
  test_png p;
  ASSERT_TRUE(x_capture(w, root_ + "/pointer.png", p));
  EXPECT_EQ(count_near(p, kLitLabel, 40, 0.06f, 0.44f, 0.2f, 0.52f), 0) << "PLAY is still lit";
  EXPECT_GT(count_near(p, kLitLabel, 40, 0.06f, 0.58f, 0.2f, 0.66f), 50) << "QUIT is not lit";
  ASSERT_TRUE(x_key(w, "Return"));
  // The screen answers a key in a later frame than the one that took it.
  EXPECT_TRUE(s->log().wait_for("[launcher] QUIT")) << s->text();
  EXPECT_EQ(s->stop() & 0x7f, 0);
  EXPECT_EQ(s->text().find("[launcher] PLAY"), std::string::npos);
}

// Places in the 1280 x 720 window on the settings page's System tab, inside
// the rows' pills between their labels and values: "Show in file manager",
// then "Delete game files" (in the delete confirmation "Cancel"), then the
// next row (in the confirmation "Yes, delete them").
const int kRowX = 450, kShowY = 188, kDeleteY = 240, kYesY = 292;

// The pixels that differ between two pictures of one size in a rectangle
// (fractions of the picture).
int differing(const test_png &a, const test_png &b, float x0, float y0, float x1, float y1) {
  int n = 0;
  for (int y = int(y0 * a.h); y < int(y1 * a.h); y++)
    for (int x = int(x0 * a.w); x < int(x1 * a.w); x++)
      if (memcmp(a.at(x, y), b.at(x, y), 3) != 0) n++;
  return n;
}

// The settings page's parts in the 1280 x 720 window, as fractions: the
// second row of the delete confirmation ("Yes, delete them"), the
// description pane beside the rows.
const float kYesBox[4] = {0.1f, 0.375f, 0.5f, 0.44f};
const float kPaneBox[4] = {0.52f, 0.2f, 0.88f, 0.85f};

float luma_at(const test_png &p, int x, int y) {
  const uint8_t *c = p.at(x, y);
  return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
}

// On the settings page the rows have one light: the pointer moved onto a
// row takes it there from the row the keys lit, and Enter acts on that row
// (Delete game files opens its confirmation; Show in file manager, lit
// before, opens nothing). The confirmation then lights Cancel, in the place
// of Delete game files under the resting pointer, and "Yes, delete them"
// stays dark.
TEST_F(StartInput, OnTheSettingsPageThePointerMovesTheRowsOneLight) {
  const std::string bin = root_ + "/bin";  // no xdg-open: nothing opens
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  auto s = live({"PATH=" + bin});
  ASSERT_TRUE(s->log().wait_shown(5)) << s->text();
  const std::string w = s->window();
  ASSERT_TRUE(x_point(w, 5, 5));
  key(*s, "Down", "Down");
  key(*s, "Return", "Return");
  key(*s, "Down", "Down");  // from the tab bar onto Show in file manager
  ASSERT_TRUE(x_point(w, kRowX + 100, kDeleteY));
  ASSERT_TRUE(frames(*s, 6));
  test_png pointed, asked;
  ASSERT_TRUE(x_capture(w, root_ + "/pointed.png", pointed));
  EXPECT_GT(luma_at(pointed, kRowX, kDeleteY), luma_at(pointed, kRowX, kShowY) + 20) << "the pointed row is not lit";
  key(*s, "Return", "Return");
  ASSERT_TRUE(s->logged("[launcher] delete confirmation: open")) << s->text();
  ASSERT_TRUE(frames(*s, 6));
  ASSERT_TRUE(x_capture(w, root_ + "/asked.png", asked));
  EXPECT_GT(luma_at(asked, kRowX, kDeleteY), luma_at(asked, kRowX, kYesY) + 20) << "Cancel is not the one lit";
  EXPECT_EQ(s->stop(), 0);
  EXPECT_EQ(s->text().find("[launcher] opening file://"), std::string::npos) << "Enter pressed the row the keys lit";
  EXPECT_EQ(s->text().find("[launcher] confirm: light on \"Yes, delete them\""), std::string::npos) << s->text();
}

// The delete confirmation under the player's hands through the X server:
// Down lights "Yes, delete them" and Enter deletes once the screen says the
// light has rested there; the pointer moved onto it lights it and a click
// deletes. (The game folder is a link to the test game: the deletion is
// refused, that it was asked for is what counts.)
TEST_F(StartInput, TheDeleteConfirmationAnswersTheKeysAfterARestAndAClick) {
  for (const bool pointer : {false, true}) {
    SCOPED_TRACE(pointer ? "pointer" : "keys");
    auto s = live({}, pointer ? "delete-pointer.txt" : "delete-keys.txt");
    ASSERT_TRUE(s->log().wait_shown(5)) << s->text();
    const std::string w = s->window();
    ASSERT_TRUE(x_point(w, 5, 5));
    // SETTINGS, down to Delete game files, Enter.
    for (const char *k : {"Down", "Return", "Down", "Down", "Return"}) key(*s, k, k);
    ASSERT_TRUE(s->log().wait_for("[launcher] delete confirmation: open")) << s->text();
    if (pointer) {
      ASSERT_TRUE(x_point(w, kRowX + 100, kYesY));
      ASSERT_TRUE(s->log().wait_for("[launcher] confirm: light on \"Yes, delete them\"")) << s->text();
      ASSERT_TRUE(x_sh("xdotool click 1"));
    } else {
      key(*s, "Down", "Down");
      ASSERT_TRUE(s->log().wait_for("[launcher] confirm: \"Yes, delete them\" answers now")) << s->text();
      ASSERT_TRUE(x_key(w, "Return"));
    }
    EXPECT_TRUE(s->logged("[launcher] delete game files:")) << s->text();
    EXPECT_EQ(s->stop(), 0);
  }
}

// The guard of "Yes, delete them" shows, in English and in Japanese (keys
// from the script, so the UI's clock takes one 60 Hz step a frame): Down
// from Cancel lights it on frame 13 and a bar in it fills over the next 24
// frames, so a picture half-way differs from one once it is full. Enter
// before then deletes nothing, and the picture says so at once: the row
// flashes and its description tells to wait. Enter once it is full
// deletes. (The game folder is a link to the test game, so the deletion
// itself is refused; that it was asked for is what counts.)
TEST_F(StartInput, TheDeleteConfirmationShowsItsGuardAndAnEarlyPress) {
  const std::string lit = "5:down,9:down,13:down";
  for (const char *lang : {"en-US", "ja"}) {
    SCOPED_TRACE(lang);
    auto picture = [&](const std::string &frame, const std::string &keys, child_result *out) {
      const std::string path = root_ + "/guard-" + lang + "-" + frame + "-" + std::to_string(keys.size()) + ".png";
      *out = run({"CORVHOST_LAUNCHER_SHOT=" + frame + ":askdelete", "CORVHOST_SHOT_PATH=" + path,
                  "CORVHOST_FRAME_LOG=1", "CORVHOST_MENU_LANG=" + std::string(lang), "CORVHOST_LAUNCHER_KEYS=" + keys});
      EXPECT_EQ(out->code, 0) << out->err.substr(out->err.size() > 3000 ? out->err.size() - 3000 : 0);
      EXPECT_EQ(validation_messages(out->err), "");
      test_png p;
      EXPECT_TRUE(test_png_load(path, p)) << path;
      return p;
    };
    child_result mid_r, early_r, armed_r, late_r;
    const test_png mid = picture("24", lit, &mid_r);
    const test_png early = picture("24", lit + ",19:enter", &early_r);
    const test_png armed = picture("60", lit, &armed_r);
    picture("70", lit + ",45:enter", &late_r);
    ASSERT_EQ(mid.w, 1280);
    ASSERT_EQ(early.w, mid.w);
    ASSERT_EQ(armed.w, mid.w);
    for (const child_result *r : {&mid_r, &early_r, &armed_r, &late_r})
      EXPECT_EQ(testsupport::count(r->err, "[launcher] confirm: light on \"Yes, delete them\""), 1) << r->err;
    const float *y = kYesBox, *d = kPaneBox;
    EXPECT_GT(differing(mid, armed, y[0], y[1], y[2], y[3]), 800) << "the guard looks the same half-way and full";
    EXPECT_GT(differing(mid, early, y[0], y[1], y[2], y[3]), 4000) << "the early press changed nothing on the row";
    EXPECT_GT(differing(mid, early, d[0], d[1], d[2], d[3]), 1000) << "the description tells nothing";
    EXPECT_EQ(testsupport::count(early_r.err, "[launcher] confirm: \"Yes, delete them\" not answered yet"), 1);
    EXPECT_EQ(testsupport::count(early_r.err, "[launcher] delete game files:"), 0) << early_r.err;
    EXPECT_EQ(testsupport::count(late_r.err, "[launcher] delete game files:"), 1) << late_r.err;
  }
}

// Back (Esc, the pad's B) in the delete confirmation closes the
// confirmation and only that: the settings stay, with the light on Delete
// game files, so the next Enter asks again. A confirmation never outlives
// its window: the window closed under it (its close button) takes it
// along, and the next visit shows Delete game files again, nothing lit.
TEST_F(StartInput, BackClosesTheDeleteConfirmationOnlyAndItNeverOutlivesItsWindow) {
  // SETTINGS, down to Delete game files, and Enter opens the confirmation on frame 23.
  const std::string page = "5:down,9:enter,15:down,19:down,23:enter,";
  const struct {
    const char *name;
    std::string keys;
    int opened, kept, closed;  // confirmations opened, kept by Back, closed with the window
  } cases[] = {
      {"Esc", page + "30:esc,40:enter", 2, 1, 0},
      {"the pad's B", page + "30:pb,40:pa", 2, 1, 0},
      {"the close button, then back in", page + "30:tap@0.861/0.068,45:enter,55:down,59:down,63:enter", 2, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const child_result r = run({"CORVHOST_LAUNCHER_SHOT=90", "CORVHOST_SHOT_PATH=" + root_ + "/back.png",
                                "CORVHOST_FRAME_LOG=1", "CORVHOST_LAUNCHER_KEYS=" + c.keys});
    const std::string tail = r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(r.code, 0) << tail;
    EXPECT_EQ(testsupport::count(r.err, "[launcher] delete confirmation: open"), c.opened) << tail;
    EXPECT_EQ(testsupport::count(r.err, "[launcher] delete confirmation: kept (back)"), c.kept) << tail;
    EXPECT_EQ(testsupport::count(r.err, "[launcher] delete confirmation: closed with its window"), c.closed) << tail;
    EXPECT_EQ(testsupport::count(r.err, "[launcher] confirm: light on \"Yes, delete them\""), 0) << tail;
    EXPECT_EQ(testsupport::count(r.err, "[launcher] delete game files:"), 0) << tail;
  }
}

// "Reset to vanilla?" opens from the keys and the pad as from the pointer:
// its corner button is a stop of the light, Up from the tab bar or Right
// past the last tab, and Enter or A presses it. The popup opens on Cancel,
// which the next Enter answers.
TEST_F(StartInput, TheResetToVanillaCornerIsReachedByTheKeysAndThePad) {
  const std::string settings = "5:down,9:enter,";
  const struct {
    const char *name;
    std::string keys;
  } cases[] = {
      {"Up, Enter", settings + "15:up,21:enter,45:enter"},
      {"the pad: up, A", settings + "15:pu,21:pa,45:pa"},
      {"Right past the last tab, Enter", settings + "15:right,19:right,23:right,27:right,31:right,37:enter,60:enter"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const child_result r = run({"CORVHOST_LAUNCHER_SHOT=80", "CORVHOST_SHOT_PATH=" + root_ + "/vanilla.png",
                                "CORVHOST_LAUNCHER_KEYS=" + c.keys});
    const std::string tail = r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(r.code, 0) << tail;
    EXPECT_EQ(testsupport::count(r.err, "reset to vanilla cancelled"), 1) << tail;
    EXPECT_EQ(testsupport::count(r.err, "reset to vanilla (start screen)"), 0) << tail;
  }
}

// Every question puts its safe answer in one place: Cancel, the left
// button of its row ("Reset to vanilla?", the data-folder question for an
// empty folder and for one already in use). A tap there changes nothing
// and closes the question.
TEST_F(StartInput, TheLeftButtonOfEveryQuestionIsItsSafeAnswer) {
  // Outside the data folder, as a folder the player picks is.
  const std::string picked = test_tmp_make("start-picked-");
  ASSERT_FALSE(picked.empty());
  const std::string empty = picked + "/empty", used = picked + "/used";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(used);
  testsupport::spit(used + "/corvhost.ini", "");
  const std::string vanilla = "5:down,9:enter,15:up,21:enter,";
  const struct {
    const char *name, *state;
    std::string keys, pick;
  } cases[] = {
      {"Reset to vanilla?: a tap on the left", "60", vanilla + "40:tap@0.399/0.579", ""},
      {"an empty folder: a tap on the left", "40:settings", "25:tap@0.334/0.594", empty},
      {"a folder in use: a tap on the left", "40:settings", "25:tap@0.426/0.594", used},
  };
  const test_png plain = shot("40:settings");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root_ + "/asked.png";
    std::vector<std::string> e = {std::string("CORVHOST_LAUNCHER_SHOT=") + c.state, "CORVHOST_SHOT_PATH=" + path,
                                  "CORVHOST_LAUNCHER_KEYS=" + c.keys};
    if (!c.pick.empty()) e.push_back("CORVHOST_LAUNCHER_DATA_PICK=" + c.pick);
    const child_result r = run(e);
    const std::string tail = r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    ASSERT_EQ(r.code, 0) << tail;
    EXPECT_EQ(testsupport::count(r.err, "[launcher] data folder: "), 0) << tail;
    EXPECT_EQ(testsupport::count(r.err, "reset to vanilla (start screen)"), 0) << tail;
    if (c.pick.empty()) {
      EXPECT_EQ(testsupport::count(r.err, "reset to vanilla cancelled"), 1) << tail;
    } else {
      EXPECT_EQ(testsupport::count(r.err, "[launcher] data folder picked: " + c.pick + "\n"), 1) << tail;
      test_png after;
      ASSERT_TRUE(test_png_load(path, after));
      EXPECT_LT(differing(plain, after, 0.3f, 0.35f, 0.7f, 0.65f), 500) << "the question is still up";
    }
  }
  std::filesystem::remove_all(picked);
}

// While the tab bar has the light the description pane tells of no row:
// on the settings' first showing, and again after the light went down to a
// row (whose description shows) and back up.
TEST_F(StartInput, WhileATabIsLitTheDescriptionPaneIsEmpty) {
  const test_png fresh = shot("30", "5:down,9:enter");
  const test_png row = shot("30", "5:down,9:enter,15:down");
  const test_png back = shot("40", "5:down,9:enter,15:down,25:up");
  const float *d = kPaneBox;
  EXPECT_GT(differing(fresh, row, d[0], d[1], d[2], d[3]), 1000) << "the lit row's description is not shown";
  EXPECT_LT(differing(fresh, back, d[0], d[1], d[2], d[3]), 50) << "the tab lit, the pane still shows a row's text";
  const rgb text = {255, 243, 220};
  EXPECT_LT(count_near(fresh, text, 30, d[0], d[1], d[2], d[3]), 20) << "text in the pane with the tab lit";
}

// The setup panel's picture of which folder to choose (with its "Choose
// this one" arrow) belongs to the game files' rows: beside the Data folder
// row it would invite choosing the game folder as the data folder.
TEST_F(StartInput, TheDataFolderRowShowsNoPictureOfTheGameFolder) {
  unset_up();
  const rgb arrow = {255, 208, 64};
  const test_png game = shot("30", "");
  // Down past the disabled "Set up game files" onto Data folder.
  const test_png data = shot("30", "10:down,16:down");
  const float *d = kPaneBox;
  EXPECT_GT(count_near(game, arrow, 30, d[0], d[1], d[2], d[3]), 100) << "no picture beside the game files folder row";
  EXPECT_EQ(count_near(data, arrow, 30, d[0], d[1], d[2], d[3]), 0) << "the picture beside the data folder row";
}

// Back (Esc, the pad's B) in a first-run question leaves it unanswered and
// the light on PLAY (not on nothing), so the next press asks again, and
// answering then plays.
TEST_F(StartInput, BackOutOfAFirstRunQuestionKeepsTheLight) {
  const struct {
    const char *ini, *back, *answer;
  } cases[] = {
      // PLAY, back out of the aspect question; PLAY again, Original 16:9, the tip's OK.
      {"aspect_asked = 0\nmenu_tip_seen = 0\n", "5:enter,15:esc", ",25:enter,35:enter,45:enter"},
      {"aspect_asked = 0\nmenu_tip_seen = 0\n", "5:pa,15:pb", ",25:pa,35:pa,45:pa"},
      // Only the menu tip left to see.
      {"aspect_asked = 1\nmenu_tip_seen = 0\n", "5:enter,15:esc", ",25:enter,35:enter"},
      {"aspect_asked = 1\nmenu_tip_seen = 0\n", "5:pa,15:pb", ",25:pa,35:pa"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.ini) + c.back);
    testsupport::spit(root_ + "/corvhost.ini", c.ini);
    const test_png p = shot("30", c.back);
    EXPECT_GT(count_near(p, kLitLabel, 40, 0.06f, 0.44f, 0.2f, 0.52f), 50) << "PLAY is not lit";
    testsupport::spit(root_ + "/corvhost.ini", c.ini);
    const child_result r = run({"CORVHOST_LAUNCHER_SHOT=90", "CORVHOST_SHOT_PATH=" + root_ + "/ask.png",
                                std::string("CORVHOST_LAUNCHER_KEYS=") + c.back + c.answer});
    EXPECT_NE(r.err.find("[launcher] PLAY"), std::string::npos) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  }
}

// Without a folder window (no zenity on PATH, no desktop portal) the path
// row under "Game files folder" is one more stop for Down and the pad's
// D-pad, and its press starts the typing; a path typed there and Enter
// make the folder the setup's source.
TEST_F(StartInput, WithoutAFolderWindowThePathRowIsReachedByTheArrowsAndThePad) {
  unset_up();
  const std::string bin = root_ + "/bin", src = root_ + "/my games";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // The first press opens no window, which leaves the path row; the second
  // steps onto it, the third starts typing.
  for (const char *keys : {"10:pa,20:pd,30:pa", "10:enter,20:down,30:enter"}) {
    SCOPED_TRACE(keys);
    auto s = live({"PATH=" + bin, "CORVHOST_LAUNCHER_KEYS=" + std::string(keys), "CORVHOST_FIELD_FOCUS=##text:0"},
                  std::string("path-") + keys[3] + ".txt");
    ASSERT_TRUE(s->log().wait_for("[launcher] game files folder: typing its path")) << s->text();
    EXPECT_NE(s->text().find("[launcher] folder window: "), std::string::npos);
    if (std::string(keys).find("enter") != std::string::npos) {
      // One character at a time, each once the row shows the one before.
      std::string shown;
      for (const char c : src) {
        shown += c;
        ASSERT_TRUE(x_sh("xdotool windowfocus --sync " + s->window() + " type -- '" + std::string(1, c) + "'"));
        ASSERT_TRUE(s->log().wait_for("##text = \"" + shown + "\" (typing)\n")) << s->text();
      }
      ASSERT_TRUE(x_key(s->window(), "Return"));
      EXPECT_TRUE(s->log().wait_for("[launcher] game files folder typed: " + src + "\n")) << s->text();
    }
    EXPECT_EQ(s->stop(), 0) << s->text();
  }
}

// The real folder window (zenity): it is titled as the launcher's, and
// while it is open the screen takes no input, so more presses open no
// second one. A folder chosen in it becomes the setup's source and lights
// the next step; cancelling a second window keeps that folder, which the
// setup then uses (an empty folder: the setup says it found no game files).
TEST_F(StartInput, TheFolderWindowOpensOnceAndItsCancelKeepsTheFolder) {
  if (!have_zenity()) GTEST_SKIP() << "zenity is not installed";
  unset_up();
  const std::string src = root_ + "/chosen";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  auto s = live({});
  ASSERT_TRUE(s->log().wait_shown(5)) << s->text();
  key(*s, "Return", "Return");
  ASSERT_TRUE(eventually([&] { return zenity_shown(s->pid()).size() == 1; })) << s->text();
  const pid_t first = zenity_shown(s->pid())[0];
  EXPECT_NE(command_line(first).find("\n--title\nFolder with your extracted exefs and romfs\n"), std::string::npos)
      << command_line(first);
  for (int i = 0; i < 3; i++) key(*s, "Return", "Return");
  EXPECT_EQ(zenity_of(s->pid()).size(), 1u) << "a press opened another window";
  EXPECT_EQ(testsupport::count(s->text(), "[launcher] folder window: chosen"), 0);
  ASSERT_TRUE(zenity_answer(first, src));
  ASSERT_TRUE(s->logged("[launcher] folder window: chosen " + src + "\n")) << s->text();
  // The answer comes on the window's thread; the screen takes it on its next frames.
  ASSERT_TRUE(frames(*s, 4));
  // Up to the folder row again, a second window, cancelled.
  key(*s, "Up", "Up");
  key(*s, "Return", "Return");
  ASSERT_TRUE(eventually([&] { return zenity_shown(s->pid()).size() == 1; })) << s->text();
  ASSERT_TRUE(zenity_answer(zenity_shown(s->pid())[0], ""));
  ASSERT_TRUE(s->logged("[launcher] folder window: cancelled")) << s->text();
  ASSERT_TRUE(frames(*s, 4));
  key(*s, "Down", "Down");
  key(*s, "Return", "Return");
  EXPECT_TRUE(s->logged("[launcher] job failed: No game files found in that folder")) << s->text();
  EXPECT_EQ(s->stop(), 0);
}

// A folder chosen after a click on the folder row: the light is on the next
// step, "Set up game files", so the next Enter starts the setup.
TEST_F(StartInput, AfterAFolderChosenWithThePointerTheNextStepIsLit) {
  if (!have_zenity()) GTEST_SKIP() << "zenity is not installed";
  unset_up();
  const std::string src = root_ + "/chosen";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  auto s = live({});
  ASSERT_TRUE(s->log().wait_shown(5)) << s->text();
  // "Game files folder", the panel's first row.
  ASSERT_TRUE(x_click(s->window(), 400, 144));
  ASSERT_TRUE(eventually([&] { return zenity_shown(s->pid()).size() == 1; })) << s->text();
  ASSERT_TRUE(zenity_answer(zenity_shown(s->pid())[0], src));
  ASSERT_TRUE(s->logged("[launcher] folder window: chosen " + src + "\n")) << s->text();
  ASSERT_TRUE(frames(*s, 4));
  test_png p;
  ASSERT_TRUE(x_capture(s->window(), root_ + "/chosen.png", p));
  // The lit pill is pale gold; the "Set up game files" row is the second.
  const rgb lit_pill = {229, 197, 137};
  EXPECT_GT(count_near(p, lit_pill, 30, 0.14f, 0.30f, 0.46f, 0.35f), 500) << "the next step is not lit";
  key(*s, "Return", "Return");
  EXPECT_TRUE(s->logged("[launcher] job failed: No game files found in that folder")) << s->text();
  EXPECT_EQ(s->stop(), 0);
}

// The font window (zenity) cancelled: nothing is imported and nothing said.
TEST_F(StartInput, CancellingTheFontWindowImportsNothing) {
  if (!have_zenity()) GTEST_SKIP() << "zenity is not installed";
  // SETTINGS, then the System page's rows down to "Import fonts".
  std::string keys = "5:down,9:enter";
  for (int f = 15; f <= 39; f += 4) keys += "," + std::to_string(f) + ":down";
  keys += ",45:enter";
  auto s = live({"CORVHOST_LAUNCHER_KEYS=" + keys});
  ASSERT_TRUE(s->log().wait_for("[launcher] file window: open")) << s->text();
  ASSERT_TRUE(eventually([&] { return zenity_shown(s->pid()).size() == 1; })) << s->text();
  const pid_t z = zenity_shown(s->pid())[0];
  EXPECT_NE(command_line(z).find("\n--title\nImport fonts\n"), std::string::npos) << command_line(z);
  ASSERT_TRUE(zenity_answer(z, ""));
  ASSERT_TRUE(s->logged("[launcher] file window: cancelled")) << s->text();
  ASSERT_TRUE(frames(*s, 10));
  EXPECT_EQ(s->text().find("[launcher] fonts:"), std::string::npos) << s->text();
  EXPECT_EQ(s->stop(), 0);
}

// A click on the dimmed area beside the settings panel takes the light off
// nothing for good: it comes back to the row that had it, so Up then lands
// on the row above ("Show in file manager", whose press is logged).
TEST_F(StartInput, AClickBesideThePanelLeavesTheLightWhereItWas) {
  // No xdg-open on PATH: the press is logged, nothing else opens.
  const std::string bin = root_ + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  auto s = live({"PATH=" + bin});
  ASSERT_TRUE(s->log().wait_shown(5)) << s->text();
  key(*s, "Down", "Down");
  key(*s, "Return", "Return");
  // From the tab bar down to "Delete game files", the page's second row.
  key(*s, "Down", "Down");
  key(*s, "Down", "Down");
  ASSERT_TRUE(x_click(s->window(), 40, 400));
  ASSERT_TRUE(frames(*s, 6));
  key(*s, "Up", "Up");
  key(*s, "Return", "Return");
  EXPECT_TRUE(s->logged("[launcher] opening file://")) << s->text();
  EXPECT_EQ(s->stop(), 0);
}

// A setup that failed is told once, under the rows: the description of the
// focused "Set up game files" row beside them does not say it again.
TEST_F(StartInput, ASetupFailureIsToldOnceUnderTheRows) {
  unset_up();
  const test_png plain = shot("30", "10:down");
  for (const char *failed : {"30:fail3", "30:fail6"}) {
    SCOPED_TRACE(failed);
    const test_png told = shot(failed, "10:down");
    ASSERT_EQ(told.w, plain.w);
    EXPECT_GT(differing(plain, told, 0.12f, 0.5f, 0.48f, 0.65f), 1000) << "no failure under the rows";
    EXPECT_LT(differing(plain, told, 0.5f, 0.13f, 0.88f, 0.9f), 50) << "the description says it again";
  }
}

// "Show in file manager" hands the game folder to the desktop's opener
// (xdg-open); when the opener ends with an error, or there is none, the
// screen says so in a notice over the page instead of nothing happening.
TEST_F(StartInput, ShowInFileManagerSaysSoWhenNoFileManagerOpened) {
  const struct {
    const char *what, *opener;  // the opener's script; null: none on PATH
    bool notice;
  } cases[] = {
      {"it opened", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPEN_LOG\"\n", false},
      {"nothing could open it", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$OPEN_LOG\"\nexit 3\n", true},
      {"no opener", nullptr, true},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bin = root_ + "/bin" + std::to_string(++n), opened = bin + "/opened.txt";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    if (c.opener) {
      testsupport::spit(bin + "/xdg-open", c.opener);
      ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
    }
    auto s = live({"PATH=" + bin, "OPEN_LOG=" + opened}, "open-" + std::to_string(n) + ".txt");
    ASSERT_TRUE(s->log().wait_shown(5)) << s->text();
    // SETTINGS, then the System page's first row, "Show in file manager".
    key(*s, "Down", "Down");
    key(*s, "Return", "Return");
    key(*s, "Down", "Down");
    test_png before, after;
    ASSERT_TRUE(x_capture(s->window(), root_ + "/before.png", before));
    key(*s, "Return", "Return");
    ASSERT_TRUE(s->logged("[launcher] opening file://")) << s->text();
    if (c.opener) ASSERT_TRUE(eventually([&] { return !testsupport::slurp(opened).empty(); }));
    if (c.notice) ASSERT_TRUE(s->logged("[launcher] no file manager opened " + root_ + "/extracted")) << s->text();
    // The opener's end is waited for on a thread; its answer shows on the
    // frames after it.
    if (c.opener && !c.notice) ASSERT_TRUE(eventually([&] { return children_of(s->pid(), "xdg-open").empty(); }));
    ASSERT_TRUE(frames(*s, 8));
    ASSERT_TRUE(x_capture(s->window(), root_ + "/after.png", after));
    const int changed = [&] {
      int d = 0;
      for (int y = int(0.4f * after.h); y < int(0.6f * after.h); y++)
        for (int x = int(0.35f * after.w); x < int(0.65f * after.w); x++)
          if (memcmp(before.at(x, y), after.at(x, y), 3) != 0) d++;
      return d;
    }();
    if (c.notice) EXPECT_GT(changed, 20000) << "no notice over the page";
    else EXPECT_LT(changed, 2000) << "something covers the page";
    EXPECT_EQ(s->text().find("[launcher] no file manager opened") != std::string::npos, c.notice) << s->text();
    EXPECT_EQ(s->stop(), 0);
  }
}

}  // namespace
