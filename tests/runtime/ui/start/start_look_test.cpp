// The start screen's screens and popups as a player sees them, in English,
// Japanese and Russian: each one drawn by vellrun under the private Xvfb on
// lavapipe with validation on, and kept in the build tree (start-shots/) for
// a person to look over. Each screen draws without a validation message
// and shows what its state is about.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "start_screen_fixture.h"

namespace {

using namespace start_screen;
namespace fs = std::filesystem;

class StartLook : public StartScreen {
 protected:
  // The screen in `state` (the screenshot switch's) with `keys`, kept as
  // start-<language>-<name>.png.
  test_png keep(const std::string &lang, const std::string &name, const std::string &state,
                const std::string &keys = "", std::vector<std::string> more = {}) {
    testsupport::spit(root_ + "/corvhost.ini", "language = " + lang + "\naspect_asked = 1\nmenu_tip_seen = 1\n");
    const std::string path = root_ + "/look.png";
    more.push_back("CORVHOST_LAUNCHER_SHOT=" + state);
    more.push_back("CORVHOST_SHOT_PATH=" + path);
    if (!keys.empty()) more.push_back("CORVHOST_LAUNCHER_KEYS=" + keys);
    const child_result r = run(more);
    EXPECT_EQ(r.code, 0) << lang << " " << name << "\n" << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(validation_messages(r.err), "") << lang << " " << name;
    test_png p;
    EXPECT_TRUE(test_png_load(path, p)) << lang << " " << name;
    fs::create_directories(VELL_START_SHOTS);
    std::error_code ec;
    fs::copy_file(path, std::string(VELL_START_SHOTS) + "/start-" + lang + "-" + name + ".png",
                  fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
    return p;
  }
};

const char *const kLanguages[] = {"en-US", "ja", "ru"};

// Pixels that differ between two pictures of one size in a rectangle.
int differing(const test_png &a, const test_png &b, float x0, float y0, float x1, float y1) {
  if (a.w != b.w || a.h != b.h) return -1;
  int n = 0;
  for (int y = int(y0 * a.h); y < int(y1 * a.h); y++)
    for (int x = int(x0 * a.w); x < int(x1 * a.w); x++)
      if (memcmp(a.at(x, y), b.at(x, y), 3) != 0) n++;
  return n;
}

// Every popup covers the middle of the screen it opens over.
TEST_F(StartLook, TheMenuAndItsPopupsInThreeLanguages) {
  for (const char *lang : kLanguages) {
    SCOPED_TRACE(lang);
    const test_png menu = keep(lang, "menu", "20");
    const struct {
      const char *name, *state;
    } popups[] = {{"aspect", "20:aspect"}, {"tip", "20:tip"}, {"notice", "20:notice"}};
    for (const auto &p : popups) {
      const test_png shot = keep(lang, p.name, p.state);
      EXPECT_GT(differing(menu, shot, 0.35f, 0.4f, 0.65f, 0.6f), 20000) << p.name << " drew no popup";
    }
    const test_png folder = keep(lang, "data-folder", "20", "", {"CORVHOST_LAUNCHER_DATA_PICK=" + root_});
    EXPECT_GT(differing(menu, folder, 0.35f, 0.4f, 0.65f, 0.6f), 20000) << "no data-folder popup";
  }
}

// The panels: settings with its own page and its delete confirmation, the
// setup panel ready, asking, failed and busy, and without game files or a
// folder window, where the folder's failure is told once and the path row
// is lit.
TEST_F(StartLook, ThePanelsInThreeLanguages) {
  const std::string bin = root_ + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  for (const char *lang : kLanguages) {
    SCOPED_TRACE(lang);
    const test_png settings = keep(lang, "settings", "20:settings");
    const test_png ask = keep(lang, "settings-delete", "20:askdelete");
    EXPECT_GT(differing(settings, ask, 0.12f, 0.2f, 0.5f, 0.5f), 2000) << "no confirmation rows";
    const test_png setup = keep(lang, "setup", "20:setup");
    const test_png del = keep(lang, "setup-delete", "20:delete");
    EXPECT_GT(differing(setup, del, 0.12f, 0.1f, 0.5f, 0.5f), 2000) << "no confirmation rows";
    keep(lang, "setup-failed", "20:fail3");
    keep(lang, "setup-preparing", "20:preparing");
    keep(lang, "setup-skip", "20:skipask");
    keep(lang, "setup-compiling", "20:compiling");
  }
  unset_up();
  for (const char *lang : kLanguages) {
    SCOPED_TRACE(lang);
    keep(lang, "setup-empty", "20");
    keep(lang, "setup-no-folder-window", "40", "10:enter,20:down", {"PATH=" + bin});
  }
}

}  // namespace
