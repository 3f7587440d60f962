// The data-root choice, run for real in child processes on a real file
// system: environment, source checkout, pointer file, unwritable roots, and
// each state an interrupted data-folder move can leave behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/data/rt_paths.h"
#include "core/data/rt_resource.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

namespace {

// What one run of the probe program gives back. The tests of the Paths fixture build a folder
// tree, start the probe in it through probe(), then judge three things: the exit code, the
// key=value lines of its output kept in kv, and the messages in err, before looking at what is
// left on disk. The code stays -1 until a run fills it in. Reading a key that the probe did not
// print gives an empty string, so such an expectation fails instead of crashing. The PathsText
// tests need no child process and call the path functions directly.
struct ProbeResult {
  int code = -1;
  std::string out, err;
  std::map<std::string, std::string> kv;
};

using testsupport::slurp;
using testsupport::spit;

// Uses lstat, so a symbolic link counts as present even when its target is gone. The tests rely on
// this to see that a link itself was removed.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// The assertion returns from this helper alone: after a failed command the calling test is marked
// as failed but carries on with its next line. Callers put paths in single quotes so that the
// shell takes each as one word.
void sh(const std::string &cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }

// Runs the probe in `cwd` with exactly the given environment (plus PATH), no display.
ProbeResult probe(const std::string &cwd, const std::vector<std::string> &env) {
  testsupport::child_result c = testsupport::run_child(PATHS_PROBE, {}, env, cwd, cwd + "/..");
  ProbeResult r;
  r.code = c.code;
  r.out = c.out;
  r.err = c.err;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=' so that a value may hold more of them: "root=/a=b" gives the key
    // "root" and the value "/a=b". A line without '=' is left out of kv but can still be read in
    // out.
    size_t eq = line.find('=');
    if (eq != std::string::npos) r.kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

// Gives every test its own temporary folder with two parts: work_, the folder the probe is started
// in, and home_, which stands in for the user's data home. Both exist and are empty when a test
// starts.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the template, so it needs a string of its own that can
    // be changed.
    std::string tmpl = test_tmp_template("paths-test-");
    base_ = mkdtemp(tmpl.data());
    work_ = base_ + "/work";
    home_ = base_ + "/home";
    mkdir(work_.c_str(), 0755);
    mkdir(home_.c_str(), 0755);
  }
  void TearDown() override { sh("rm -rf '" + base_ + "'"); }
  // The probe gets just the variables it is handed, so a test has to pass this one for the runtime
  // to use home_ as its home folder.
  std::string home_env() { return "CORVHOST_DATA_HOME=" + home_; }
  std::string base_, work_, home_;
};

