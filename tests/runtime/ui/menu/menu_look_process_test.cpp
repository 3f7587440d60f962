// The menu and its popups as the player sees them, in English, Japanese and
// Russian: vellrun as a real child process with the test game under a
// private Xvfb on lavapipe with validation, at render scale 2. The bar, the
// settings pages and every popup (Reset, Quit, reset to vanilla, the save
// notice, the name entry, the start screen's data-folder popup) are
// captured and kept in the build tree (ui-shots/, one file per language and
// screen) for a person to look at; the pixels check what a finished popup
// needs: its content inside the panel's rim with air around it, an opaque
// panel, and the settings window's panes inside the window's rim.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child_log_follow.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "runtime/ui/menu/menu_test_run.h"
#include "runtime/ui/menu/window_grab.h"

namespace {

namespace fs = std::filesystem;
using menu_test::validation_messages;
using testsupport::count;

float luma(const test_png &p, int x, int y) {
  const uint8_t *c = p.at(x, y);
  return 0.299f * float(c[0]) + 0.587f * float(c[1]) + 0.114f * float(c[2]);
}

// How a popup's content keeps from its rim along a line of pixels from the
// plain background outside into the popup: the panel's dark outer edge,
// the rim (a band of highlights, some 13 px wide here), then the slab's
// dark face, and the content (text, a button). `rim` is the band's width
// and `air` the dark face's between it and the content; content that
// touches the rim merges with the band and makes it wide.
struct RimGap {
  int from = -1, rim = -1, air = -1;  // `from`: where the rim starts on the line
};

RimGap rim_gap(const std::vector<float> &line) {
  RimGap g;
  size_t i = 0;
  while (i < line.size() && line[i] >= 40) i++;  // the background, to the panel's dark edge
  while (i < line.size() && line[i] < 65) i++;   // the edge, to the rim
  const size_t rim_from = i;
  g.from = int(i);
  for (; i < line.size(); i++) {
    size_t dark = 0;
    while (i + dark < line.size() && line[i + dark] < 65) dark++;
    if (dark >= 6) break;
    i += dark;
  }
  if (i >= line.size()) return g;
  g.rim = int(i - rim_from);
  const size_t air_from = i;
  while (i < line.size() && line[i] < 90) i++;
  if (i < line.size()) g.air = int(i - air_from);
  return g;
}

// The popup's title: the first pixel of its heading colour, the leftmost
// of the topmost, searched around the window's middle.
bool is_heading(const uint8_t *c) {
  return std::abs(c[0] - 236) <= 3 && std::abs(c[1] - 215) <= 3 && std::abs(c[2] - 142) <= 3;
}

bool title_corner(const test_png &p, int *x, int *y) {
  *x = p.w;
  *y = -1;
  for (int yy = p.h / 2 - 200; yy < p.h / 2 + 40 && *y < 0; yy++)
    for (int xx = p.w / 2 - 420; xx < p.w / 2 + 420; xx++)
      if (is_heading(p.at(xx, yy))) {
        *y = yy;
        break;
      }
  if (*y < 0) return false;
  for (int yy = *y; yy < *y + 30; yy++)
    for (int xx = p.w / 2 - 420; xx < *x; xx++)
      if (is_heading(p.at(xx, yy))) *x = xx;
  return true;
}

class Look : public vellrun_process_test, public testing::WithParamInterface<const char *> {
 protected:
  Look() : vellrun_process_test("menu-look-") {}
  std::string lang() const { return GetParam(); }
  std::string ini() const { return root_ + "/corvhost.ini"; }
  testsupport::child_result play(const std::vector<std::string> &more) {
    // The run's own settings, then the defaults it does not set.
    std::vector<std::string> e = more;
    const std::vector<std::string> defaults = {"CORVHOST_WINDOW=1280x720", "CORVHOST_SCALE=2",
                                               "CORVHOST_SETTINGS=" + ini(), "TESTGAME_SCENARIO=pad",
                                               "TESTGAME_COLOUR=1", "CORVHOST_MENU_LANG=" + lang()};
    for (const std::string &d : defaults)
      if (std::none_of(more.begin(), more.end(),
                       [&](const std::string &m) { return m.substr(0, m.find('=')) == d.substr(0, d.find('=')); }))
        e.push_back(d);
    testsupport::child_result r = testsupport::run_child(VELLRUN, {"--play"}, env(e), root_, root_, 240);
    EXPECT_EQ(validation_messages(r.err), "");
    return r;
  }
  // Loads build/name.png of the run (or `path`) and keeps a copy in the
  // build tree's ui-shots folder.
  test_png keep(const std::string &name, std::string path = "") {
    if (path.empty()) path = root_ + "/build/" + name + ".png";
    test_png p;
    EXPECT_TRUE(test_png_load(path, p)) << path;
    std::error_code ec;
    fs::create_directories(VELL_UI_SHOTS, ec);
    fs::copy_file(path, std::string(VELL_UI_SHOTS) + "/" + lang() + "-" + name + ".png",
                  fs::copy_options::overwrite_existing, ec);
    return p;
  }
  // The title's left and top, and the last line's (the answers', a hint's)
  // bottom, each with air between it and the rim, and a rim no wider than
  // the rim itself.
  void expect_margins(const test_png &p, const char *what) {
    int tx = 0, ty = 0;
    ASSERT_TRUE(title_corner(p, &tx, &ty)) << what << ": no title";
    std::vector<float> left, top, bottom;
    for (int x = std::max(tx - 150, 0); x <= tx + 2; x++) left.push_back(luma(p, x, ty + 8));
    for (int y = std::max(ty - 150, 0); y <= ty + 40; y++) top.push_back(luma(p, tx + 2, y));
    for (int y = p.h - 1; y > ty; y--) bottom.push_back(luma(p, tx + 2, y));
    const struct {
      const char *side;
      RimGap g;
    } sides[] = {{"left", rim_gap(left)}, {"top", rim_gap(top)}, {"bottom", rim_gap(bottom)}};
    for (const auto &s : sides) {
      EXPECT_GE(s.g.rim, 4) << what << ", " << s.side << ": no rim found";
      EXPECT_LE(s.g.rim, 24) << what << ", " << s.side << ": the content touches the rim";
      EXPECT_GE(s.g.air, 8) << what << ", " << s.side << ": no air between the rim and the content";
    }
  }
};

// The bar, and the General and Video pages walked to with the pad (the
// Video page with Resolution lit, whose description wraps over several
// lines). The settings window's panes end inside its rim: where a pane
// passes the window's right rim, the rim looks as it does above the panes.
TEST_P(Look, TheBarAndTheSettingsPages) {
  std::string script = "20:sdlpad:guide:1,35:shot:bar,40:sdlpad:east:1,55:shot:general,60:sdlpad:rshoulder:1,"
                       "70:sdlpad:rshoulder:1";
  for (int i = 0; i < 7; i++) script += "," + std::to_string(80 + 8 * i) + ":sdlpad:dpad_down:1";
  script += ",150:shot:video";
  const testsupport::child_result r = play({"TESTGAME_PAD_FRAMES=165", "CORVHOST_HOST_INPUT=" + script});
  ASSERT_EQ(r.code, 0) << r.err;
  keep("bar");
  keep("general");
  const test_png video = keep("video");
  ASSERT_EQ(video.w, 1280);
  // The window's right rim, found in the title's row (no pane beside it),
  // looks the same beside the panes.
  std::vector<float> row;
  for (int x = video.w - 1; x > 900; x--) row.push_back(luma(video, x, 130));
  const RimGap rim = rim_gap(row);
  ASSERT_GE(rim.rim, 8) << "no right rim found";
  const int rim_right = video.w - 1 - rim.from, rim_left = rim_right - rim.rim + 1;
  for (int y = 250; y < 600; y += 50)
    for (int x = rim_left; x <= rim_right; x++)
      EXPECT_LT(std::fabs(luma(video, x, y) - luma(video, x, 130)), 14)
          << "a pane covers the window's right rim at " << x << "," << y;
}

// Reset and Quit over the game, and the save-failure notice.
TEST_P(Look, TheConfirmationsAndTheNoticeKeepTheirContentInsideTheRim) {
  const struct {
    const char *name;
    std::vector<std::string> env;
  } popups[] = {
      {"reset", {"CORVHOST_MENU_TAB=10"}},
      {"quit", {"CORVHOST_MENU_TAB=9"}},
      {"notice", {"CORVHOST_MENU_NOTICE=1", "CORVHOST_MENU_BAR=0"}},
  };
  for (const auto &c : popups) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> e = {"TESTGAME_PAD_FRAMES=60", "CORVHOST_MENU_AT=10",
                                  std::string("CORVHOST_HOST_INPUT=40:shot:") + c.name};
    e.insert(e.end(), c.env.begin(), c.env.end());
    const testsupport::child_result r = play(e);
    ASSERT_EQ(r.code, 0) << r.err;
    expect_margins(keep(c.name), c.name);
  }
}

