// Log ownership across real runs: the helper program is copied into a
// scratch folder (so that folder is "the program's folder") and started the
// way the player would start the runtime, with standard error closed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/plat_log.h"
#include "plat_test_util.h"

// Starts real runs of the helper in a private folder and judges them from outside, by the files
// they leave and their exit codes. Install holds the folder and the program copy; its start method
// spawns without waiting, which lets runs overlap, while run also reaps the child. A run that owns
// its log leaves a backup file that opens with a session tag, and game.log shows the same content,
// normally as a second name of the same inode. The last two tests call the naming, hash and time
// functions directly.
extern char **environ;

using namespace plat_t;

namespace {

// What the child finds as descriptor 2. With closed or devnull it takes ownership of a log; with
// file its output stays in that file.
enum class Err { closed, devnull, file };

struct Install {
  Scratch s{"logs"};
  std::string exe = s / "vellrun";
  Install() {
    EXPECT_TRUE(plat_copy_file(PLAT_HELPER, exe.c_str(), false));
    chmod(exe.c_str(), 0755);
  }

  // Starts the program; stdout goes to /dev/null, stderr as asked.
  pid_t start(std::vector<const char *> args, Err err = Err::closed, const std::string &err_file = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (err == Err::closed) posix_spawn_file_actions_addclose(&fa, 2);
    if (err == Err::devnull) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (err == Err::file) posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> env;
    // A leftover PLAT_T_CHILD would make the helper return before it handles its options, and a
    // leftover log path could show up in the env= text it logs. The lengths 20 and 13 include the
    // equals sign, so longer names with the same beginning are kept.
    for (char **e = environ; *e; ++e)
      if (strncmp(*e, "ZUVADAZIZA_LOG_FILE=", 20) != 0 && strncmp(*e, "PLAT_T_CHILD=", 13) != 0) env.push_back(*e);
    env.push_back(nullptr);
    // Callers pass only what follows the program name, so after this insertion their mode word
    // lands in argv[1].
    args.insert(args.begin(), exe.c_str());
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, const_cast<char *const *>(args.data()), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Returns the exit code, or -1 when the run died by a signal; no exit code from 0 to 255 can
  // equal that.
  int run(std::vector<const char *> args, Err err = Err::closed, const std::string &err_file = "") {
    pid_t pid = start(std::move(args), err, err_file);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    DIR *d = opendir(s.dir.c_str());
    while (struct dirent *e = readdir(d))
      if (strncmp(e->d_name, "game-backup-", 12) == 0) out.emplace_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string latest() const { return s / "game.log"; }
};

// Equal device and inode mean one file under two names, which tells a hard link from a copy with
// the same bytes. A missing file gives false.
bool same_file(const std::string &a, const std::string &b) {
  struct stat x, y;
  return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

uint64_t now_file_time() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return plat_file_time(ts.tv_sec, ts.tv_nsec);
}

}  // namespace

TEST(PlatLog, SevenRunsLeaveFiveBackupsAndGameLogIsTheNewest) {
  Install in;
  uint64_t before = now_file_time();
  std::vector<int> pids;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(in.run({"run", "0"}), 0);
  // The two clock readings enclose all seven starts, so the stamp in the newest name must fall
  // between them.
  uint64_t after = now_file_time();
  std::vector<std::string> b = in.backups();
  ASSERT_EQ(b.size(), 5u);
  // Names carry the start time (file time, 16 hex digits) and the pid;
  // hexadecimal of equal width sorts by time.
  const std::string &newest = b.back();
  unsigned long long t = 0;
  unsigned long pid = 0;
  ASSERT_EQ(sscanf(newest.c_str(), "game-backup-%16llx-%lu.log", &t, &pid), 2) << newest;
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_TRUE(same_file(in.latest(), in.s / newest));
  std::string text = slurp(in.latest());
  EXPECT_EQ(text.rfind("[session] " + newest + "\n", 0), 0u) << text;
  // The run logs its own pid and the path it finds in its environment; both must agree with the
  // file name.
  EXPECT_NE(text.find("[t] run " + std::to_string(pid) + " env=" + (in.s / newest) + "\n"), std::string::npos)
      << text;
  EXPECT_FALSE(exists(in.s / ("zuvadaziza-current-" + newest.substr(12, 16) + "-" + std::to_string(pid) + ".tmp")));
}

TEST(PlatLog, StandardErrorOnDevNullAlsoTakesOwnershipButAFileDoesNot) {
  Install in;
  ASSERT_EQ(in.run({"run", "0"}, Err::devnull), 0);
  EXPECT_EQ(in.backups().size(), 1u);

  Install other;
  // Lies beside the scratch folder, not in it, so the test unlinks it itself.
  std::string err = other.s.dir + "-stderr.txt";
  ASSERT_EQ(other.run({"run", "0"}, Err::file, err), 0);
  EXPECT_TRUE(other.backups().empty());
  EXPECT_FALSE(exists(other.latest()));
  EXPECT_NE(slurp(err).find("[t] run "), std::string::npos);
  unlink(err.c_str());
}

TEST(PlatLog, ABackupHeldByALiveRunSurvivesPruning) {
  Install in;
  std::string ready = in.s.dir + "-ready";
  pid_t holder = in.start({"run", "0", "hold", ready.c_str()});
  // The helper writes its log path under a temporary name and renames it, so once the ready file
  // exists its content is complete.
  ASSERT_TRUE(eventually([&] { return exists(ready); }));
  std::string held = slurp(ready);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(in.run({"run", "0"}), 0);
  EXPECT_TRUE(exists(held));
  EXPECT_EQ(in.backups().size(), 6u);  // five newest plus the live one

  kill(holder, SIGKILL);
  // Reaping the holder makes sure it has ended before the next run decides what to prune.
  waitpid(holder, nullptr, 0);
  unlink(ready.c_str());
  ASSERT_EQ(in.run({"run", "0"}), 0);
  EXPECT_FALSE(exists(held));
  // Six files plus the new run's make seven; the held one and the oldest of the others go.
  EXPECT_EQ(in.backups().size(), 5u);
}

TEST(PlatLog, AForeignGameLogIsKeptAsABackupOnce) {
  Install in;
  spit(in.latest(), "written by something else\n");
  // Read before the run, which puts another file at this name.
  uint64_t created = plat_file_time_of(in.latest().c_str());
  ASSERT_EQ(in.run({"run", "0"}), 0);
  std::vector<std::string> b = in.backups();
  ASSERT_EQ(b.size(), 2u);
  char want[64];
  snprintf(want, sizeof want, "game-backup-%016llx-0.log", (unsigned long long)created);
  ASSERT_NE(std::find(b.begin(), b.end(), want), b.end()) << b[0] << " " << b[1];
  EXPECT_EQ(slurp(in.s / want), "written by something else\n");
  std::string own = b[0] == want ? b[1] : b[0];
  EXPECT_TRUE(same_file(in.latest(), in.s / own));

  // The next run finds game.log is one of the runtime's: nothing more kept.
  ASSERT_EQ(in.run({"run", "0"}), 0);
  b = in.backups();
  // A pid that merely ends in 0, as in -1230.log, does not match, because the dash must stand
  // right before the 0.
  EXPECT_EQ(std::count_if(b.begin(), b.end(), [](const std::string &n) { return n.find("-0.log") != std::string::npos; }), 1);
  EXPECT_EQ(b.size(), 3u);
}

TEST(PlatLog, ARestartContinuesTheSameLogAndPassesItsStatusOn) {
  Install in;
  // The helper returns 99 if plat_exec comes back, so 7 has to be the restarted process's code
  // passed on.
  EXPECT_EQ(in.run({"run", "7", "exec"}), 7);
  std::vector<std::string> b = in.backups();
  ASSERT_EQ(b.size(), 1u);
  std::string text = slurp(in.s / b[0]);
  std::string tag = "[session] " + b[0] + "\n";
  EXPECT_EQ(text.rfind(tag, 0), 0u);
  EXPECT_EQ(text.find(tag, 1), std::string::npos);  // the restart writes no second tag
  size_t run = text.find("[t] run "), child = text.find("[t] child ");
  ASSERT_NE(run, std::string::npos) << text;
  ASSERT_NE(child, std::string::npos) << text;
  EXPECT_LT(run, child);
  // Searching from the child line on skips the same text in the first run's line.
  EXPECT_NE(text.find("env=" + (in.s / b[0]) + "\n", child), std::string::npos);
}

TEST(PlatLog, PublishCopiesTheLogOverATagOnlyGameLogAndTerminateKeepsTheStatus) {
  struct Case {
    std::vector<const char *> args;
    int want;
  } cases[] = {
      {{"run", "0", "swap"}, 0},               // publish at normal exit
      {{"run", "5", "swap", "terminate"}, 5},  // publish from plat_terminate
      {{"run", "0", "swap", "terminate"}, 0},
  };
  for (const Case &c : cases) {
    Install in;
    // The swap step leaves game.log with just the tag, so the line logged after it reaches
    // game.log only if the backup is copied over it as the run ends.
    EXPECT_EQ(in.run(c.args), c.want);
    std::vector<std::string> b = in.backups();
    ASSERT_EQ(b.size(), 1u);
    std::string own = slurp(in.s / b[0]);
    EXPECT_NE(own.find("[t] after swap\n"), std::string::npos);
    EXPECT_EQ(slurp(in.latest()), own);
    EXPECT_FALSE(same_file(in.latest(), in.s / b[0]));
  }
}

TEST(PlatLog, RunsStartedTogetherEachKeepTheirOwnLog) {
  Install in;
  std::vector<pid_t> pids;
  for (int i = 0; i < 4; ++i) pids.push_back(in.start({"run", "0"}));
  for (pid_t p : pids) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::vector<std::string> b = in.backups();
  ASSERT_EQ(b.size(), 4u);
  int shown = 0;
  for (const std::string &n : b) {
    EXPECT_EQ(slurp(in.s / n).rfind("[session] " + n + "\n", 0), 0u) << n;
    // Adds 1 for a backup that shares game.log's inode. Which run ends up there is not fixed.
    shown += same_file(in.latest(), in.s / n);
  }
  EXPECT_EQ(shown, 1);
  DIR *d = opendir(in.s.dir.c_str());
  while (struct dirent *e = readdir(d)) EXPECT_EQ(strstr(e->d_name, ".tmp"), nullptr) << e->d_name;
  closedir(d);
}

TEST(PlatLog, ARunThatCannotTakeTheLogLockOwnsNoLog) {
  Install in;
  ASSERT_EQ(in.run({"run", "0"}), 0);
  std::string lock;
  DIR *d = opendir(in.s.dir.c_str());
  while (struct dirent *e = readdir(d))
    if (strncmp(e->d_name, "ZUVADaziza.logs.", 16) == 0) lock = in.s / e->d_name;
  closedir(d);
  ASSERT_FALSE(lock.empty());
  int fd = open(lock.c_str(), O_RDWR);
  // The lock belongs to the open file, so it holds off the run until fd is closed below.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  std::string before = slurp(in.latest());
  EXPECT_EQ(in.run({"run", "3"}), 3);  // gives up after its 5 s wait
  close(fd);
  EXPECT_EQ(in.backups().size(), 1u);
  EXPECT_EQ(slurp(in.latest()), before);
}

TEST(PlatLog, BackupNames) {
  struct Case {
    const char *name;
    bool ok;
  } cases[] = {
      {"game-backup-01dc0b9a3c2f1e00-1234.log", true},
      {"game-backup-01dc0b9a3c2f1e00-0.log", true},
      {"game-backup-a.log", true},
      {"game-backup-.log", false},
      {"game-backup-01DC.log", false},  // upper case is not ours
      {"game-backup-01dc.txt", false},
      {"game-backup-01dc.log.bak", false},
      {"game-backup-01dc_1.log", false},
      {"game.log", false},
  };
  for (const Case &c : cases) EXPECT_EQ(plat_log_backup_name(c.name), c.ok) << c.name;
}

TEST(PlatLog, HashAndFileTime) {
  // FNV-1a 64 reference values.
  EXPECT_EQ(plat_fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(plat_fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(plat_fnv1a64("foobar"), 0x85944171f73967e8ULL);
  // The Unix epoch in 100-ns units since 1601.
  EXPECT_EQ(plat_file_time(0, 0), 116444736000000000ULL);
  // One second is 10,000,000 units and 250 ns make 2 whole units, the rest dropped, so 10,000,002
  // is added to the epoch value.
  EXPECT_EQ(plat_file_time(1, 250), 116444736010000002ULL);
}