TEST_F(Paths, EnvironmentRootIsCreatedAndMadeAbsolute) {
  // The root is relative and none of its three levels exists. It has to be taken from the probe's
  // working folder, work_, and created together with its parents.
  ProbeResult r = probe(work_, {"CORVHOST_DATA_ROOT=rel/deeper/root", home_env()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.kv["root"], work_ + "/rel/deeper/root");
  // The probe asks for its working folder after rt_paths_init, so equal values show that the
  // start-up also moved the process into the root.
  EXPECT_EQ(r.kv["cwd"], r.kv["root"]);
  EXPECT_EQ(r.kv["fixed"], "Set by CORVHOST_DATA_ROOT.");
  EXPECT_NE(r.err.find("[paths] data: " + work_ + "/rel/deeper/root\n"), std::string::npos) << r.err;
  // The check for write access uses a file of this name, which must be gone again afterwards.
  EXPECT_FALSE(exists(work_ + "/rel/deeper/root/.write_test"));
}

TEST_F(Paths, EnvironmentWinsOverCheckoutAndPointerAndFinishesNoMove) {
  // All three sources are present at once: the variable, an extracted folder that would make work_
  // a checkout, and a pointer file in the home folder. The variable has to win, and dev has to
  // stay 0 in spite of the extracted folder.
  mkdir((work_ + "/extracted").c_str(), 0755);
  std::string root = base_ + "/envroot";
  mkdir(root.c_str(), 0755);
  spit(root + "/.zuvadaziza_move_from", base_ + "/old\n");
  spit(home_ + "/data_root.txt", base_ + "/elsewhere\n");
  ProbeResult r = probe(work_, {"CORVHOST_DATA_ROOT=" + root, home_env()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.kv["root"], root);
  EXPECT_EQ(r.kv["dev"], "0");
  EXPECT_EQ(r.kv["fixed"], "Set by CORVHOST_DATA_ROOT.");
  // The marker still being there is how the test sees that a root set by the environment leaves
  // moves alone.
  EXPECT_TRUE(exists(root + "/.zuvadaziza_move_from"));
}

// The order of choice when the environment names no root: a directory called extracted in the
// working folder makes that folder the root and turns dev mode on; otherwise the first line of
// data_root.txt names the root; otherwise it is the home folder.
TEST_F(Paths, CheckoutAndHomeChoices) {
  struct Case {
    const char *name;
    bool extracted_dir, extracted_file;
    const char *data_root_env;  // null: unset
    std::string pointer;        // content of data_root.txt, "" = none
    std::string want_root;      // relative to base_
    const char *want_dev;
    const char *pipe = nullptr;  // a file of the home folder made a pipe, which is never waited on
  };
  std::string target = base_ + "/target";
  // In the CRLF row the pointer holds target, "\r\n" and a second line, and the root must be
  // target without the carriage return. In the row after it the first line is empty, which counts
  // as no pointer: the text on the second line is not tried in its place.
  const Case cases[] = {
      {"checkout", true, false, nullptr, "", "/work", "1"},
      {"empty env is unset", true, false, "", "", "/work", "1"},
      {"file named extracted", false, true, nullptr, "", "/home", "0"},
      {"pointer crlf and extra lines", false, false, nullptr, target + "\r\nsecond line\n", "/target", "0"},
      {"pointer with empty first line", false, false, nullptr, "\nsomething\n", "/home", "0"},
      {"no pointer", false, false, nullptr, "", "/home", "0"},
      {"the pointer is a pipe", false, false, nullptr, "", "/home", "0", "data_root.txt"},
      {"a move marker is a pipe", false, false, nullptr, "", "/home", "0", ".zuvadaziza_move_from"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one tree, so anything left from the row before could decide this one. A
    // leftover file would also make mkfifo fail, since it does not replace an existing name.
    sh("rm -rf '" + work_ + "/extracted' '" + home_ + "/data_root.txt' '" + home_ + "/.zuvadaziza_move_from'");
    // The pointer row needs this folder to exist, because a pointer to a missing folder ends the
    // start-up. In later rows the call fails harmlessly, as the folder is already there.
    mkdir(target.c_str(), 0755);
    if (c.extracted_dir) mkdir((work_ + "/extracted").c_str(), 0755);
    if (c.extracted_file) spit(work_ + "/extracted", "x");
    if (!c.pointer.empty()) spit(home_ + "/data_root.txt", c.pointer);
    // Opening a pipe for reading blocks until someone opens it for writing, and nobody does here,
    // so a plain open in the runtime would hang the probe.
    if (c.pipe) ASSERT_EQ(mkfifo((home_ + "/" + c.pipe).c_str(), 0644), 0);
    std::vector<std::string> env = {home_env()};
    // A null leaves the variable out of the environment, while "" passes it with an empty value.
    // Both must lead to the same choice.
    if (c.data_root_env) env.push_back(std::string("CORVHOST_DATA_ROOT=") + c.data_root_env);
    ProbeResult r = probe(work_, env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.kv["root"], base_ + c.want_root);
    EXPECT_EQ(r.kv["dev"], c.want_dev);
    // The probe prints "-" when the runtime gives no reason for a fixed root, which is expected
    // for the home folder and for a pointed-to folder.
    EXPECT_EQ(r.kv["fixed"], std::string(c.want_dev) == "1" ? "A source checkout uses its own folder." : "-");
    if (c.pipe)
      EXPECT_NE(r.err.find("[paths] " + home_ + "/" + c.pipe + " is not a regular file"), std::string::npos) << r.err;
  }
}

TEST_F(Paths, UnavailablePointerAsksAndHeadlessQuits) {
  // Neither this folder nor its parent is created, which is how a drive that isn't connected looks
  // to the runtime.
  std::string missing = base_ + "/unplugged/drive";
  spit(home_ + "/data_root.txt", missing + "\n");
  ProbeResult r = probe(work_, {home_env()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vellmark Zazere's data folder isn't available:\n" + missing +
                       "\n\nIf it's on a drive that isn't connected, connect it and try again.\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(exists(home_ + "/data_root.txt"));  // nothing chosen, nothing deleted
}

TEST_F(Paths, RootThatCannotBeWrittenExitsWithTheMessage) {
  // A folder can't be made below a regular file, whoever asks. Permission bits would not do here,
  // because they don't stop a test that is run as root.
  spit(base_ + "/plainfile", "x");
  ProbeResult r = probe(work_, {"CORVHOST_DATA_ROOT=" + base_ + "/plainfile/root", home_env()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vellmark Zazere can't write to its folder:\n" + base_ +
                       "/plainfile/root\n\nIt keeps game files, saves and settings next to the program."),
            std::string::npos)
      << r.err;
  // The places it suggests are this system's.
  EXPECT_NE(r.err.find("(e.g. Documents or your home folder, not a system folder such as /usr or /opt)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Program Files"), std::string::npos);
}

// Lays out one complete copy of the data (every entry) in folder, tagged.
void make_copy(const std::string &folder, const std::string &tag) {
  // The tag goes into the contents of the files, so that a test can tell afterwards which of two
  // copies survived. complete_copy() expects exactly these strings, so the two functions must be
  // changed together.
  sh("mkdir -p '" + folder + "/extracted/exefs' '" + folder + "/save/user' '" + folder + "/rando' '" + folder +
     "/fonts' '" + folder + "/cache'");
  spit(folder + "/extracted/exefs/main", "main " + tag);
  spit(folder + "/save/user/slot0", "save " + tag);
  spit(folder + "/corvhost.ini", "# " + tag + "\n");
  spit(folder + "/gamecontrollerdb.txt", "db " + tag);
}

// Looks at three tagged files as a sample of the copy. A missing file and a file with the other
// copy's tag both give false.
bool complete_copy(const std::string &folder, const std::string &tag) {
  return slurp(folder + "/extracted/exefs/main") == "main " + tag &&
         slurp(folder + "/save/user/slot0") == "save " + tag && slurp(folder + "/corvhost.ini") == "# " + tag + "\n";
}

// Looks for the data entries alone: markers, data_root.txt and a user's own files don't count. It
// is also true for a folder that no longer exists.
bool no_data(const std::string &folder) {
  for (const char *e : DATA_ENTRIES)
    if (exists(folder + "/" + e)) return false;
  return true;
}

TEST_F(Paths, InterruptedMovesEndWithExactlyOneCopy) {
  std::string outside = base_ + "/outside";
  struct Case {
    const char *name;
    bool old_is_home;
    bool switched;     // data_root.txt already names the new folder
    bool incomplete;   // the new copy still carries the incomplete marker
  };
  // The pointer decides which copy survives. In the first two rows data_root.txt doesn't name the
  // new folder yet, so the old copy stays and the new one goes, even where it was already
  // complete. In the last two rows it does, so the new copy stays and the old one goes.
  const Case cases[] = {
      {"copying", true, false, true},
      {"verified, not switched", true, false, false},
      {"switched from a pointed-to folder", false, true, false},
      {"switched from the home folder", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf '" + home_ + "' '" + base_ + "/old' '" + base_ + "/new' '" + outside + "'");
    mkdir(home_.c_str(), 0755);
    sh("mkdir -p '" + outside + "/keepdir'");
    spit(outside + "/keep", "keep");
    std::string oldr = c.old_is_home ? home_ : base_ + "/old";
    std::string newr = base_ + "/new";
    // Both folders get a full set of data under different tags, so a wrong choice shows up as the
    // wrong tag and not just as a missing file.
    make_copy(oldr, "old");
    make_copy(newr, "new");
    // Links inside the copies must be removed, never followed.
    symlink((outside + "/keep").c_str(), (newr + "/save/user/link").c_str());
    symlink((outside + "/keepdir").c_str(), (oldr + "/save/dirlink").c_str());
    symlink(outside.c_str(), (newr + "/rando/out").c_str());
    // A pointed-to old folder has a pointer file before the switch as well, naming itself. When
    // the old folder is the home folder, there is no pointer file until the switch.
    if (!c.old_is_home) spit(home_ + "/data_root.txt", (c.switched ? newr : oldr) + "\n");
    else if (c.switched) spit(home_ + "/data_root.txt", newr + "\n");
    // The old folder names the new one in every state. The new folder names the old one too, in
    // the incomplete marker while copying and in the move_from marker after that.
    spit(oldr + "/.zuvadaziza_move_to", newr + "\n");
    if (c.incomplete) spit(newr + "/.zuvadaziza_incomplete", oldr + "\n");
    else spit(newr + "/.zuvadaziza_move_from", oldr + "\n");

    ProbeResult r = probe(work_, {home_env()});
    ASSERT_EQ(r.code, 0) << r.err;
    if (c.switched) {
      EXPECT_EQ(r.kv["root"], newr);
      EXPECT_TRUE(complete_copy(newr, "new"));
      EXPECT_TRUE(no_data(oldr));
      EXPECT_FALSE(exists(newr + "/.zuvadaziza_move_from"));
      EXPECT_FALSE(exists(oldr + "/.zuvadaziza_move_to"));
      EXPECT_EQ(exists(oldr), c.old_is_home);  // the home folder itself stays
      EXPECT_NE(r.err.find("[paths] removing the old copy of the data in " + oldr + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(r.kv["root"], oldr);
      EXPECT_TRUE(complete_copy(oldr, "old"));
      EXPECT_TRUE(no_data(newr));
      EXPECT_FALSE(exists(newr + "/.zuvadaziza_incomplete"));
      EXPECT_FALSE(exists(newr + "/.zuvadaziza_move_from"));
      EXPECT_FALSE(exists(oldr + "/.zuvadaziza_move_to"));
      EXPECT_NE(r.err.find("[paths] removing an unfinished copy of the data in " + newr + "\n"),
                std::string::npos);
    }
    EXPECT_EQ(slurp(outside + "/keep"), "keep");
    EXPECT_TRUE(exists(outside + "/keepdir"));
  }
}

// A move marker that names the data root itself or a folder around it is
// left over from a move that can't be: it removes nothing.
TEST_F(Paths, MoveMarkersNamingTheRootOrAFolderAroundItRemoveNothing) {
  struct Case {
    const char *name;
    const char *marker;  // in the root
    std::string names;   // the folder the marker names
  };
  const Case cases[] = {
      {"move_to the root itself", ".zuvadaziza_move_to", home_},
      {"move_to the folder around the root", ".zuvadaziza_move_to", base_},
      {"move_from the root itself", ".zuvadaziza_move_from", home_},
      {"move_from the folder around the root", ".zuvadaziza_move_from", base_},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf '" + home_ + "'");
    mkdir(home_.c_str(), 0755);
    make_copy(home_, "only");
    // It lies outside home_, so clearing home_ between the rows doesn't touch it, and its text
    // differs from what make_copy() writes.
    spit(base_ + "/corvhost.ini", "around\n");  // a data entry of the folder around the root
    // What would make an unfinished copy of the named folder.
    spit(c.names + "/.zuvadaziza_incomplete", home_ + "\n");
    spit(home_ + "/" + c.marker, c.names + "\n");
    ProbeResult r = probe(work_, {home_env()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.kv["root"], home_);
    EXPECT_TRUE(complete_copy(home_, "only")) << r.err;
    EXPECT_EQ(slurp(base_ + "/corvhost.ini"), "around\n") << "the folder around the root lost its contents";
    // The marker itself is dropped, so the next start doesn't meet it again.
    EXPECT_FALSE(exists(home_ + "/" + c.marker));
    EXPECT_EQ(r.err.find("removing"), std::string::npos) << r.err;
    // For two of the rows this file lies in base_, which the clean-up at the top of the loop
    // doesn't reach. Left there, it would still be present in the following row.
    unlink((c.names + "/.zuvadaziza_incomplete").c_str());
  }
}

// After a move, an old folder that holds files of its own keeps them (and
// itself); the home folder is kept however it ends up.
TEST_F(Paths, AnOldRootWithOtherFilesKeepsThem) {
  for (bool old_is_home : {false, true}) {
    SCOPED_TRACE(old_is_home ? "old root is the home folder" : "old root is a pointed-to folder");
    sh("rm -rf '" + home_ + "' '" + base_ + "/old' '" + base_ + "/new'");
    mkdir(home_.c_str(), 0755);
    const std::string oldr = old_is_home ? home_ : base_ + "/old", newr = base_ + "/new";
    make_copy(oldr, "old");
    make_copy(newr, "new");
    // This name is not among the data entries, so it has to survive the removal and keep its
    // folder from being removed.
    spit(oldr + "/notes.txt", "mine");
    // A switched move: both folders' markers name each other.
    spit(oldr + "/.zuvadaziza_move_to", newr + "\n");
    spit(home_ + "/data_root.txt", newr + "\n");
    spit(newr + "/.zuvadaziza_move_from", oldr + "\n");
    ProbeResult r = probe(work_, {home_env()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.kv["root"], newr);
    EXPECT_TRUE(no_data(oldr));
    EXPECT_EQ(slurp(oldr + "/notes.txt"), "mine");
    // With the home folder as the old root, this file lies in the very folder being emptied. It
    // must stay, because it is what names the new root at the next start.
    EXPECT_TRUE(exists(home_ + "/data_root.txt"));
  }
}

// A pointed-to folder that exists but cannot be written is as unavailable
// as a missing one (run as root, so the folder is one no one can write to).
TEST_F(Paths, APointedToRootThatCannotBeWrittenIsUnavailable) {
  spit(home_ + "/data_root.txt", "/proc\n");
  ProbeResult r = probe(work_, {home_env()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Vellmark Zazere's data folder isn't available:\n/proc\n"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(home_ + "/data_root.txt"));
}

TEST(PathsText, WithinAndOverlap) {
  struct Case {
    const char *path, *parent;
    bool want;
  };
  // Whole path components are compared: "/ab" starts with "/a" but does not lie in it. A path lies
  // within itself, a slash at the end of the parent makes no difference, and "/" holds "/x". Case
  // counts, a backslash is an ordinary character here, and an empty string on either side gives
  // false.
  const Case cases[] = {
      {"/a/b", "/a", true},     {"/a", "/a", true},       {"/a", "/a/", true},   {"/ab", "/a", false},
      {"/a/b/c", "/a/b/", true}, {"/A/b", "/a", false},    {"/x", "/", true},     {"/a\\b", "/a", false},
      {"", "/a", false},        {"/a", "", false},
  };
  for (const Case &c : cases) EXPECT_EQ(within(c.path, c.parent), c.want) << c.path << " in " << c.parent;
  EXPECT_TRUE(overlap("/tmp", "/tmp/x/../y"));
  EXPECT_FALSE(overlap("/tmp/a", "/tmp/b"));
}

TEST(PathsText, ResolveFollowsLinksAndMakesMissingPathsAbsolute) {
  std::string tmpl = test_tmp_template("paths-resolve-");
  std::string d = mkdtemp(tmpl.data());
  mkdir((d + "/real").c_str(), 0755);
  symlink((d + "/real").c_str(), (d + "/link").c_str());
  char out[RT_RESOLVED_MAX];
  ASSERT_TRUE(resolve((d + "/link").c_str(), out));
  EXPECT_EQ(std::string(out), d + "/real");
  // Nothing below d/missing exists, so these parts are worked out from the text: "." is dropped
  // and "x/.." cancels out, which leaves d/missing/y.
  ASSERT_TRUE(resolve((d + "/missing/./x/../y").c_str(), out));
  EXPECT_EQ(std::string(out), d + "/missing/y");
  EXPECT_TRUE(same_dir((d + "/link").c_str(), (d + "/real/").c_str()));
  char buf[64];
  EXPECT_FALSE(rt_resource(nullptr, nullptr, buf, sizeof buf));
  sh("rm -rf '" + d + "'");
}

TEST(PathsText, FirstLineIsTakenWholeOrNotAtAll) {
  std::string tmpl = test_tmp_template("paths-line-");
  std::string d = mkdtemp(tmpl.data());
  // RT_PATH_MAX counts the terminating zero, so the longest line that fits is one character
  // shorter: 1023 characters in 1024 bytes.
  const std::string longest(RT_PATH_MAX - 1, 'p');
  struct Case {
    const char *name;
    std::string content;
    size_t out_size;
    bool want;
    std::string line;
  };
  // A line that doesn't fit is refused, not shortened, since a shortened path could name another
  // folder. The row with the NUL passes its length of 7 because the string would otherwise end
  // after "/a/b".
  const Case cases[] = {
      {"crlf", "/a/b\r\nnext", RT_PATH_MAX, true, "/a/b"},
      {"no line end", "/a/b", RT_PATH_MAX, true, "/a/b"},
      {"longest line", longest + "\n", RT_PATH_MAX, true, longest},
      {"longest line at the end", longest, RT_PATH_MAX, true, longest},
      {"one byte too long", longest + "q\n", RT_PATH_MAX, false, ""},
      {"far too long", std::string(3000, 'p'), RT_PATH_MAX, false, ""},
      {"longer than the output", "/abcdef\n", 4, false, ""},
      {"NUL inside", std::string("/a/b\0c\n", 7), RT_PATH_MAX, false, ""},
      {"empty first line", "\n/a", RT_PATH_MAX, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    spit(d + "/f", c.content);
    // Filled with 'x' so that the terminating zero has to come from the function.
    std::vector<char> out(c.out_size, 'x');
    EXPECT_EQ(paths_read_first_line((d + "/f").c_str(), out.data(), out.size()), c.want);
    if (c.want) EXPECT_EQ(std::string(out.data()), c.line);
  }
  sh("rm -rf '" + d + "'");
}

TEST(PathsText, CutMarkerNeverEmptiesTheFolderItsStartNames) {
  // A damaged marker whose line runs past the limit: its first 1023 bytes
  // name a real folder full of data, which must not be taken for the old copy.
  std::string tmpl = test_tmp_template("paths-cut-");
  std::string d = mkdtemp(tmpl.data());
  std::string root = d + "/root", victim = d;
  while (victim.size() + 201 < RT_PATH_MAX - 1) victim += "/" + std::string(200, 'v');
  // Fills the path up to exactly RT_PATH_MAX - 1 characters. With a d of 20 characters the loop
  // adds four parts of 201 and stops at 824; this line adds a slash and 198 more, which makes
  // 1023. The parts are kept to about 200 characters because file systems commonly limit one name
  // to 255 bytes.
  victim += "/" + std::string(RT_PATH_MAX - 1 - victim.size() - 1, 'w');
  ASSERT_EQ(victim.size(), size_t(RT_PATH_MAX - 1));
  make_copy(victim, "victim");
  make_copy(root, "root");
  // Cut after 1023 characters, this line would read as victim itself, because "/old" is just what
  // lies beyond the limit. The move_to marker below is built in the same way.
  spit(root + "/.zuvadaziza_move_from", victim + "/old\n");
  // The markers inside victim make it look like a folder that takes part in a move, so the
  // overlong line is what has to save it.
  spit(victim + "/.zuvadaziza_move_to", root + "/gone\n");
  spit(root + "/.zuvadaziza_move_to", victim + "/new\n");
  spit(victim + "/.zuvadaziza_incomplete", "x\n");
  finish_moves(root.c_str(), nullptr);
  EXPECT_TRUE(complete_copy(victim, "victim"));
  EXPECT_TRUE(complete_copy(root, "root"));
  EXPECT_TRUE(exists(root + "/.zuvadaziza_move_from"));  // ignored, left in place
  sh("rm -rf '" + d + "'");
}

TEST(PathsText, WriteProbeNeverTruncatesThroughALink) {
  std::string tmpl = test_tmp_template("paths-probe-");
  std::string d = mkdtemp(tmpl.data());
  mkdir((d + "/root").c_str(), 0755);
  spit(d + "/precious", "precious bytes");
  // Opening the probe file for writing through this link would empty the file it points to. The
  // check has to succeed all the same and take the link away.
  ASSERT_EQ(symlink((d + "/precious").c_str(), (d + "/root/.write_test").c_str()), 0);
  EXPECT_TRUE(writable((d + "/root").c_str()));
  EXPECT_EQ(slurp(d + "/precious"), "precious bytes");
  EXPECT_FALSE(exists(d + "/root/.write_test"));
  // A leftover probe file does no harm either.
  spit(d + "/root/.write_test", "old");
  EXPECT_TRUE(writable((d + "/root").c_str()));
  EXPECT_FALSE(exists(d + "/root/.write_test"));
  // A regular file in place of the folder must be reported as not writable.
  spit(d + "/file", "x");
  EXPECT_FALSE(writable((d + "/file").c_str()));
  sh("rm -rf '" + d + "'");
}

}  // namespace