// "Reset to vanilla?" over the Video page, opened with the pointer on the
// settings window's reset button: its panel is opaque, so the page scrolled
// to its end behind it does not change a pixel of it.
TEST_P(Look, TheResetToVanillaPopupIsOpaque) {
  test_png shots[2];
  const std::string script = "20:sdlpad:guide:1,30:sdlpad:east:1,45:sdlpad:rshoulder:1,55:sdlpad:rshoulder:1,"
                             "70:mouse:@1045/69,71:mouse:click,90:shot:vanilla";
  for (int scrolled = 0; scrolled < 2; scrolled++) {
    const testsupport::child_result r = play({"TESTGAME_PAD_FRAMES=100", std::string("CORVHOST_MENU_SCROLL=") +
                                                                           (scrolled ? "1" : "0"),
                                              "CORVHOST_HOST_INPUT=" + script});
    ASSERT_EQ(r.code, 0) << r.err;
    shots[scrolled] = keep(scrolled ? "vanilla-over-scrolled-page" : "vanilla", root_ + "/build/vanilla.png");
  }
  // The middle of the popup, over the rows pane (which ends near x 620).
  int changed = 0;
  for (int y = 320; y < 400; y++)
    for (int x = 540; x < 620; x++) changed += shots[0].word(x, y) != shots[1].word(x, y);
  EXPECT_EQ(changed, 0) << "the page shows through the popup";
}

