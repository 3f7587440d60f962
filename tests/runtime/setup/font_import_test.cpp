// Game-font import on a real file system: which picked files are copied into
// "fonts" and under which name, the outcome text, the status rows, and a
// removal that touches nothing but the 14 font names. The fonts are copies of
// the shipped DejaVu Sans, never the console's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "setup/font_import.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string &p, const std::string &data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Compared without printing: a font's bytes make no readable failure.
bool holds(const std::string &path, const std::string &data) { return slurp(path) == data; }

const char *same(const char *text) { return text; }

std::set<std::string> fonts_folder() {
  std::set<std::string> names;
  for (const auto &e : fs::directory_iterator("fonts")) names.insert(e.path().filename().string());
  return names;
}

std::vector<std::string> values() {
  std::vector<std::string> v;
  for (const font_row &row : FONT_ROWS) v.push_back(font_row_value(row));
  return v;
}

// Each test runs in a fresh data root (the working folder) with a "dump"
// folder beside "fonts" that holds the picked files.
class FontImport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
    font_ = slurp(VELL_TEST_FONT);
    ASSERT_GT(font_.size(), 1000u);
    fs::create_directory("dump");
  }
  void TearDown() override { ASSERT_EQ(chdir("/"), 0); }
  std::string dump(const std::string &name, const std::string &data) {
    spit("dump/" + name, data);
    return dir_.path + "/dump/" + name;
  }

  test_tmp_dir dir_{"font-import-"};
  std::string font_;
};

TEST_F(FontImport, CopiesOnlyRecognisedFilesUnderTheirLowerCaseNames) {
  std::string scrambled = font_ + "scrambled";  // stored unchanged, whatever it holds
  std::vector<std::string> picks = {
      dump("Nintendo_UDSG-R_STD_003.TTF", font_),
      dump("font.ttf", font_),
      dump("nintendo_udsg-r_std_003.otf", font_),
      dump("nintendo_ext_003.bfttf", scrambled),
      dump("nintendo_ext_003.bfttf", scrambled),  // picked twice: copied twice
      // A Windows-style path: the name is what follows the last backslash.
      dump("win\\NINTENDO_UDSG-R_KO_003.TTF", font_),
  };
  font_import_result r = font_import(picks);
  EXPECT_EQ(r.imported, 4);
  EXPECT_EQ(r.not_copied, 0);
  EXPECT_EQ(r.not_recognized, 2);
  EXPECT_EQ(fonts_folder(), (std::set<std::string>{"nintendo_udsg-r_std_003.ttf", "nintendo_ext_003.bfttf",
                                                     "nintendo_udsg-r_ko_003.ttf"}));
  EXPECT_TRUE(holds("fonts/nintendo_udsg-r_std_003.ttf", font_));
  EXPECT_TRUE(holds("fonts/nintendo_ext_003.bfttf", scrambled));
  EXPECT_TRUE(holds("fonts/nintendo_udsg-r_ko_003.ttf", font_));
}

TEST_F(FontImport, ReplacesAnOlderCopy) {
  fs::create_directory("fonts");
  spit("fonts/nintendo_ext_003.ttf", std::string(font_.size() * 2, 'x'));  // longer than the new file
  EXPECT_EQ(font_import({dump("nintendo_ext_003.ttf", font_)}).imported, 1);
  EXPECT_TRUE(holds("fonts/nintendo_ext_003.ttf", font_));
}

TEST_F(FontImport, UnreadableSourcesAndFailedWritesAreNotCopiedAndDoNotStopTheRest) {
  fs::create_directory("fonts");
  fs::create_directory("fonts/nintendo_ext_003.ttf");  // the target can't be written
  fs::create_directory("dump/nintendo_udsgr_std_003.ttf");  // opens, but can't be read
  // Opens for writing, but the bytes never land: the failure shows at the close.
  fs::create_symlink("/dev/full", "fonts/nintendo_ext_003.bfttf");
  std::vector<std::string> picks = {
      dump("nintendo_ext_003.ttf", font_),
      dir_.path + "/dump/nintendo_udsgr_std_003.ttf",
      dir_.path + "/dump/nintendo_udsg-r_std_003.bfttf",  // missing
      dump("nintendo_ext_003.bfttf", font_),
      dump("nintendo_udsg-r_org_zh-cn_003.ttf", font_),
  };
  font_import_result r = font_import(picks);
  EXPECT_EQ(r.imported, 1);
  EXPECT_EQ(r.not_copied, 4);
  EXPECT_EQ(r.not_recognized, 0);
  EXPECT_TRUE(holds("fonts/nintendo_udsg-r_org_zh-cn_003.ttf", font_));
  EXPECT_FALSE(fs::exists("fonts/nintendo_udsgr_std_003.ttf"));
  EXPECT_FALSE(fs::exists("fonts/nintendo_udsg-r_std_003.bfttf"));
}

TEST_F(FontImport, RowsFollowWhatIsThereAndRemovalTakesOnlyTheFontNames) {
  EXPECT_EQ(values(), (std::vector<std::string>{"Substitute", "Substitute", "Substitute"}));
  EXPECT_FALSE(font_any_imported());
  font_remove_all();  // nothing there: nothing happens

  // The last name of each group counts as much as the first.
  font_import({dump("nintendo_udsgr_std_003.bfttf", font_)});
  EXPECT_EQ(values(), (std::vector<std::string>{"Imported", "Substitute", "Substitute"}));
  EXPECT_TRUE(font_any_imported());
  font_import({dump("nintendo_udsg-r_ko_003.ttf", font_), dump("nintendo_ext_003.ttf", font_)});
  EXPECT_EQ(values(), (std::vector<std::string>{"Imported", "Imported", "Imported"}));

  spit("fonts/keep.ttf", "player's own");
  spit("fonts/nintendo_udsg-r_std_003.otf", "not one of ours");
  font_remove_all();
  EXPECT_EQ(fonts_folder(), (std::set<std::string>{"keep.ttf", "nintendo_udsg-r_std_003.otf"}));
  EXPECT_EQ(values(), (std::vector<std::string>{"Substitute", "Substitute", "Substitute"}));
  EXPECT_FALSE(font_any_imported());
}

TEST(FontImportMessage, SaysWhatHappened) {
  struct Case {
    font_import_result r;
    const char *text;
  } cases[] = {
      {{0, 0, 1}, "Font files imported: 0. Not recognized: 1. They load the next time you start the game."},
      {{2, 0, 0}, "Font files imported: 2. They load the next time you start the game."},
      {{1, 3, 2},
       "Font files imported: 1. Couldn't be copied: 3. Not recognized: 2. They load the next time you start the "
       "game."},
  };
  for (const Case &c : cases) EXPECT_EQ(font_import_message(c.r, same), c.text);
  // Every sentence goes through the translation.
  EXPECT_EQ(font_import_message({1, 1, 1}, [](const char *) { return "T%d"; }), "T1 T1 T1 T%d");
}

}  // namespace
