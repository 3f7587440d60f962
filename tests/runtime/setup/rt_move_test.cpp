// The data-folder move, run for real by the probe on real file systems: moves
// killed after every change they make to the disk and then started normally,
// moves that succeed (hard links, copies, another file system, into and out
// of the home folder), every refusal and failure with its text, using an
// existing folder, the restart, and the markers' small files.
#include "setup/rt_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datafolder_test_util.h"
#include "romfs_test_util.h"

namespace {

using namespace datafolder_test;

class Move : public probe_test {
 protected:
  Move() : probe_test("datafolder-move") {}
  // A fresh home folder and data folders; the data in `old`, which is the
  // data root (the home folder itself, or pointed to by data_root.txt).
  void lay_out(const std::string &old, bool with_fonts = true) {
    for (const std::string &d : {home_, s_ / "old", s_ / "new"}) romfs_test::fs::remove_all(d);
    make_dirs(home_);
    const std::string model = s_ / (with_fonts ? "model" : "model-no-fonts");
    if (!present(model)) make_data(model, with_fonts);
    romfs_test::fs::copy(model, old, romfs_test::fs::copy_options::recursive);
    if (old != home_) put(home_ + "/data_root.txt", old + "\n");
  }

  void kill_at_every_change(const std::string &old, const std::string &target,
                            const std::vector<std::string> &switches);
};

// Kills the move after its n-th change to the disk, for every n until the
// move runs to its end. After each kill and one normal start, the data is
// whole in the folder that start chose, none of it is left in the other, no
// marker (or half-written one) is left anywhere, and data_root.txt names the
// chosen folder, so a later start finds nothing more to do.
void Move::kill_at_every_change(const std::string &old, const std::string &target,
                                const std::vector<std::string> &switches) {
  bool stayed_old = false, ended_new = false;
  for (int n = 1;; n++) {
    romfs_test::fs::remove_all(target);
    lay_out(old);
    const auto want = data_of(old);
    std::vector<std::string> extra = switches;
    extra.push_back("VELL_KILL_AFTER=" + std::to_string(n));
    probe_result m = run({"move", target}, extra);
    if (m.code == 0) {  // no n-th change: the move ran to its end
      EXPECT_EQ(data_of(target), want);
      EXPECT_TRUE(markers_gone(target) && markers_gone(old));
      break;
    }
    ASSERT_EQ(m.code, 128 + SIGKILL) << m.out << m.err;
    const size_t at = m.err.find("[kill]");
    SCOPED_TRACE(at == std::string::npos ? m.err : m.err.substr(at));

    probe_result start = run({"start"});
    ASSERT_EQ(start.code, 0) << start.err;
    const std::string root = start.kv["root"];
    ASSERT_TRUE(root == old || root == target) << root;
    const std::string other = root == old ? target : old;
    (root == old ? stayed_old : ended_new) = true;
    EXPECT_EQ(data_of(root), want);
    EXPECT_TRUE(data_of(other).empty());
    EXPECT_TRUE(markers_gone(root));
    EXPECT_TRUE(markers_gone(other));
    if (root == home_) {
      EXPECT_FALSE(present(home_ + "/data_root.txt"));
    } else {
      EXPECT_EQ(get(home_ + "/data_root.txt"), root + "\n");
    }
    EXPECT_FALSE(present(home_ + "/data_root.txt.tmp"));
    if (HasFailure()) return;
  }
  EXPECT_TRUE(stayed_old);  // kills before the switch and after it were both met
  EXPECT_TRUE(ended_new);
}

TEST_F(Move, KilledAnywhereWithHardLinksOutOfTheHomeFolder) { kill_at_every_change(home_, s_ / "new", {}); }

TEST_F(Move, KilledAnywhereCopyingToAnotherFileSystem) {
  romfs_test::temp_dir shm("/dev/shm");
  ASSERT_TRUE(shm.ok());
  struct stat a, b;
  ASSERT_EQ(stat(s_.path().c_str(), &a), 0);
  ASSERT_EQ(stat(shm.path().c_str(), &b), 0);
  ASSERT_NE(a.st_dev, b.st_dev) << "the test needs /dev/shm on another file system than TMPDIR";
  kill_at_every_change(s_ / "old", shm / "new", {});
}

TEST_F(Move, KilledAnywhereCopyingBackIntoTheHomeFolder) {
  kill_at_every_change(s_ / "old", home_, {"CORVHOST_MOVE_NO_LINKS="});
}

TEST_F(Move, MovesTheDataAndRemovesTheOldCopy) {
  romfs_test::temp_dir shm("/dev/shm");
  struct Case {
    const char *name;
    std::string old, target;
    std::vector<std::string> extra;
    bool linked;  // the new names are hard links to the old files
    bool with_fonts;
  };
  const Case cases[] = {
      {"one file system: hard links", s_ / "old", s_ / "new", {}, true, true},
      {"CORVHOST_MOVE_NO_LINKS set empty: copies", s_ / "old", s_ / "new", {"CORVHOST_MOVE_NO_LINKS="}, false, true},
      {"another file system: copies", s_ / "old", shm / "new", {}, false, true},
      {"some entries missing", s_ / "old", s_ / "new", {}, true, false},
      {"out of the home folder", home_, s_ / "new", {}, true, true},
      {"into the home folder", s_ / "old", home_, {}, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    romfs_test::fs::remove_all(shm / "new");
    lay_out(c.old, c.with_fonts);
    chmod((c.old + "/save/slot0").c_str(), 0600);
    struct stat before;
    ASSERT_EQ(lstat((c.old + "/extracted/exefs/main").c_str(), &before), 0);
    const auto want = data_of(c.old);

    probe_result m = run({"move", c.target}, c.extra);
    ASSERT_EQ(m.code, 0) << m.out << m.err;
    EXPECT_EQ(m.kv["error"], "");
    EXPECT_EQ(data_of(c.target), want);
    EXPECT_EQ(present(c.target + "/fonts"), c.with_fonts);
    EXPECT_FALSE(present(c.target + "/save/._slot0"));
    EXPECT_TRUE(data_of(c.old).empty());
    EXPECT_EQ(present(c.old), c.old == home_);  // the emptied old folder goes, the home folder stays
    EXPECT_TRUE(markers_gone(c.target));
    if (c.target == home_) {
      EXPECT_FALSE(present(home_ + "/data_root.txt"));
    } else {
      EXPECT_EQ(get(home_ + "/data_root.txt"), c.target + "\n");
    }

    struct stat after;
    ASSERT_EQ(lstat((c.target + "/extracted/exefs/main").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino && after.st_dev == before.st_dev, c.linked);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    struct stat mode;
    ASSERT_EQ(lstat((c.target + "/save/slot0").c_str(), &mode), 0);
    EXPECT_EQ(mode.st_mode & 0777, 0600u);

    EXPECT_NE(m.err.find("[paths] moving the data (0.00 GB) from " + c.old + " to " + c.target + "\n"),
              std::string::npos)
        << m.err;
    EXPECT_NE(m.err.find("[paths] data moved to " + c.target + "\n"), std::string::npos) << m.err;
    EXPECT_NE(m.err.find("[paths] removing the old copy of the data in " + c.old + "\n"), std::string::npos);

    // Stages in order; each one's fractions rise to 1; the removal reports
    // each of the seven entries.
    int stage = 0, removals = 0;
    double last = 0;
    for (auto [st, f] : m.progress) {
      ASSERT_GE(st, stage);
      if (st != stage) {
        // The total counts the "._" file, which is neither copied nor verified.
        EXPECT_NEAR(last, 1.0, 1e-4) << "stage " << stage;
        EXPECT_LT(last, 1.0) << "stage " << stage;
        stage = st;
        last = 0;
      }
      EXPECT_GE(f, last);
      last = f;
      removals += st == 2;
    }
    EXPECT_EQ(stage, 2);
    EXPECT_DOUBLE_EQ(last, 1.0);
    EXPECT_EQ(removals, 7);

    probe_result start = run({"start"});
    EXPECT_EQ(start.kv["root"], c.target);
  }
}

TEST_F(Move, RefusedAndFailedMovesLeaveTheDataAsItWas) {
  const std::string old = s_ / "old", target = s_ / "new", outside = s_ / "outside";
  struct Case {
    const char *name;
    std::string folder;
    std::vector<std::string> extra;
    std::string error;
    bool failed;  // refused only after the copy began: the failure path ran
    void (*prepare)(const std::string &old, const std::string &target, const std::string &home,
                    const std::string &outside);
  };
  auto nothing = [](const std::string &, const std::string &, const std::string &, const std::string &) {};
  const Case cases[] = {
      {"inside the data folder", old + "/cache/moved", {}, "That folder is inside the data folder.", false, nothing},
      {"holding the data folder", s_.path(), {}, "That folder is inside the data folder.", false, nothing},
      {"a link that resolves inside the data folder",
       s_ / "into",
       {},
       "That folder is inside the data folder.",
       false,
       [](const std::string &o, const std::string &, const std::string &, const std::string &) {
         symlink((o + "/save").c_str(), (o + "/../into").c_str());
       }},
      {"the home folder with a leftover data entry",
       s_ / "home",
       {},
       "That folder already has CORV Zazere data.",
       false,
       [](const std::string &, const std::string &, const std::string &h, const std::string &) {
         make_dirs(h + "/fonts");
       }},
      {"another folder with this system's settings",
       target,
       {},
       "That folder already has CORV Zazere data.",
       false,
       [](const std::string &, const std::string &t, const std::string &, const std::string &) {
         make_dirs(t);
         put(t + "/corvhost.ini", "x");
       }},
      {"a folder with a file named like a data entry",
       target,
       {},
       "Choose an empty folder.",
       false,
       [](const std::string &, const std::string &t, const std::string &, const std::string &) {
         make_dirs(t);
         put(t + "/save", "not a save folder");
       }},
      {"a folder that can't be made",
       s_ / "plainfile/new",
       {},
       "CORV Zazere can't write to " + s_ / "plainfile/new" + ".",
       false,
       [](const std::string &o, const std::string &, const std::string &, const std::string &) {
         put(o + "/../plainfile", "x");
       }},
      {"a link to a file in the data",
       target,
       {},
       "Couldn't read " + old + "/save/link (Operation not permitted)",
       true,
       [](const std::string &o, const std::string &, const std::string &, const std::string &out) {
         symlink((out + "/keep").c_str(), (o + "/save/link").c_str());
       }},
      {"a link to a folder in the data",
       target,
       {},
       "Couldn't read " + old + "/rando/dir (Operation not permitted)",
       true,
       [](const std::string &o, const std::string &, const std::string &, const std::string &out) {
         symlink(out.c_str(), (o + "/rando/dir").c_str());
       }},
      {"a copy that grew",
       target,
       {"CORVHOST_MOVE_NO_LINKS=", "VELL_CORRUPT=save/user/slot1:grow"},
       "Differs in the copy: " + target + "/save/user/slot1 (differs)",
       true,
       nothing},
      {"a copy with other bytes",
       target,
       {"CORVHOST_MOVE_NO_LINKS=", "VELL_CORRUPT=extracted/exefs/main:flip"},
       "Differs in the copy: " + target + "/extracted/exefs/main (differs)",
       true,
       nothing},
      {"cancelled while copying",
       target,
       {"CORVHOST_MOVE_NO_LINKS=", "VELL_CANCEL_AT=0:4"},
       "Move cancelled.",
       true,
       nothing},
      {"cancelled while verifying", target, {"VELL_CANCEL_AT=1:3"}, "Move cancelled.", true, nothing},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    romfs_test::fs::remove_all(outside);
    romfs_test::fs::remove_all(s_ / "into");
    romfs_test::fs::remove_all(s_ / "plainfile");
    lay_out(old);
    make_dirs(outside);
    put(outside + "/keep", "the player's own file");
    c.prepare(old, target, home_, outside);
    const auto want = data_of(old);
    const auto folder_before = data_of(c.folder);

    probe_result m = run({"move", c.folder}, c.extra);
    EXPECT_EQ(m.code, 2) << m.err;
    EXPECT_EQ(m.kv["error"], c.error);
    EXPECT_EQ(data_of(old), want);
    EXPECT_EQ(data_of(c.folder), folder_before);
    EXPECT_TRUE(markers_gone(old));
    EXPECT_TRUE(markers_gone(c.folder));
    EXPECT_EQ(get(home_ + "/data_root.txt"), old + "\n");
    EXPECT_EQ(get(outside + "/keep"), "the player's own file");
    EXPECT_FALSE(present(old + "/cache/moved"));  // a refused folder is never made
    EXPECT_EQ(m.err.find("[paths] move failed: " + c.error + "\n") != std::string::npos, c.failed) << m.err;
  }
  // A move into a folder a cancelled move used works.
  lay_out(old);
  const auto want = data_of(old);
  ASSERT_EQ(run({"move", target}, {"VELL_CANCEL_AT=0:2"}).kv["error"], "Move cancelled.");
  probe_result again = run({"move", target});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(data_of(target), want);
}

TEST_F(Move, UsingAFolderPointsTheNextStartThere) {
  const std::string old = s_ / "old", there = s_ / "there";
  struct Case {
    const char *name;
    std::string folder;
    bool incomplete;  // there holds an unfinished copy, which goes
    std::string error;
  };
  const Case cases[] = {
      {"a folder with data and a stale marker", there, false, ""},
      {"a folder with an unfinished copy", there, true, ""},
      {"the home folder", home_, false, ""},
      {"a folder that can't be made", s_ / "plainfile/x", false,
       "CORV Zazere can't write to " + s_ / "plainfile/x" + "."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    romfs_test::fs::remove_all(there);
    lay_out(old);
    put(s_ / "plainfile", "x");
    if (c.folder == there) {
      make_data(there);
      put(there + "/.zuvadaziza_move_from", s_ / "gone" + "\n");
      if (c.incomplete) put(there + "/.zuvadaziza_incomplete", old + "\n");
    }
    const auto there_before = data_of(c.folder);
    probe_result u = run({"use", c.folder});
    EXPECT_EQ(u.kv["error"], c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(u.code, 2);
      EXPECT_EQ(get(home_ + "/data_root.txt"), old + "\n");
      continue;
    }
    EXPECT_EQ(u.code, 0) << u.err;
    EXPECT_NE(u.err.find("[paths] data folder: " + c.folder + " from the next start\n"), std::string::npos);
    EXPECT_TRUE(markers_gone(c.folder));
    EXPECT_EQ(present(home_ + "/data_root.txt"), c.folder != home_);
    if (c.incomplete) {
      EXPECT_TRUE(data_of(there).empty());
    } else {
      EXPECT_EQ(data_of(c.folder), there_before);
    }
    probe_result start = run({"start"});
    EXPECT_EQ(start.kv["root"], c.folder);
    EXPECT_FALSE(data_of(old).empty());  // nothing was moved or removed
  }
}

TEST_F(Move, RestartRunsTheRuntimeAgainInTheNewDataRootAndEndsWithItsCode) {
  const std::string target = s_ / "new";
  lay_out(home_);
  probe_result r = run({"restart", target});
  // The restarted probe reports and ends with 42; the first one passes that on.
  EXPECT_EQ(r.code, 42) << r.out << r.err;
  EXPECT_EQ(r.kv["root"], target);
  EXPECT_EQ(r.kv["start"], work_);  // started again from the folder the first one started in
  EXPECT_NE(r.err.find("[paths] restarting\n"), std::string::npos);
  EXPECT_EQ(r.out.find("restart returned"), std::string::npos);
}

// A copying move, traced: every file it creates is synced before the next
// rename, the one that tells a later start the copy is there to be used, so a
// crash of the machine can't leave that marker naming empty copies.
TEST_F(Move, CopiesAreSyncedBeforeTheRenameThatCommitsThem) {
  lay_out(home_);
  const std::string target = s_ / "new", trace = s_ / "trace.txt";
  testsupport::child_result r = testsupport::run_child(
      "/usr/bin/strace",
      {"-f", "-y", "-qq", "-o", trace, "-e", "trace=openat,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat",
       DATAFOLDER_PROBE, "move", target},
      {"CORVHOST_DATA_HOME=" + home_, "CORVHOST_MOVE_NO_LINKS="}, work_, io_);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The path strace shows for the descriptor `<...>` after `from`.
  auto fd_path = [](const std::string &line, size_t from) {
    const size_t lt = line.find('<', from), gt = line.find('>', lt);
    return lt == std::string::npos || gt == std::string::npos ? std::string() : line.substr(lt + 1, gt - lt - 1);
  };
  std::set<std::string> unsynced;
  int created = 0, renames = 0;
  std::istringstream in(get(trace));
  for (std::string line; std::getline(in, line);) {
    size_t p;
    if (line.find("openat(") != std::string::npos && line.find("O_CREAT") != std::string::npos &&
        (p = line.rfind(") = ")) != std::string::npos && line.find('<', p) != std::string::npos) {
      const std::string path = fd_path(line, p);
      if (path.rfind(target + "/", 0) == 0) created++;
      unsynced.insert(path);
    } else if ((p = line.find("fsync(")) != std::string::npos || (p = line.find("fdatasync(")) != std::string::npos) {
      unsynced.erase(fd_path(line, p));
    } else if ((p = line.find("unlink")) != std::string::npos) {
      // A file removed again (the probe of a folder's write access) is no copy.
      const size_t q0 = line.find('"', p) + 1, q1 = line.find('"', q0);
      const std::string name = line.substr(q0, q1 - q0);
      unsynced.erase(name[0] == '/' ? name : fd_path(line, p) + "/" + name);
    } else if (line.find("rename") != std::string::npos && line.find(" = 0") != std::string::npos) {
      renames++;
      for (const std::string &f : unsynced) ADD_FAILURE() << f << " is not synced before: " << line;
      unsynced.clear();
    }
  }
  EXPECT_GE(created, 8) << "the move made no copies";
  EXPECT_GE(renames, 2);
}

TEST(MoveFiles, WriteLineReplacesWholeOrLeavesNoTemporaryFile) {
  scratch s("datafolder-line");
  const std::string f = s / "marker";
  ASSERT_TRUE(write_line(f.c_str(), "/first/folder"));
  EXPECT_EQ(get(f), "/first/folder\n");
  ASSERT_TRUE(write_line(f.c_str(), "/second"));
  EXPECT_EQ(get(f), "/second\n");
  EXPECT_FALSE(present(f + ".tmp"));

  // A link where the temporary file goes is replaced, never written through.
  put(s / "precious", "precious");
  ASSERT_EQ(symlink((s / "precious").c_str(), (f + ".tmp").c_str()), 0);
  ASSERT_TRUE(write_line(f.c_str(), "/third"));
  EXPECT_EQ(get(s / "precious"), "precious");
  EXPECT_EQ(get(f), "/third\n");

  // A folder where the file should be: nothing replaced, nothing left.
  make_dirs(s / "folder/inside");
  EXPECT_FALSE(write_line((s / "folder").c_str(), "/x"));
  EXPECT_TRUE(present(s / "folder/inside"));
  EXPECT_FALSE(present(s / "folder.tmp"));
  EXPECT_FALSE(write_line((s / "missing/marker").c_str(), "/x"));
  EXPECT_FALSE(present(s / "missing"));
}

// Finishing a move deletes data in the other folder only when that folder's
// own marker names this data root back.
TEST_F(Move, FinishingDeletesOnlyWhereBothMarkersAgree) {
  const std::string root = s_ / "root", other = s_ / "other";
  struct Case {
    const char *name;
    const char *root_marker, *other_marker;
    std::string other_names;  // what the other folder's marker says
    bool other_emptied;
  };
  const Case cases[] = {
      {"old copy whose marker names this root", ".zuvadaziza_move_from", ".zuvadaziza_move_to", root, true},
      {"old copy whose marker names another folder", ".zuvadaziza_move_from", ".zuvadaziza_move_to", s_ / "else",
       false},
      {"old copy without a marker", ".zuvadaziza_move_from", nullptr, "", false},
      {"unfinished copy of this root's move", ".zuvadaziza_move_to", ".zuvadaziza_incomplete", root, true},
      {"unfinished copy of another folder's move", ".zuvadaziza_move_to", ".zuvadaziza_incomplete", s_ / "else", false},
      {"verified copy of another folder's move", ".zuvadaziza_move_to", ".zuvadaziza_move_from", s_ / "else", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &d : {root, other, home_}) romfs_test::fs::remove_all(d);
    make_dirs(home_);
    make_data(root);
    make_data(other);
    put(home_ + "/data_root.txt", root + "\n");
    put(root + "/" + c.root_marker, other + "\n");
    if (c.other_marker) put(other + "/" + c.other_marker, c.other_names + "\n");
    const auto want = data_of(other);
    probe_result r = run({"start"});
    ASSERT_EQ(r.kv["root"], root);
    EXPECT_FALSE(data_of(root).empty());
    EXPECT_EQ(data_of(other).empty(), c.other_emptied);
    if (!c.other_emptied) EXPECT_EQ(data_of(other), want);
    EXPECT_TRUE(markers_gone(root));  // this root's marker is done with either way
  }
}

}  // namespace
