// Two copies of the real vellrun on one data folder: the second game is
// refused before it touches the save folder, naming the one that plays, and
// ends with its own exit code; the lock goes with the holder however it ends
// (a killed game leaves nothing that refuses the next one). Where the run
// owns its log and a display is named, the refusal is a dialog.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_log_follow.h"
#include "support/child_run.h"
#include "support/tree_listing.h"
#include "support/vellrun_process.h"

namespace {

using testsupport::child_result;
using testsupport::count;
using testsupport::slurp;

constexpr int kBusy = 16;
const char kLine[] = "The game is already running on this data folder (";

std::map<std::string, std::string> listing(const std::string &dir) {
  std::map<std::string, std::string> m;
  testsupport::tree_listing(dir, "", &m);
  return m;
}

// The process the refusal names, 0 when it names none.
int named_pid(const std::string &err) {
  std::smatch m;
  const std::regex re(R"(The game is already running on this data folder \(([^,]+), process ([0-9]+)\)\. Quit it, then play again\.)");
  return std::regex_search(err, m, re) ? std::stoi(m[2]) : 0;
}

// Ends this test's own children (the games it started), for a run whose
// refusal did not come and so named no game to stop.
void kill_children() {
  if (DIR *d = opendir("/proc")) {
    while (dirent *e = readdir(d)) {
      const int q = atoi(e->d_name);
      if (q <= 0) continue;
      const std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
      const size_t paren = stat.rfind(')');
      int ppid = 0;
      if (paren != std::string::npos && sscanf(stat.c_str() + paren + 1, " %*c %d", &ppid) == 1 && ppid == getpid())
        kill(q, SIGKILL);
    }
    closedir(d);
  }
}

class PlayLock : public vellrun_process_test {
 protected:
  PlayLock() : vellrun_process_test("play-lock-") {}
  // A game that plays `frames` frames unless it is stopped first, its
  // output in `tag`'s folder.
  child_result play(const std::string &tag, int frames, std::vector<std::string> more = {}) {
    const std::string scratch = root_ + "/" + tag;
    mkdir(scratch.c_str(), 0755);
    more.push_back("TESTGAME_SCENARIO=pad");
    more.push_back("TESTGAME_PAD_FRAMES=" + std::to_string(frames));
    return testsupport::run_child(VELLRUN, {"--play"}, env(more), root_, scratch, 300);
  }
  std::string err_of(const std::string &tag) const { return root_ + "/" + tag + "/child-stderr.txt"; }
};

// One game plays; a second started on its folder is refused at once with
// the first one named and code 16, and the save folder is as the first one
// keeps it. Killed, the first leaves nothing behind that refuses the next.
TEST_F(PlayLock, ASecondGameStartedLaterIsRefusedAndAKilledGameFreesTheFolder) {
  std::atomic<bool> ended{false};
  child_result first;
  std::thread a([&] {
    first = play("a", 1000000);
    ended = true;
  });
  testsupport::log_follow log(err_of("a"), ended);
  const bool playing = log.wait_for("testgame: pad frame ", nullptr, 240);
  std::map<std::string, std::string> before;
  child_result second;
  if (playing) {
    before = listing(root_ + "/save");
    // Refused, it never plays; a game that did would end by itself.
    second = play("b", 300);
  }
  const int pid = named_pid(second.err);
  if (pid > 0)
    kill(pid, SIGKILL);
  else
    kill_children();
  a.join();
  ASSERT_TRUE(playing) << slurp(err_of("a"));
  EXPECT_EQ(second.code, kBusy) << second.err;
  ASSERT_GT(pid, 0) << "the refusal names the game that plays\n" << second.err;
  EXPECT_EQ(first.code, 128 + SIGKILL) << "the process named is the first game\n" << first.err;
  EXPECT_NE(second.err.find(std::string(kLine) + "vellrun, process "), std::string::npos) << second.err;
  EXPECT_EQ(count(second.err, "testgame:"), 0) << "the second game never ran\n" << second.err;
  EXPECT_EQ(count(second.err, "[fs]"), 0) << second.err;
  EXPECT_EQ(listing(root_ + "/save"), before) << "the second game left the save folder alone";

  // The next game plays its whole flow (its save committed) on the folder
  // the killed one held.
  const child_result next = testsupport::run_child(VELLRUN, {"--play"}, env({}), root_, root_, 300);
  EXPECT_EQ(next.code, 0) << next.err;
  EXPECT_EQ(count(next.err, kLine), 0) << next.err;
}

// Two games started together: exactly one plays, the other is refused and
// names it.
TEST_F(PlayLock, OfTwoGamesStartedTogetherExactlyOnePlays) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    child_result r[2];
    std::thread t[2];
    std::atomic<int> done{0};
    // Long enough to play past the other's refusal; without a refusal both
    // end by themselves.
    for (int i = 0; i < 2; i++)
      t[i] = std::thread([&, i] {
        r[i] = play(std::to_string(round) + "-" + "ab"[i], 20000);
        done++;
      });
    // The refused one ends by itself; the one that plays is stopped then.
    int refused = -1, pid = 0;
    for (int polls = 0; refused < 0 && done < 2 && polls < 24000; polls++) {
      for (int i = 0; i < 2 && refused < 0; i++) {
        const std::string err = slurp(err_of(std::to_string(round) + "-" + "ab"[i]));
        if ((pid = named_pid(err)) > 0) refused = i;
      }
      if (refused < 0) usleep(10000);
    }
    // It is stopped once it plays, when it answers SIGTERM with code 0.
    if (refused >= 0) {
      std::atomic<bool> never{false};
      testsupport::log_follow other(err_of(std::to_string(round) + "-" + "ab"[1 - refused]), never);
      other.wait_for("testgame: pad frame ", nullptr, 240);
    }
    if (pid > 0) kill(pid, SIGTERM);
    for (auto &th : t) th.join();
    ASSERT_GE(refused, 0) << "neither was refused\n" << r[0].err << "\n----\n" << r[1].err;
    EXPECT_EQ(r[refused].code, kBusy) << r[refused].err;
    EXPECT_EQ(r[1 - refused].code, 0) << "the other played until it was stopped\n" << r[1 - refused].err;
    EXPECT_NE(count(r[1 - refused].err, "testgame: pad frame "), 0) << r[1 - refused].err;
    EXPECT_EQ(count(r[refused].err, "testgame:"), 0) << r[refused].err;
  }
}

