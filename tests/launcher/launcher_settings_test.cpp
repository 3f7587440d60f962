// Editing the runtime's settings file: one key's lines replaced by a single
// last line, everything else kept; a file that was not read whole is never
// rewritten, and one that is no regular file is never waited on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "gate_fixture.h"
#include "gate_settings.h"

using namespace gatetest;

namespace {

const std::vector<std::string> KEYS = {"fullscreen", "resolution", "volume"};

TEST(ReadSettings, Table) {
  struct Case {
    const char *text;
    std::vector<std::string> values;
  } cases[] = {
      {"", {"", "", ""}},
      {"# Vellmark Zazere settings\nfullscreen = 1\nresolution = 2x\nvolume = 0.50\n", {"1", "2x", "0.50"}},
      {"volume=0.3\r\nfullscreen\t=\t0 \r\n", {"0", "", "0.3"}},
      // The last line of a key wins, as in the runtime.
      {"volume = 0.1\nfullscreen = 1\n  volume=0.9\n", {"1", "", "0.9"}},
      {"volumes = 7\n# volume = 3\nvolume\n", {"", "", ""}},
      {"resolution = a = b\n", {"", "a = b", ""}},
      {"\xe3\x80\x80volume\xe3\x80\x80=\xc2\xa0 1.0", {"", "", "1.0"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_settings(c.text, KEYS);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].first, KEYS[i]);
      EXPECT_EQ(got[i].second, c.values[i]);
    }
  }
}

class SettingsTest : public GateTest {
 protected:
  std::string ini() { return work + "/corvhost.ini"; }
};

TEST_F(SettingsTest, Edits) {
  packaged_app();
  struct Case {
    const char *before;  // null: no file
    const char *key, *value;
    const char *after;
  } cases[] = {
      {nullptr, "volume", "0.5", "volume = 0.5\n"},
      {"# c\nvolume=0.1\nfullscreen = 1\n   volume = 0.2\nresolution = 2x\n", "volume", "0.75",
       "# c\nfullscreen = 1\nresolution = 2x\nvolume = 0.75\n"},
      {"# volume = 3\nvolumes = 1\nvolume = 0.2", "volume", "1", "# volume = 3\nvolumes = 1\nvolume = 1\n"},
      {"fullscreen = 0\r\naspect = 1\r\n\r\n", "fullscreen", "1", "aspect = 1\n\nfullscreen = 1\n"},
      {"a = 1\n", "resolution", " match ", "a = 1\nresolution =  match \n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.after);
    fs::remove(ini());
    if (c.before) spit(ini(), c.before);
    EXPECT_EQ(set_setting(*app, c.key, c.value), std::nullopt);
    EXPECT_EQ(slurp(ini()), c.after);
    EXPECT_FALSE(fs::exists(ini() + ".tmp"));
  }
}

TEST_F(SettingsTest, RefusalsLeaveTheFileAlone) {
  packaged_app();
  const std::string before = "volume = 0.2\n";
  spit(ini(), before);
  for (auto kv : std::vector<std::pair<std::string, std::string>>{
           {"Volume", "1"}, {"aspect", "1"}, {"volume", "1\n"}, {"volume", "1\rx"}}) {
    EXPECT_EQ(set_setting(*app, kv.first, kv.second), "Unknown setting.") << kv.first;
    EXPECT_EQ(slurp(ini()), before);
  }
  // A file that is not UTF-8 text, or that cannot be read, is not replaced
  // by the one new line.
  const std::string latin1 = "# r\xe9glages\nvolume = 0.2\nfullscreen = 1\n";
  spit(ini(), latin1);
  auto err = set_setting(*app, "volume", "1");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("left as it is"), std::string::npos) << *err;
  EXPECT_EQ(slurp(ini()), latin1);
  fs::remove(ini());
  fs::create_directory(ini());  // a folder where the file should be: read fails with EISDIR
  EXPECT_TRUE(set_setting(*app, "volume", "1"));
  EXPECT_TRUE(fs::is_directory(ini()));
  // The status record shows empty values for such a file.
  fs::remove(ini());
  spit(ini(), latin1);
  EXPECT_EQ(read_settings(settings_text(*app), KEYS)[2].second, "");
}