// The name entry while the game waits for it, read back from the X server:
// drawn over whatever the game showed before, its last image (dimmed behind
// the entry) or black when it presented none yet, and Return answers it.
TEST_P(Look, TheNameEntryKeepsItsContentInsideTheRim) {
  const struct {
    const char *name, *colour;
    float corner_min, corner_max;  // the luma in the corner, beside the entry
  } cases[] = {
      {"name-entry", "TESTGAME_COLOUR=1", 15, 100},
      {"name-entry-over-black", "TESTGAME_COLOUR=", 0, 8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ended{false};
    bool grabbed = false;
    fs::remove(root_ + "/name.png");
    std::thread driver([&] {
      testsupport::log_follow log(root_ + "/child-stderr.txt", ended);
      int x = 0, y = 0;
      if (!window_grab::corner(root_, &x, &y)) return;
      const std::string display = "DISPLAY=" + xvfb_display() + " ";
      window_grab::sh(display + "xdotool search --sync --name 'Vellmark Zazere' windowfocus --sync >/dev/null 2>&1");
      grabbed = log.wait_for("[swkbd] name entry opens") && log.wait_shown(log.shown() + 8) &&
                window_grab::grab(root_, x, y, "name");
      window_grab::sh(display + "xdotool key Return >/dev/null 2>&1");
    });
    const testsupport::child_result r =
        play({"TESTGAME_SCENARIO=name", c.colour, "TESTGAME_NAME_MAX=8", "TESTGAME_NAME_INITIAL=Li",
              "TESTGAME_NAME_FRAMES=40", "CORVHOST_FRAME_LOG=1"});
    ended = true;
    driver.join();
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(grabbed) << r.err;
    EXPECT_NE(r.err.find("[swkbd] name entry (max 8, initial \"Li\"): entered \"Li\""), std::string::npos) << r.err;
    const test_png p = keep(c.name, root_ + "/name.png");
    EXPECT_GE(luma(p, 40, 40), c.corner_min);
    EXPECT_LE(luma(p, 40, 40), c.corner_max);
    expect_margins(p, c.name);
  }
}

// The start screen's data-folder popup, asking what to do with an empty
// folder the player picked: drawn on the settings page, over which it
// stands opaque.
TEST_P(Look, TheStartScreensDataFolderPopup) {
  const std::string other = test_tmp_make("menu-look-picked-");
  ASSERT_FALSE(other.empty());
  testsupport::spit(ini(), "aspect_asked = 1\nmenu_tip_seen = 1\n");
  std::vector<std::string> e = env({"CORVHOST_NO_UPDATE_CHECK=1", "CORVHOST_SETTINGS=" + ini(),
                                    "CORVHOST_MENU_LANG=" + lang(), "CORVHOST_LAUNCHER_DATA_PICK=" + other,
                                    "CORVHOST_LAUNCHER_SHOT=40:settings", "CORVHOST_SHOT_PATH=" + root_ + "/df.png"});
  std::erase_if(e, [](const std::string &v) { return v.rfind("CORVHOST_NO_LAUNCHER=", 0) == 0; });
  const testsupport::child_result r = testsupport::run_child(VELLRUN, {}, e, root_, root_, 240);
  fs::remove_all(other);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  EXPECT_NE(r.err.find("[launcher] data folder picked: " + other + "\n"), std::string::npos) << r.err;
  keep("data-folder", root_ + "/df.png");
}

// The pad keyboard, opened with the pad's confirm on the start screen's
// game-folder field (a desktop without a folder window, before the game is
// set up): its four rows of letters end where its bottom row does, at the
// panel's right edge. A key is the brown of a plain pill, unlike the panel's
// olive rim and dark face.
TEST_P(Look, ThePadKeyboardsRowsAllReachThePanelsRightEdge) {
  fs::remove(root_ + "/extracted");
  fs::create_directories(root_ + "/extracted");
  testsupport::spit(ini(), "aspect_asked = 1\nmenu_tip_seen = 1\n");
  std::vector<std::string> e =
      env({"CORVHOST_NO_UPDATE_CHECK=1", "CORVHOST_SETTINGS=" + ini(), "CORVHOST_MENU_LANG=" + lang(),
           "SDL_FILE_DIALOG_DRIVER=none", "CORVHOST_LAUNCHER_KEYS=10:pa,20:pd,30:pa",
           "CORVHOST_LAUNCHER_SHOT=70", "CORVHOST_SHOT_PATH=" + root_ + "/osk.png"});
  std::erase_if(e, [](const std::string &v) { return v.rfind("CORVHOST_NO_LAUNCHER=", 0) == 0; });
  const testsupport::child_result r = testsupport::run_child(VELLRUN, {}, e, root_, root_, 240);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(validation_messages(r.err), "");
  const test_png p = keep("pad-keyboard", root_ + "/osk.png");
  ASSERT_EQ(p.w, 1280);
  auto key = [&](int x, int y) {
    const uint8_t *c = p.at(x, y);
    const float l = luma(p, x, y);
    return l >= 80 && l <= 140 && int(c[0]) - int(c[1]) > 25;
  };
  // The rows of keys: bands of lines that cross many keys (a line through
  // the keys' labels crosses fewer: a short break does not end a band).
  std::vector<std::pair<int, int>> rows;
  for (int y = 0; y < p.h; y++) {
    int n = 0;
    for (int x = 0; x < p.w; x += 2) n += key(x, y);
    if (n <= 150) continue;
    if (!rows.empty() && rows.back().second >= y - 5)
      rows.back().second = y;
    else
      rows.emplace_back(y, y);
  }
  ASSERT_EQ(rows.size(), 5u) << "four rows of letters and digits, and the bottom row";
  std::vector<int> ends;
  for (const auto &[top, bottom] : rows) {
    int end = -1;
    for (int x = p.w / 2; x < p.w; x++)
      if (key(x, (top + bottom) / 2)) end = x;
    ends.push_back(end);
  }
  for (size_t i = 0; i + 1 < ends.size(); i++)
    EXPECT_NEAR(ends[i], ends.back(), 2) << "row " << i << " ends short of the bottom row";
}

INSTANTIATE_TEST_SUITE_P(Languages, Look, testing::Values("en-US", "ja", "ru"),
                         [](const testing::TestParamInfo<const char *> &p) {
                           std::string n = p.param;
                           return n == "en-US" ? std::string("en") : n;
                         });

}  // namespace
