// Settings: reading a file line by line into the record, writing it back in
// its fixed order, the host-language choice, a save that is interrupted, and
// a settings file that is no file at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/data/settings.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

namespace {

using testsupport::slurp;
using testsupport::spit;

// Points CORVHOST_SETTINGS at a file in a fresh temporary folder and resets the settings, so that
// no test sees the user's own file or the values of the test before. The record under test is the
// global g_settings. Tests of reading write text, load it and look at fields; tests of writing set
// fields, save and compare the file. A load happens once until settings_reset_for_test() is
// called, so a test that wants to read again has to reset first. Cases that could hang, be killed
// or hit a limit run the load or the save in a forked child.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_tmp_template("settings-test-");
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/corvhost.ini";
    setenv("CORVHOST_SETTINGS", path_.c_str(), 1);
    // The file does not exist yet at this point: a test that loads without writing one sees the
    // defaults.
    settings_reset_for_test();
  }
  void TearDown() override {
    // The variable belongs to the whole process, so it must not go on naming a deleted folder for
    // the tests that follow.
    unsetenv("CORVHOST_SETTINGS");
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  // The reset has to come first. Without it a second call within one test would read nothing and
  // leave the values of the first.
  void load(const std::string &text) {
    settings_reset_for_test();
    spit(path_, text);
    settings_load();
  }
  std::string dir_, path_;
};