// A run that owns its log file under a display says it in a dialog, and ends
// with code 16 once the player closes it. The folder's lock is held by this
// test here, so the dialog is the only window named for the game.
TEST_F(PlayLock, TheRefusalIsADialogWhereTheRunOwnsItsLog) {
  const int lock = open((root_ + "/.vell-play.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string log = root_ + "/game-backup-0000000000000001-1.log";
  testsupport::spit(log, "");
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    const std::string x = "DISPLAY=" + xvfb_display() + " ";
    FILE *p = popen((x + "timeout 120 xdotool search --sync --name '^Vellmark Zazere$'").c_str(), "r");
    if (!p) return;
    char window[64] = "";
    const bool found = fgets(window, sizeof window, p) != nullptr;
    pclose(p);
    if (!found) return;
    window[strcspn(window, "\n")] = 0;
    closed = system((x + "xdotool windowfocus --sync " + window + " key Return").c_str()) == 0;
  });
  const child_result r = testsupport::run_child(VELLRUN, {"--play"}, env({"ZUVADAZIZA_LOG_FILE=" + log}), root_,
                                                root_, 180);
  closer.join();
  close(lock);
  EXPECT_TRUE(closed) << "the dialog came up and Return closed it\n" << r.err;
  EXPECT_EQ(r.code, kBusy) << r.err;
  EXPECT_EQ(named_pid(slurp(log) + r.err), getpid()) << slurp(log) << r.err;
}

}  // namespace
