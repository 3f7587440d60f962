// Checking a folder the player picked as the new data folder, run by the
// probe after the runtime's own data-root choice: which folder would become
// the data root, whether it holds this system's data, the sizes, and every
// reason a folder can't be used, each with its text.
#include "setup/rt_folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "datafolder_test_util.h"
#include "romfs_test_util.h"

namespace {

using namespace datafolder_test;

// 64 MiB, or 67108864 bytes: the free space asked for on top of the bytes that really have to be
// copied.
constexpr uint64_t kHeadroom = 64ull << 20;

// Runs the check in a child process and reads its answer as key and value pairs. The home folder,
// mounts and environment can then be set up for one case without touching the test process.
class FolderCheck : public probe_test {
 protected:
  FolderCheck() : probe_test("datafolder-check") {}
  probe_result target(const std::string &picked, const std::vector<std::string> &env = {}) const {
    return run({"target", picked}, env);
  }
  // The bytes a move would copy, as find(1) counts the seven entries.
  uint64_t data_bytes(const std::string &root) const {
    // Counts the entries by name and not the whole root, so other files lying beside the data,
    // such as data_root.txt in the home folder, are not part of the expected size.
    uint64_t sum = 0;
    for (const char *e : DATA_ENTRIES) sum += find_bytes(root + "/" + e);
    return sum;
  }
};

TEST_F(FolderCheck, PickedFoldersAndWhatTheyBecome) {
  const std::string f = s_ / "picked";
  struct Case {
    const char *name;
    std::string root;  // the data root ("" = the home folder)
    std::string picked, path, error;
    int has_data;
    // A plain function pointer, so the lambdas can't capture anything. They get the scratch folder
    // as an argument and build their paths from it, which is why they write b + "/picked" and not
    // f.
    void (*prepare)(const std::string &base);
    bool read_only = false;  // the picked folder mounted read-only for the check
  };
  auto nothing = [](const std::string &) {};
  // The subfolder proposed when the picked folder already holds unrelated files, so that the data
  // doesn't get mixed with them.
  const std::string sub = f + "/CORV Zazere";
  // An empty error means the folder can be used. The path column shows the choice: an empty folder
  // is taken as it is, while one with other files leads to its CORV Zazere subfolder.
  const Case cases[] = {
      {"the data folder itself", "", home_, home_, "That's the data folder already.", 1, nothing},
      {"the folder holding a data folder called CORV Zazere", s_ / "outer/CORV Zazere", s_ / "outer",
       s_ / "outer/CORV Zazere", "That's the data folder already.", 1,
       [](const std::string &b) { put(b + "/outer/notes.txt", "x"); }},
      {"an empty folder inside the data folder", "", home_ + "/cache/empty", home_ + "/cache/empty",
       "That folder is inside the data folder.", 0, [](const std::string &b) { make_dirs(b + "/home/cache/empty"); }},
      {"the home folder holding the data folder", s_ / "home/data", home_, home_, "That folder holds the data folder.",
       0, nothing},
      {"an empty folder", "", f, f, "", 0, [](const std::string &b) { make_dirs(b + "/picked"); }},
      {"a folder of system files and logs", "", f, f, "", 0,
       [](const std::string &b) {
         // System files and a run log don't count as contents, so the folder is treated as empty
         // and the path stays the picked folder itself.
         make_dirs(b + "/picked");
         for (const char *n : {"desktop.ini", "Thumbs.db", ".DS_Store", ".localized", "zuvadaziza-run.log"})
           put(b + "/picked/" + n, "x");
       }},
      {"a folder of other files", "", f, sub, "", 0,
       [](const std::string &b) {
         make_dirs(b + "/picked");
         put(b + "/picked/notes.txt", "x");
         // Has the program's name but not a log's, so it counts as a file of the player's, as
         // notes.txt does.
         put(b + "/picked/zuvadaziza.txt", "not a log");
       }},
      {"a folder whose CORV Zazere subfolder holds settings", "", f, sub, "", 1,
       [](const std::string &b) {
         make_dirs(b + "/picked/CORV Zazere");
         put(b + "/picked/notes.txt", "x");
         put(b + "/picked/CORV Zazere/corvhost.ini", "# settings\n");
       }},
      {"a folder with an unfinished copy", "", f, f, "", 0,
       [](const std::string &b) {
         // Settings and saves are there, but the marker says the copy was never finished. has_data
         // is therefore 0, and the folder can be used again directly, without a subfolder.
         make_dirs(b + "/picked/save");
         put(b + "/picked/corvhost.ini", "x");
         put(b + "/picked/.zuvadaziza_incomplete", b + "/home\n");
       }},
      {"the home folder with a leftover entry while the data is elsewhere", s_ / "elsewhere", home_, home_, "", 1,
       [](const std::string &b) { make_dirs(b + "/home/fonts"); }},
      {"a link to an empty folder", "", s_ / "link", s_ / "empty", "", 0,
       [](const std::string &b) {
         // The answer must name the folder behind the link and not the link, so the path expected
         // is s_ / "empty".
         make_dirs(b + "/empty");
         symlink((b + "/empty").c_str(), (b + "/link").c_str());
       }},
      {"a folder that isn't there", "", s_ / "missing/x", s_ / "missing/x", "That folder can't be opened.", 0, nothing},
      {"a file", "", s_ / "file", s_ / "file", "That folder can't be opened.", 0,
       [](const std::string &b) { put(b + "/file", "x"); }},
      // The probe runs as root in CI, so a write is made to fail by a
      // read-only mount of the folder.
      {"a folder that can't be written", "", f, sub, "CORV Zazere can't write to that folder.", 0,
       [](const std::string &b) {
         make_dirs(b + "/picked");
         put(b + "/picked/notes.txt", "x");
       },
       true},
      {"a folder whose CORV Zazere subfolder holds other things", "", f, sub, "Choose an empty folder.", 0,
       [](const std::string &b) {
         // The fallback stops at one level: when the subfolder is also taken by unrelated files,
         // the folder is refused and no further name is tried.
         make_dirs(b + "/picked/CORV Zazere");
         put(b + "/picked/notes.txt", "x");
         put(b + "/picked/CORV Zazere/other.txt", "x");
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share these folders, so what one case made has to go before the next is laid out.
    for (const std::string &d : {home_, s_ / "picked", s_ / "outer", s_ / "elsewhere", s_ / "empty"})
      romfs_test::fs::remove_all(d);
    unlink((s_ / "link").c_str());
    unlink((s_ / "file").c_str());
    make_dirs(home_);
    const std::string root = c.root.empty() ? home_ : c.root;
    make_data(root);
    // Written only when the data is outside the home folder. Without this file the home folder is
    // the data root.
    if (!c.root.empty()) put(home_ + "/data_root.txt", root + "\n");
    c.prepare(s_.path());
    // Taken after prepare, so a difference later on can only come from the check itself.
    std::set<std::string> picked_before = setup_test::entries(c.picked);
    const bool path_was_there = present(c.path);

    probe_result r = target(c.picked, c.read_only ? std::vector<std::string>{"VELL_PROBE_READONLY=" + f}
                                                   : std::vector<std::string>{});
    // A refused folder is still a successful check: the probe ends with 0 and gives the reason in
    // error.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.kv["path"], c.path);
    EXPECT_EQ(r.kv["error"], c.error);
    EXPECT_EQ(r.kv["has_data"], std::to_string(c.has_data));
    if (c.error == "That folder can't be opened.") {
      // A folder that can't be opened has no sizes to report. The other refusals still carry real
      // figures, which the other branch checks.
      for (const char *k : {"bytes", "needed", "free"}) EXPECT_EQ(r.kv[k], "0") << k;
    } else {
      const uint64_t bytes = data_bytes(root);
      EXPECT_EQ(r.kv["bytes"], std::to_string(bytes));
      EXPECT_EQ(r.kv["needed"], std::to_string(kHeadroom));  // the same file system: links, no copies
      // The free space depends on the machine, so the test asks only that some is reported.
      EXPECT_NE(r.kv["free"], "0");
    }
    EXPECT_EQ(setup_test::entries(c.picked), picked_before);  // the write probe went again
    EXPECT_EQ(present(c.path), path_was_there);               // nothing is created
  }
}

// On another, small file system: a move needs the data's bytes and 64 MiB,
// more than there is. A tmpfs in the probe's own mount namespace where that
// may be mounted; otherwise /dev/shm with the free bytes given to statvfs.
TEST_F(FolderCheck, AnotherFileSystemNeedsTheDataAndHeadroom) {
  make_data(home_);
  // Adds 5 MiB, so the data's share stands out clearly from the headroom in the needed figure.
  // Since the data lies on another file system than the target, it can't be hard linked.
  put(home_ + "/extracted/exefs/big", bytes(5 << 20, 8));
  // From here on this name hides the bytes() helper used just above, so the big file has to be
  // written first.
  const uint64_t bytes = data_bytes(home_);
  const uint64_t small = 16ull << 20;
  const std::string mnt = s_ / "small";
  probe_result r = target(mnt, {"VELL_PROBE_TMPFS=" + mnt + ":16m"});
  std::string picked = mnt;
  romfs_test::temp_dir shm("/dev/shm");
  // 77 is how the probe says that the tmpfs could not be mounted. The check is then repeated on
  // /dev/shm with the same 16 MiB as its reported free space, so the expectations below hold
  // either way.
  if (r.code == 77) {
    picked = shm.path();
    r = target(picked, {"VELL_FAKE_FREE=" + std::to_string(small)});
  }
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.kv["path"], picked);
  // At least 69 MiB are needed and 16 MiB are free, yet error stays empty. The check only reports
  // the figures here, so comparing needed with free is left to its caller.
  EXPECT_EQ(r.kv["error"], "");
  EXPECT_EQ(r.kv["bytes"], std::to_string(bytes));
  EXPECT_EQ(r.kv["needed"], std::to_string(bytes + kHeadroom));
  EXPECT_EQ(r.kv["free"], std::to_string(small));
}

// Calls the predicates directly in the test process, as they depend on nothing but the folder
// passed in.
TEST(FolderPredicates, DataEntriesAndOwnData) {
  scratch s("datafolder-pred");
  struct Case {
    const char *name;
    std::vector<std::string> folders, files, links;
    bool entries, own, usable;
  };
  // A folder has its own data with settings, a move marker, or a save folder together with
  // extracted or rando; saves alone could belong to something else. It is usable when it is empty,
  // has its own data, or holds an unfinished copy. The entries column goes by name alone, so a
  // file called save counts there but not as a save folder.
  const Case cases[] = {
      {"nothing", {}, {}, {}, false, false, true},
      {"settings alone", {}, {"corvhost.ini"}, {}, true, true, true},
      {"a move marker", {}, {".zuvadaziza_move_from"}, {}, false, true, true},
      {"saves and a game folder", {"save", "extracted"}, {}, {}, true, true, true},
      {"saves and the randomiser", {"save", "rando"}, {}, {}, true, true, true},
      {"saves alone", {"save"}, {}, {}, true, false, false},
      {"a save file, not a folder, and a game folder", {"extracted"}, {"save"}, {}, true, false, false},
      {"a dangling link named like an entry", {}, {}, {"cache"}, true, false, false},
      {"an unfinished copy", {"fonts"}, {".zuvadaziza_incomplete"}, {}, true, false, true},
      {"a log of another name", {}, {"zuvadaziza.log.old"}, {}, false, false, false},
      {"letter case matters", {}, {"Corvhost.ini", "DESKTOP.INI"}, {}, false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = s / "f";
    romfs_test::fs::remove_all(d);
    make_dirs(d);
    for (const std::string &x : c.folders) make_dirs(d + "/" + x);
    for (const std::string &x : c.files) put(d + "/" + x, "x");
    // The link's target doesn't exist. An entry must be found by its own name, because a test that
    // follows links would take the folder for empty.
    for (const std::string &x : c.links) symlink((s / "nowhere").c_str(), (d + "/" + x).c_str());
    EXPECT_EQ(has_entries(d.c_str()), c.entries);
    EXPECT_EQ(has_own_data(d.c_str()), c.own);
    EXPECT_EQ(usable_dir(d.c_str()), c.usable);
  }
  // A missing folder is usable, since there is nothing in it to get in the way.
  EXPECT_TRUE(usable_dir((s / "missing").c_str()));
  put(s / "plain", "x");
  EXPECT_TRUE(usable_dir((s / "plain").c_str()));  // refused later, when a move prepares it
}

}  // namespace