// Each row is a settings file of its own, mostly of a single line, and one field to look at
// afterwards. The touch_ctl rows show that a position needs at least three numbers: with two the
// scale stays 0, and with a negative first number the control stays unplaced. A fourth number sets
// the hidden flag.
TEST_F(Settings, LinesBecomeFields) {
  struct Case {
    const char *line;
    int (*get)();
    int want;
  };
  auto &s = g_settings;
  (void)s;
// Wraps the expression in a function, so that the field is read after the row's line has been
// loaded and not while the table is built. The cast cuts off fractions, which is why volume is
// multiplied by 100 and the touch scale by 10: a volume of 0.5 is compared as 50.
#define F(expr) [] { return (int)(expr); }
  // Values out of range are not all treated alike. Volume is brought to the nearest limit: 3
  // becomes 2.0 and -1 becomes 0. A rumble strength of 10 lies below the minimum of 25 and goes to
  // 100 instead. A dynamic_min other than 360, 540 or 720 becomes 540, even when it is just one
  // off. Keys and words are matched by case, so "Fullscreen" and "Original" have no effect.
  const Case cases[] = {
      {"resolution = 8x", F(g_settings.resolution), 4},
      {"resolution = 3", F(g_settings.resolution), 3},
      {"resolution = 0", F(g_settings.resolution), 0},
      {"resolution = -2", F(g_settings.resolution), 0},
      {"resolution = 67%", F(g_settings.resolution), 10},
      {"resolution = 25%", F(g_settings.resolution), 11},
      {"resolution = 2x", F(g_settings.resolution_auto), 0},
      {"resolution = auto", F(g_settings.resolution_auto), 1},
      {"resolution = dynamic", F(g_settings.dynamic_resolution), 1},
      {"show_fps = 1", F(g_settings.show_fps), 2},
      {"show_fps = 1", F(g_settings.fps_corner), 2},
      {"show_fps = bottom_right", F(g_settings.fps_corner), 4},
      {"show_fps = nonsense", F(g_settings.show_fps), 0},
      {"fps_corner = middle", F(g_settings.fps_corner), 1},
      {"volume = 3", F(g_settings.volume * 100), 200},
      {"volume = -1", F(g_settings.volume * 100), 0},
      {"volume = 0.5", F(g_settings.volume * 100), 50},
      {"rumble_strength = 10", F(g_settings.rumble_strength), 100},
      {"rumble_strength = 25", F(g_settings.rumble_strength), 25},
      {"dynamic_min = 600", F(g_settings.dynamic_min), 540},
      {"dynamic_min = 360", F(g_settings.dynamic_min), 360},
      {"dynamic_min = 720", F(g_settings.dynamic_min), 720},
      {"dynamic_min = 359", F(g_settings.dynamic_min), 540},
      {"dynamic_min = 721", F(g_settings.dynamic_min), 540},
      {"volume = nan", F(g_settings.volume * 100), 0},
      {"volume = 2", F(g_settings.volume * 100), 200},
      {"resolution = 1", F(g_settings.resolution), 1},
      {"resolution = 4", F(g_settings.resolution), 4},
      {"resolution = 5", F(g_settings.resolution), 4},
      // A key of 63 characters is read whole (and unknown); one of 64 is no
      // key at all, and the line is skipped.
      {"fullscreen = 1\nkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk = 1", F(g_settings.fullscreen), 1},
      {"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk = 1\nfullscreen = 1", F(g_settings.fullscreen), 1},
      {"language = zh-TW", F(g_settings.language), 11},
      {"language = zh-CN", F(g_settings.language), 10},
      {"language = pt-BR", F(g_settings.language), 12},
      {"language = klingon", F(g_settings.language), 0},
      {"shadows = high", F(g_settings.shadows), 3},
      {"shadows = 0.5x", F(g_settings.shadows), 1},
      {"shadows = 7x", F(g_settings.shadows), 2},
      {"upscaler = bilinear", F(g_settings.upscaler), 0},
      {"upscaler = metalfx", F(g_settings.upscaler), 2},
      {"upscaler = fsr1", F(g_settings.upscaler_auto), 0},
      {"antialias = fxaa", F(g_settings.antialias), 1},
      {"aspect = Original", F(g_settings.aspect), 0},
      {"aspect = original", F(g_settings.aspect), 1},
      {"audio_output = 5.1", F(g_settings.audio_output), 1},
      {"fullscreen = 7", F(g_settings.fullscreen), 1},
      {"fps_target = mixed", F(g_settings.fps_target), 2},
      {"ambient_occlusion = high", F(g_settings.ambient_occlusion), 1},
      {"touch_controls = off", F(g_settings.touch_controls), 2},
      {"prompts = xbox", F(g_settings.prompts), 2},
      {"window_size = 1280x720", F(g_settings.window_w), 1280},
      {"window_size = 1280x720", F(g_settings.window_h), 720},
      {"touch_ctl_zr = 0.5, 0.25, 2.0, 1", F(g_settings.touch_placed[8]), 1},
      {"touch_ctl_zr = 0.5, 0.25, 2.0, 1", F(g_settings.touch_hidden[8]), 1},
      {"touch_ctl_zr = 0.5, 0.25, 2.0", F(g_settings.touch_scale[8] * 10), 20},
      {"touch_ctl_zr = -1, 0.25, 2.0", F(g_settings.touch_placed[8]), 0},
      {"touch_ctl_zr = 0.5, 0.25", F(g_settings.touch_scale[8] * 10), 0},
      {"touch_ctl_nothing = 0.5, 0.25, 1, 1", F(g_settings.touch_placed[0]), 0},
      {"   menu_tip_seen=0", F(g_settings.menu_tip_seen), 0},
      {"Fullscreen = 1", F(g_settings.fullscreen), 0},
      {"fullscreen 1", F(g_settings.fullscreen), 0},
      {"", F(g_settings.menu_tip_seen), 1},
      {"", F(g_settings.aspect_asked), 1},
  };
#undef F
  for (const Case &c : cases) {
    // An empty line still makes a file. That is why the two "" rows expect 1 for menu_tip_seen and
    // aspect_asked: a file without these keys counts the questions as answered, unlike no file at
    // all.
    load(std::string(c.line) + "\n");
    EXPECT_EQ(c.get(), c.want) << "line: " << c.line;
  }
}

