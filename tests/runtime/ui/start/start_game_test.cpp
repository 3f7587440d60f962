// The start screen's extras as they reach the player and the game: fonts
// imported through the page's file-dialog callback are what the game's
// shared-font service hands the test game at its next start (and the
// substitutes again once the page's removal row is pressed); a newer release shows the update badge,
// whose link opens exactly that release's page; "Show in file manager" opens the
// game folder through xdg-open with its address escaped. vellrun runs under a
// private Xvfb on lavapipe; a stand-in xdg-open on PATH records what it is
// asked to open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/hle/font/fonts_fixture.h"
#include "setup/font_import.h"
#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "ui/start/launcher_settings.h"

namespace fs = std::filesystem;

namespace {

using testsupport::child_result;
using testsupport::run_child;
using testsupport::slurp;

void put(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string fnv(const std::string &bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  char out[16];
  snprintf(out, sizeof out, "%08x", h);
  return out;
}

// The test game's report of one font type: "<bytes> bytes, fnv <hash>".
std::string font_line(const std::string &log, int type) {
  const std::string key = "testgame: font type " + std::to_string(type) + ": ";
  const size_t at = log.find(key);
  if (at == std::string::npos) return "";
  const size_t end = log.find('\n', at);
  return log.substr(at + key.size(), end - at - key.size());
}
std::string report(const std::string &font) { return std::to_string(font.size()) + " bytes, fnv " + fnv(font); }

// Yellow of the badge's link (255, 214, 64) in the rectangle.
int link_yellow(const test_png &p, float x0, float y0, float x1, float y1) {
  int n = 0;
  for (int y = int(y0 * p.h); y < int(y1 * p.h); y++)
    for (int x = int(x0 * p.w); x < int(x1 * p.w); x++) {
      const uint8_t *q = p.at(x, y);
      if (q[0] > 220 && q[1] > 150 && q[1] < 235 && q[2] < 110) n++;
    }
  return n;
}

class StartGame : public vellrun_process_test {
 protected:
  StartGame() : vellrun_process_test("start-game-") {}
  void SetUp() override {
    vellrun_process_test::SetUp();
    bin_ = root_ + "/bin";
    put(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPEN_LOG\"\n");
    chmod((bin_ + "/xdg-open").c_str(), 0755);
    put(root_ + "/corvhost.ini", "aspect_asked = 1\nmenu_tip_seen = 1\n");
  }
  std::vector<std::string> env(std::vector<std::string> more) const {
    more.insert(more.begin(), {"PATH=" + bin_ + ":/usr/bin:/bin", "OPEN_LOG=" + root_ + "/opened.txt",
                               "CORVHOST_TEST_ONEDRIVE=0"});
    return vellrun_process_test::env(more);
  }
  std::vector<std::string> start_screen(std::vector<std::string> more) const {
    std::vector<std::string> e = env(more);
    std::erase_if(e, [](const std::string &v) { return v.rfind("CORVHOST_NO_LAUNCHER=", 0) == 0; });
    return e;
  }
  child_result game(const std::string &scenario) {
    return run_child(VELLRUN, {"extracted", "--play"}, env({"TESTGAME_SCENARIO=" + scenario}), root_, root_);
  }
  test_png shot(std::vector<std::string> more, const std::string &state = "") {
    const std::string path = root_ + "/shot.png";
    more.push_back("CORVHOST_LAUNCHER_SHOT=20" + state);
    more.push_back("CORVHOST_SHOT_PATH=" + path);
    child_result r = run_child(VELLRUN, {}, start_screen(more), root_, root_);
    EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    test_png p;
    EXPECT_TRUE(test_png_load(path, p)) << path;
    return p;
  }
  std::string opened() const { return slurp(root_ + "/opened.txt"); }
  std::string bin_;
};

TEST_F(StartGame, ImportedFontsAreWhatTheGameLoadsAtItsNextStart) {
  child_result before = game("font");
  ASSERT_EQ(before.code, 0) << before.err.substr(before.err.size() > 3000 ? before.err.size() - 3000 : 0);
  const std::string substitute = font_line(before.err, 0);
  ASSERT_FALSE(substitute.empty()) << before.err;

  // The player's dump: a text font as plain TrueType under the console's
  // name in capitals, and the button icons scrambled as the console keeps them.
  const std::string text_font = slurp(FONT_DIR "dejavu/DejaVuSans-Bold.ttf");
  const std::string icons = slurp(kDejaVuMono);
  ASSERT_FALSE(text_font.empty() || icons.empty());
  const std::vector<uint8_t> icon_bytes(icons.begin(), icons.end());
  const std::vector<uint8_t> scrambled = bfttf_scramble(icon_bytes, false);
  put(root_ + "/dump/Nintendo_UDSG-R_STD_003.TTF", text_font);
  put(root_ + "/dump/nintendo_ext_003.bfttf", std::string(scrambled.begin(), scrambled.end()));

  // Picked in the file dialog and imported by the page, in the data root.
  char was[4096];
  ASSERT_TRUE(getcwd(was, sizeof was));
  ASSERT_EQ(chdir(root_.c_str()), 0);
  const std::string a = root_ + "/dump/Nintendo_UDSG-R_STD_003.TTF", b = root_ + "/dump/nintendo_ext_003.bfttf";
  const char *files[] = {a.c_str(), b.c_str(), nullptr};
  picked_fonts(nullptr, files, 0);
  launcher_font_take();
  EXPECT_EQ(std::string(font_row_value(FONT_ROWS[0])), "Imported");
  EXPECT_EQ(std::string(font_row_value(FONT_ROWS[1])), "Substitute");
  EXPECT_EQ(std::string(font_row_value(FONT_ROWS[2])), "Imported");

  child_result after = game("font");
  ASSERT_EQ(after.code, 0) << after.err.substr(after.err.size() > 3000 ? after.err.size() - 3000 : 0);
  EXPECT_EQ(font_line(after.err, 0), report(text_font));
  EXPECT_EQ(font_line(after.err, 5), report(icons)) << "the scrambled file reaches the game unscrambled";
  EXPECT_EQ(font_line(after.err, 2), report(text_font)) << "a type without its own font answers with Standard's";

  // Removed again with the page's last row: the game is back on its substitutes.
  std::string keys = "CORVHOST_LAUNCHER_KEYS=";
  for (int f = 5; f <= 33; f += 4) keys += std::to_string(f) + ":down,";
  keys += "37:enter";
  child_result page = run_child(VELLRUN, {}, start_screen({keys, "CORVHOST_LAUNCHER_SHOT=50:settings",
                                                           "CORVHOST_SHOT_PATH=" + root_ + "/fonts.png"}),
                                root_, root_);
  EXPECT_EQ(page.code, 0);
  EXPECT_NE(page.err.find("[launcher] fonts: imported fonts removed"), std::string::npos) << page.err;
  EXPECT_FALSE(font_any_imported());
  EXPECT_TRUE(fs::exists(root_ + "/dump/nintendo_ext_003.bfttf")) << "the player's own files stay";
  child_result removed = game("font");
  EXPECT_EQ(font_line(removed.err, 0), substitute);
  ASSERT_EQ(chdir(was), 0);
}

TEST_F(StartGame, TheUpdateBadgeShowsANewerReleaseAndOpensItsPage) {
  const float x0 = 0.6f, y0 = 0.85f, x1 = 0.97f, y1 = 0.93f;  // under the version label
  // The pointer away from the link, which it would light up: the X server
  // is the program's, and an earlier case may have left it there.
  ASSERT_EQ(system(("DISPLAY=" + xvfb_display() + " xdotool mousemove 0 0").c_str()), 0);
  const test_png none = shot({"CORVHOST_UPDATE_TAGS=v0.2.0,beta_3,not-a-tag"});
  const test_png newer = shot({"CORVHOST_UPDATE_TAGS=v0.2.0,v1.2.0,beta_9"});
  EXPECT_LT(link_yellow(none, x0, y0, x1, y1), 20);
  EXPECT_GT(link_yellow(newer, x0, y0, x1, y1), 150);

  // A click on the link opens the page of exactly the newest tag.
  const std::string errp = root_ + "/badge.txt";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(root_.c_str()) != 0) _exit(99);
    if (!freopen(errp.c_str(), "w", stderr)) _exit(97);
    std::vector<std::string> e = start_screen({"CORVHOST_UPDATE_TAGS=v0.2.0,v1.2.0,beta_9"});
    std::vector<char *> envp;
    for (auto &s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(VELLRUN), nullptr};
    execve(VELLRUN, argv, envp.data());
    _exit(98);
  }
  bool up = false;
  for (int i = 0; i < 1200 && !up; i++) {
    up = slurp(errp).find("[launcher] start screen") != std::string::npos;
    if (!up) usleep(100000);
  }
  ASSERT_TRUE(up) << slurp(errp);
  // The link's place in the 1280 x 720 window: right-aligned 60 px from the
  // edge, on the row under the version label.
  const std::string x = "DISPLAY=" + xvfb_display() + " xdotool ";
  const std::string click = x + "mousemove --window \"$(" + x + "search --sync --pid " + std::to_string(pid) +
                            " | head -n 1)\" 1150 638 sleep 0.3 click 1";
  bool seen = false;
  for (int tries = 0; tries < 5 && !seen; tries++) {
    EXPECT_EQ(system(click.c_str()), 0);
    for (int i = 0; i < 100 && !seen; i++) {
      seen = !opened().empty();
      if (!seen) usleep(50000);
    }
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string url = launcher_release_url("v1.2.0");
  EXPECT_EQ(opened(), url + "\n") << slurp(errp);
  EXPECT_NE(url.find("/brackenfold/pompom-vellmark-vodivurozo/releases/tag/v1.2.0"), std::string::npos);
}

TEST_F(StartGame, ShowInFileManagerOpensTheGameFolderThroughXdgOpen) {
  // A data root whose path needs escaping.
  const std::string data = root_ + "/my data #1 100%";
  fs::create_directories(data);
  fs::create_symlink(VELL_TESTGAME_GAME_DIR, data + "/extracted");
  put(data + "/corvhost.ini", "aspect_asked = 1\nmenu_tip_seen = 1\n");
  // SETTINGS, then the System page's first row.
  std::vector<std::string> e = start_screen({"CORVHOST_DATA_ROOT=" + data, "CORVHOST_LAUNCHER_SHOT=40",
                                             "CORVHOST_SHOT_PATH=" + root_ + "/explorer.png",
                                             "CORVHOST_LAUNCHER_KEYS=5:down,9:enter,15:down,19:enter"});
  std::erase_if(e, [&](const std::string &v) { return v == "CORVHOST_DATA_ROOT=" + root_; });
  child_result r = run_child(VELLRUN, {}, e, root_, root_);
  ASSERT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
  EXPECT_EQ(opened(), "file://" + root_ + "/my%20data%20%231%20100%25/extracted\n") << r.err;
}

}  // namespace