// A settings file far larger than any real one (a sparse file, a damaged
// disk) is not read whole into memory and never written back: the status
// record shows the defaults, a setting change is refused by name, and the
// file stays as it was. One of exactly 1 MiB is still a settings file.
TEST_F(SettingsTest, AFileFarLargerThanASettingsFileIsRefusedByNameAndKept) {
  packaged_app();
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
    spit(ini(), "volume = 0.2\n");
    ASSERT_EQ(truncate(ini().c_str(), c.size), 0) << strerror(errno);
    struct stat before;
    ASSERT_EQ(stat(ini().c_str(), &before), 0);
    EXPECT_EQ(read_settings(settings_text(*app), KEYS)[2].second, c.read ? "0.2" : "");
    const auto err = set_setting(*app, "fullscreen", "1");
    if (c.read) {
      // Its zero bytes are no UTF-8 line breaks but are text: one long line.
      EXPECT_EQ(err, std::nullopt);
      continue;
    }
    EXPECT_EQ(err, "The settings file " + ini() + " is far larger than any settings file, so it was left as it is.");
    struct stat after;
    ASSERT_EQ(stat(ini().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
  }
}

// A pipe named corvhost.ini would hold the command that reads it for good:
// the status record shows the defaults and a setting change is refused by
// name, both without waiting, and the pipe stays. Run in a child process, so
// a hang fails the case instead of holding it up.
TEST_F(SettingsTest, APipeNamedLikeTheSettingsFileIsNeverWaitedOn) {
  packaged_app();
  fs::create_directories(fs::path(ini()).parent_path());
  ASSERT_EQ(mkfifo(ini().c_str(), 0644), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    const std::string shown = read_settings(settings_text(*app), KEYS)[0].second;
    const auto err = set_setting(*app, "volume", "1");
    const std::string said = shown + "|" + (err ? *err : std::string("(accepted)"));
    (void)!write(out[1], said.data(), said.size());
    _exit(0);
  }
  close(out[1]);
  std::string said;
  // A limit for a hang only.
  struct pollfd p = {out[0], POLLIN, 0};
  for (char buf[512]; poll(&p, 1, 60000) == 1;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, size_t(n));
  }
  close(out[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(said, "|The settings file " + ini() + " is not a regular file, so it was left as it is.");
  struct stat st;
  ASSERT_EQ(lstat(ini().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SettingsTest, AWriteFailureIsReportedAndTheOldFileStays) {
  packaged_app();
  spit(ini(), "volume = 0.2\n");
  // A write that fails midway (the file-size limit, as a full disk does) is
  // reported, and the old file stays whole with no temporary file beside it.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  signal(SIGXFSZ, SIG_IGN);
  const struct rlimit small = {4, old_limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = set_setting(*app, "volume", "1");
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, SIG_DFL);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->empty());
  EXPECT_EQ(slurp(ini()), "volume = 0.2\n");
  for (const auto &e : fs::directory_iterator(fs::path(ini()).parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  // A link planted where a temporary file could go is never written through.
  spit(root + "/victim", "keep");
  fs::create_symlink(root + "/victim", ini() + ".tmp");
  EXPECT_EQ(set_setting(*app, "volume", "1"), std::nullopt);
  EXPECT_EQ(slurp(root + "/victim"), "keep");
  EXPECT_EQ(slurp(ini()), "volume = 1\n");
  // A work folder that cannot be created gives the system's text.
  spit(root + "/file", "");
  auto inside = std::make_shared<App>(root + "/file/work", Layout{}, std::nullopt);
  auto e2 = set_setting(*inside, "volume", "1");
  ASSERT_TRUE(e2);
}

}  // namespace