TEST_F(Settings, NoFileKeepsDefaultsAndQuestionsUnanswered) {
  settings_load();
  EXPECT_EQ(g_settings.menu_tip_seen, 0);
  EXPECT_EQ(g_settings.aspect_asked, 0);
  EXPECT_EQ(g_settings.upscaler, 2);
}

// A settings file that is no regular file: a pipe (which would hold an open
// for good), a folder, a device behind a link. The load names it and keeps
// the defaults without waiting; a save leaves it as it is. The load runs in
// a child process, so a hang fails the case instead of holding it up.
TEST_F(Settings, ASettingsFileThatIsNoRegularFileIsNamedAndTheDefaultsKept) {
  // A row makes its object with a function of its own. All three calls fail if the name is already
  // taken, so the path is cleared before each row.
  const struct {
    const char *what;
    int (*make)(const char *path);
  } cases[] = {
      {"a pipe", [](const char *p) { return mkfifo(p, 0644); }},
      {"a folder", [](const char *p) { return mkdir(p, 0755); }},
      {"a link to a device", [](const char *p) { return symlink("/dev/zero", p); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    (void)!system(("rm -rf '" + path_ + "'").c_str());
    ASSERT_EQ(c.make(path_.c_str()), 0) << strerror(errno);
    struct stat before;
    // lstat describes the link itself and not the device it points to, so the comparison at the
    // end also works for the last row.
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);
    const std::string log = dir_ + "/load.log";
    const pid_t pid = fork();
    if (pid == 0) {
      // The messages go to a file because the parent can't capture the child's stderr. The exit
      // codes keep the causes apart: 90 means the redirection failed, 91 that the defaults were
      // not kept.
      if (!freopen(log.c_str(), "w", stderr)) _exit(90);
      settings_reset_for_test();
      settings_load();
      // Changes a value so that the record differs from the defaults when the save is asked for.
      g_settings.fullscreen = 1;
      settings_save();
      // _exit ends the child at once, without running the exit handlers it inherited from the test
      // program.
      _exit(g_settings.upscaler == 2 && g_settings.menu_tip_seen == 0 ? 0 : 91);
    }
    int status = -1;
    bool ended = false;
    // A limit for a hang only.
    for (int i = 0; i < 6000 && !ended; i++) {
      // With WNOHANG, waitpid returns 0 while the child is still running. Up to 6000 rounds with a
      // sleep of 10 ms give the child about a minute.
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) usleep(10000);
    }
    if (!ended) {
      // A child that hangs is killed and waited for before the assertion below leaves the test, so
      // none is left behind.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "the load waited on " << c.what;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not the defaults: " << status;
    const std::string said = slurp(log);
    EXPECT_NE(said.find("[settings] " + path_ + " is not a regular file (a folder, a pipe or a device): the settings "
                        "are the defaults"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the settings are not saved"), std::string::npos) << said;
    struct stat after;
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    // A save that put a new file in place by renaming would give the path another inode number.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the save replaced it";
  }
}

// A settings file far larger than any real one (a sparse file, a damaged
// disk) is neither read nor replaced by a save: named in the log, the
// defaults used, the file left as it is. One of exactly 1 MiB is still read.
TEST_F(Settings, AFileFarLargerThanASettingsFileIsNamedAndLeftAsItIs) {
  // The limit itself still counts as readable: 1048576 bytes are read, 1048577 are not.
  const struct {
    const char *what;
    off_t size;
    bool read;
  } cases[] = {
      {"1 MiB", off_t(1) << 20, true},
      {"1 MiB and a byte", (off_t(1) << 20) + 1, false},
      {"4 GiB, sparse", off_t(4) << 30, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    spit(path_, "fullscreen = 1\n");
    // Makes the file longer without writing data. The added part reads as zeros and usually takes
    // no space on disk, so the 4 GiB row is cheap to set up.
    ASSERT_EQ(truncate(path_.c_str(), c.size), 0) << strerror(errno);
    struct stat before;
    ASSERT_EQ(stat(path_.c_str(), &before), 0);
    const std::string log = dir_ + "/load.log";
    const pid_t pid = fork();
    if (pid == 0) {
      if (!freopen(log.c_str(), "w", stderr)) _exit(90);
      settings_reset_for_test();
      settings_load();
      // Taken before the save, and handed to the parent as the exit status: 1 when the line in the
      // file was read, 0 when the default stayed. The parent's own settings are untouched by what
      // the child does.
      const int shown = g_settings.fullscreen;
      g_settings.volume = 0.25f;
      settings_save();
      _exit(shown);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.read ? 1 : 0) << "the file's fullscreen line read";
    const std::string said = slurp(log);
    struct stat after;
    ASSERT_EQ(stat(path_.c_str(), &after), 0);
    // The readable file is replaced by a normal settings file, which is far smaller than the 1 MiB
    // it had. The checks below are about a file left alone, so this row stops here.
    if (c.read) {
      EXPECT_EQ(said.find("far more than a settings file"), std::string::npos) << said;
      EXPECT_LT(after.st_size, 4096) << "the save wrote the settings";
      continue;
    }
    EXPECT_NE(said.find("[settings] " + path_ + " has " + std::to_string(c.size) +
                        " bytes, far more than a settings file: not read, the settings are the defaults"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("far more than a settings file: the settings are not saved"), std::string::npos) << said;
    EXPECT_EQ(after.st_ino, before.st_ino) << "the save replaced it";
    EXPECT_EQ(after.st_size, before.st_size);
    // Writing into a hole of a sparse file can leave its size unchanged but takes up disk blocks,
    // so the size alone would not show it.
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "the save wrote into it";
    // The line is 15 bytes long with its line end. What follows in the file is the zeros added by
    // truncate.
    EXPECT_EQ(slurp(path_).substr(0, 15), "fullscreen = 1\n");
  }
}

TEST_F(Settings, LoadsOncePerProcess) {
  load("fullscreen = 1\n");
  spit(path_, "fullscreen = 0\n");
  // The file now says 0, but this second load must not read it: the value stays at 1 from the
  // first.
  settings_load();
  EXPECT_EQ(g_settings.fullscreen, 1);
}

TEST_F(Settings, OverlongAndCrLfLines) {
  // A line over 255 characters continues as the next line: its tail is a
  // line of its own and parses when it has the key = value shape.
  std::string longline = "x" + std::string(254, ' ') + "fullscreen = 1\r\n";
  // The "x" and the 254 spaces make exactly 255 characters, so the first piece ends right before
  // "fullscreen". That piece has no '=' and is skipped; the rest is read as "fullscreen = 1". The
  // carriage returns at the line ends must not become part of the values.
  load("reverb = 0\r\n" + longline);
  EXPECT_EQ(g_settings.reverb, 0);
  EXPECT_EQ(g_settings.fullscreen, 1);
}

TEST_F(Settings, WritesTheFixedOrder) {
  // The fields are set directly, without a load, so the file is made from the record alone. The
  // touch controls cover the mixed cases: placed, hidden without a place, scaled without a place,
  // and all of these at once.
  settings_t &s = g_settings;
  s.aspect = 1;
  s.fullscreen = 1;
  s.volume = 0.35f;
  s.audio_output = 1;
  s.movie_audio = 0;
  s.show_fps = 3;
  s.fps_corner = 3;
  s.fps_advanced = 1;
  s.frame_interp = 1;
  s.upscaler_auto = 0;
  s.upscaler = 0;
  s.antialias = 1;
  s.shadows = 5;
  s.ambient_occlusion = 2;
  s.resolution_auto = 0;
  s.resolution = 10;
  s.dynamic_resolution = 1;
  s.dynamic_min = 720;
  s.fps_target = 2;
  s.touch_controls = 1;
  s.touch_dpad = 1;
  s.touch_placed[0] = 1;
  s.touch_pos[0] = {0.25f, 0.75f};
  s.touch_hidden[1] = 1;           // unplaced and hidden
  s.touch_scale[2] = 1.005f;       // unplaced, scale close to 1: skipped
  s.touch_scale[3] = 1.5f;         // unplaced, scaled: written
  s.touch_placed[13] = 1;
  s.touch_pos[13] = {0.5f, 0.125f};
  s.touch_scale[13] = 0.75f;
  s.touch_hidden[13] = 1;
  s.rumble = 0;
  s.rumble_strength = 60;
  s.background_input = 0;
  s.pause_unfocused = 1;
  s.remember_window = 1;
  s.window_w = 1600;
  s.window_h = 900;
  s.prompts = 3;
  s.face_buttons_by_label = 1;
  s.language = 11;
  s.aspect_asked = 1;
  s.menu_tip_seen = 1;
  s.onedrive_kept = 1;
  settings_save();
  // Compared byte for byte, so the order of the lines, the spacing and the way numbers are written
  // all count. A new setting in the file needs a matching change in the golden file.
  EXPECT_EQ(slurp(path_), slurp(std::string(VELL_TEST_DATA) + "/settings_golden.ini"));

  // And the file reads back into the same record.
  settings_t before = g_settings;
  // Clears the record and allows another load, so the values checked below must come from the
  // file.
  settings_reset_for_test();
  settings_load();
  EXPECT_EQ(g_settings.resolution, before.resolution);
  EXPECT_EQ(g_settings.language, before.language);
  EXPECT_EQ(g_settings.touch_hidden[13], 1);
  EXPECT_FLOAT_EQ(g_settings.touch_scale[3], 1.5f);
  // This control was scaled but not placed. Its line in the file must not turn it into a placed
  // one when it is read back.
  EXPECT_EQ(g_settings.touch_placed[3], 0);
}

TEST_F(Settings, UnwritableFileIsLoggedAndNothingElseChanges) {
  // A path whose parent is a regular file cannot be created, even as root.
  std::string blocker = dir_ + "/file";
  spit(blocker, "x");
  // Takes the place of the path set by the fixture. The save has to go by the variable as it is
  // now, and the message must name this path.
  setenv("CORVHOST_SETTINGS", (blocker + "/corvhost.ini").c_str(), 1);
  testing::internal::CaptureStderr();
  settings_save();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[settings] cannot write " + blocker + "/corvhost.ini\n"), std::string::npos) << err;
  EXPECT_EQ(slurp(blocker), "x");
}

TEST_F(Settings, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string outside = dir_ + "/outside.txt";
  spit(outside, "keep me");
  // The save writes to the settings path with ".tmp" added before the result takes the real name.
  // A link waiting under that name would send the text into the outside file if it were followed.
  ASSERT_EQ(symlink(outside.c_str(), (path_ + ".tmp").c_str()), 0);
  g_settings.fullscreen = 1;
  settings_save();
  EXPECT_EQ(slurp(outside), "keep me");
  // Reading the value back shows that the save went through in spite of the link, and didn't just
  // give up.
  settings_reset_for_test();
  settings_load();
  EXPECT_EQ(g_settings.fullscreen, 1);
}

TEST_F(Settings, FailedWriteKeepsTheOldFileWhole) {
  // These 35 bytes are well below the limit of 100 set in the child, so a file cut off by the
  // limit can't be mistaken for the old one.
  const std::string old = "# old\nfullscreen = 1\nvolume = 0.50\n";
  spit(path_, old);
  // The limit and the ignored signal stay with the child. In the test program itself they would
  // also affect the files that later tests write.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file-size limit makes the write fail halfway, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 100 bytes for any file the child writes. SIGXFSZ would normally kill a process
    // that goes past it; with the signal ignored, the write returns an error that the save has to
    // handle.
    struct rlimit rl = {100, 100};
    setrlimit(RLIMIT_FSIZE, &rl);
    settings_save();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(slurp(path_), old);
}

TEST_F(Settings, KilledSavesLeaveACompleteFile) {
  settings_save();
  // The first of the two versions a reader may find: the file as saved from the fresh record. The
  // second has fullscreen and language changed.
  const std::string full_a = slurp(path_);
  g_settings.fullscreen = 1;
  g_settings.language = 4;
  for (int round = 0; round < 20; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Saves without end, so that the kill can land at any stage of a save.
      for (;;) settings_save();
    }
    // The wait grows from 1 ms in the first round to 6.7 ms in the last, which moves the kill to
    // different points of the work.
    usleep(1000 + round * 300);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The file has to be read before the parent's own save below replaces what the killed child
    // left. That save then gives the second version to compare with.
    std::string now = slurp(path_);
    settings_save();
    const std::string full_b = slurp(path_);
    EXPECT_TRUE(now == full_a || now == full_b) << "round " << round << ":\n" << now;
    // The reset would lose the values, so the record is kept aside and put back, which leaves just
    // the internal state cleared.
    settings_t keep = g_settings;
    settings_reset_for_test();
    g_settings = keep;
    // Restore the first version for the next round.
    g_settings.fullscreen = 0;
    g_settings.language = 0;
    settings_save();
    // The file is back at the first version, and the record returns to the second, which the next
    // child inherits through fork.
    g_settings.fullscreen = 1;
    g_settings.language = 4;
  }
}

TEST(SettingsLanguage, HostEntriesMap) {
  struct Case {
    const char *entry;
    const char *want;  // null: maps to nothing
  };
  // An encoding or a modifier after '.' or '@' is dropped, '_' and '-' are equal and case doesn't
  // matter. The language has to match as a whole, so "zhx" and "english" give nothing. For Chinese
  // a script outranks the region: "zh-Hant-CN" is traditional and "zh_Hans_HK" simplified. Without
  // a script TW and HK give traditional, and plain "zh" simplified. Portuguese has one form, which
  // pt_PT gets too.
  const Case cases[] = {
      {"de_CH.UTF-8@euro", "de"}, {"de-CH", "de"},          {"en_GB.UTF-8", "en-US"},
      {"en", "en-US"},            {"pt_PT", "pt-BR"},       {"pt_BR.UTF-8", "pt-BR"},
      {"ja_JP.eucJP", "ja"},      {"zh", "zh-Hans"},        {"zh_TW.UTF-8", "zh-Hant"},
      {"zh_HK", "zh-Hant"},       {"zh-Hant-CN", "zh-Hant"}, {"zh_Hans_HK", "zh-Hans"},
      {"zh_CN.UTF-8", "zh-Hans"}, {"zhx", nullptr},         {"C", nullptr},
      {"C.UTF-8", nullptr},       {"POSIX", nullptr},       {"", nullptr},
      {"sv_SE", nullptr},         {"FR_fr", "fr"},          {"english", nullptr},
  };
  for (const Case &c : cases) {
    const char *got = settings_map_host_language(c.entry);
    if (c.want) {
      ASSERT_NE(got, nullptr) << c.entry;
      EXPECT_STREQ(got, c.want) << c.entry;
    } else {
      EXPECT_EQ(got, nullptr) << c.entry << " gave " << got;
    }
  }
}

TEST(SettingsLanguage, EnvironmentOrder) {
  struct Case {
    const char *language, *lc_all, *lc_messages, *lang, *want;
  };
  // LC_ALL outranks LC_MESSAGES, which outranks LANG. LANGUAGE is a list tried before them: in
  // "sv:nl:de" the first has no translation, so nl is taken. When nothing in the list fits, LANG
  // is used, and English stands in when that fails too.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "fr_FR.UTF-8", "fr"},
      {nullptr, nullptr, "it_IT", "fr_FR.UTF-8", "it"},
      {nullptr, "ru_RU", "it_IT", "fr_FR.UTF-8", "ru"},
      {"sv:nl:de", nullptr, nullptr, "fr_FR.UTF-8", "nl"},
      {"sv", nullptr, nullptr, "fr_FR.UTF-8", "fr"},
      {"de", nullptr, nullptr, "C", "en-US"},  // a C locale ignores LANGUAGE
      {nullptr, nullptr, nullptr, "POSIX", "en-US"},
      {nullptr, nullptr, nullptr, nullptr, "en-US"},
      {nullptr, nullptr, nullptr, "sv_SE", "en-US"},
  };
  for (const Case &c : cases) {
    // A null has to remove the variable, and every row sets or removes all four. Otherwise the
    // machine's own locale or the row before would leak in.
    auto set = [](const char *k, const char *v) { v ? setenv(k, v, 1) : unsetenv(k); };
    set("LANGUAGE", c.language);
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    EXPECT_STREQ(settings_host_language(), c.want)
        << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
  }
}

TEST(SettingsLanguage, GameLanguageAndNames) {
  settings_reset_for_test();
  g_settings.language = 12;
  // Language 12 is one the menu has but the game does not: the menu gets pt-BR while the game is
  // given en-US. For language 5 the game gets "de".
  EXPECT_STREQ(settings_menu_language(), "pt-BR");
  EXPECT_STREQ(settings_language(), "en-US");
  EXPECT_STREQ(settings_language_name(), "Portuguese (Brazil)");
  g_settings.language = 5;
  EXPECT_STREQ(settings_language(), "de");
  EXPECT_STREQ(touch_control_name(13), "edit");
  // 13 is the last valid index. One past it and a negative one give an empty string, so the result
  // can be compared without a check for null.
  EXPECT_STREQ(touch_control_name(14), "");
  EXPECT_STREQ(touch_control_name(-1), "");
}

TEST(SettingsDefaults, ResolvedOnceTheGpuIsKnown) {
  struct Case {
    bool integrated;
    const char *env;
    int upscaler;
  };
  // The environment variable outranks what was detected: "1" makes a discrete GPU count as
  // integrated, and "0" does the reverse. Integrated gives upscaler 0, the rest gives 2.
  const Case cases[] = {{true, nullptr, 0}, {false, nullptr, 2}, {false, "1", 0}, {true, "0", 2}};
  for (const Case &c : cases) {
    // The rows need an upscaler that is still automatic, so the result of the row before has to be
    // cleared.
    settings_reset_for_test();
    c.env ? setenv("CORVHOST_INTEGRATED", c.env, 1) : unsetenv("CORVHOST_INTEGRATED");
    testing::internal::CaptureStderr();
    settings_resolve_defaults(c.integrated);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_settings.upscaler, c.upscaler);
    EXPECT_EQ(g_default_upscaler, c.upscaler);
    std::string want = std::string("[settings] ") + (c.upscaler == 0 ? "integrated" : "discrete / other") +
                       " GPU: upscaler " + (c.upscaler == 0 ? "bilinear" : "fsr1") +
                       " (default), resolution match (default), anti-aliasing off\n";
    EXPECT_EQ(log, want);
  }
  // Removed so that the argument below decides, and so that no later test inherits the value of
  // the last row.
  unsetenv("CORVHOST_INTEGRATED");
  settings_reset_for_test();
  // With the automatic flags off, the user's choices have to survive. A discrete GPU would
  // otherwise get upscaler 2, but the log must still say bilinear and mark it as chosen.
  g_settings.upscaler_auto = 0;
  g_settings.upscaler = 0;
  g_settings.resolution_auto = 0;
  g_settings.resolution = 2;
  g_settings.dynamic_resolution = 1;
  testing::internal::CaptureStderr();
  settings_resolve_defaults(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[settings] discrete / other GPU: upscaler bilinear (chosen), resolution 2x (chosen), dynamic, "
            "anti-aliasing off\n");
}

}  // namespace
