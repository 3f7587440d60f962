// The shader seen list: what a read takes from the file as it stands
// (Windows line ends, a line cut by a killed process, lines of no record),
// what a batch appends, the header that a preparation run's fingerprint
// puts on a new file, the limit of 20000 records, the writer thread, and
// files left by writers killed with SIGKILL at many points of their writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_seen.h"
#include "shader_rec_fixture.h"
#include "support/child_run.h"
#include "support/own_process.h"
#include "support/test_tmp.h"

namespace {

using testsupport::count;
using testsupport::slurp;
using testsupport::spit;

constexpr char kSeen[] = "cache/shader_seen.txt";
// About 10 MB per rewrite, so that a kill often falls inside the writing.
constexpr uint64_t kRewriteLines = 100000;

// Each test works in a data root of its own (the seen file is relative).
class SeenList : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_ = std::filesystem::current_path();
    ASSERT_FALSE(dir_.path.empty());
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
    std::filesystem::create_directory("cache");
  }
  void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }
  // The list keeps for the whole process what it queued, the file it read,
  // its record count and the switch it read once: a case that notes or reads
  // runs in a process of its own. The child leaves without destructors, so
  // its data root goes here.
  template <class F>
  void own_process(F checks) {
    testsupport::in_own_process([&] {
      struct cleanup {
        SeenList *t;
        ~cleanup() {
          t->TearDown();
          std::error_code ec;
          std::filesystem::remove_all(t->dir_.path, ec);
        }
      } done{this};
      checks();
    });
  }
  test_tmp_dir dir_{"seen-"};
  std::string cwd_;
};

TEST_F(SeenList, AFileIsReadAsItStandsAndOnlyNewRecordsAreAppended) {
  own_process([] {
    const shader_rec a = rec_graphics(0xa1, 0xa2), b = rec_graphics(0xb1, 0xb2), c = rec_graphics(0xc1, 0xc2);
    // An earlier run's file: the header, a record with a Windows line end, one
    // with trailing blanks, lines of no record, and a last line cut short.
    const std::string before = "# shader_seen game 00000000000000f0\n" + rec_line(a) + "\r\n" + rec_line(b) +
                               "  \r\n\nnot a record\nG vs=00000000000000c1 fs=00";
    spit(kSeen, before);
    uint64_t id = 0;
    char *text = shader_seen_read(&id);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), before);
    EXPECT_EQ(id, 0xf0u);
    free(text);
    testing::internal::CaptureStderr();
    shader_seen_note(&a);
    shader_seen_note(&b);
    shader_seen_note(&c);
    shader_seen_note(&c);
    shader_seen_note(&c);
    const shader_rec no_fs = rec_graphics(0xd1, 0);
    shader_seen_note(&no_fs);
    shader_seen_flush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "[shader] record G vs="), 3) << "each new line once, none without a fragment hash: " << log;
    // a and b are known by their trimmed text; the cut line is ended before
    // c, so that c is a whole line of its own.
    EXPECT_EQ(slurp(kSeen), before + "\n" + rec_line(c) + "\n");
    // Every line reads as a record or is passed over; none stops a reader.
    int records = 0;
    const std::string now = slurp(kSeen);
    for (size_t at = 0; at < now.size();) {
      const size_t nl = now.find('\n', at);
      shader_rec r;
      records += shader_rec_parse(now.substr(at, nl - at).c_str(), &r);
      at = nl == std::string::npos ? now.size() : nl + 1;
    }
    EXPECT_EQ(records, 3);
  });
}

TEST_F(SeenList, ANewFileStartsWithTheFingerprintOfTheLastPreparationRun) {
  own_process([] {
    const shader_rec a = rec_graphics(0xa1, 0xa2), b = rec_graphics(0xb1, 0xb2);
    shader_seen_note(&a);
    shader_seen_flush();
    EXPECT_EQ(slurp(kSeen), rec_line(a) + "\n") << "no run has set a fingerprint yet";
    // A preparation run with nothing to prune keeps the file as it is.
    shader_seen_prep_done(0x1234, nullptr);
    EXPECT_EQ(slurp(kSeen), rec_line(a) + "\n");
    // One that pruned it replaces it whole, header first.
    shader_seen_prep_done(0x5678, (rec_line(b) + "\n").c_str());
    EXPECT_EQ(slurp(kSeen), "# shader_seen game 0000000000005678\n" + rec_line(b) + "\n");
    // A new file after the run gets the header.
    ASSERT_EQ(unlink(kSeen), 0);
    const shader_rec c = rec_graphics(0xc1, 0xc2);
    shader_seen_note(&c);
    shader_seen_flush();
    EXPECT_EQ(slurp(kSeen), "# shader_seen game 0000000000005678\n" + rec_line(c) + "\n");
  });
}

TEST_F(SeenList, TheFileStopsGrowingAt20000Records) {
  own_process([] {
    testing::internal::CaptureStderr();
    for (uint64_t i = 1; i <= 20003; i++) {
      const shader_rec r = rec_graphics(i, 0x99);
      shader_seen_note(&r);
    }
    shader_seen_flush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(log, "[shader] seen list full (20000 records)\n"), 1);
    const std::string text = slurp(kSeen);
    EXPECT_EQ(count(text, "\n"), 20000);
    EXPECT_EQ(text.find(rec_line(rec_graphics(20001, 0x99))), std::string::npos);
  });
}

TEST_F(SeenList, TheWriterThreadAppendsABurstWithinASecondOrTwo) {
  own_process([] {
    const shader_rec a = rec_graphics(0xa1, 0xa2), b = rec_graphics(0xb1, 0xb2);
    shader_seen_note(&a);
    shader_seen_note(&b);
    const std::string want = rec_line(a) + "\n" + rec_line(b) + "\n";
    for (int i = 0; i < 500 && slurp(kSeen) != want; i++) usleep(10000);
    EXPECT_EQ(slurp(kSeen), want);
  });
}

TEST_F(SeenList, SwitchedOffNothingIsNotedOrRead) {
  own_process([] {
    setenv("CORVHOST_SHADER_SEEN", "0", 1);
    spit(kSeen, rec_line(rec_graphics(1, 2)) + "\n");
    const shader_rec a = rec_graphics(0xa1, 0xa2);
    shader_seen_note(&a);
    shader_seen_flush();
    uint64_t id = 7;
    EXPECT_EQ(shader_seen_read(&id), nullptr);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(slurp(kSeen), rec_line(rec_graphics(1, 2)) + "\n");
  });
}

// A child that writes the seen file without end, killed with SIGKILL
// `delay_us` after it starts writing, or with `after_first` after its first
// whole write has ended; mode "rewrite" replaces the file whole (as a
// preparation run does), mode "append" adds one record per batch.
void run_killed_writer(const char *mode, int round, useconds_t delay_us, bool after_first = false) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    close(ready[0]);
    const bool rewrite = strcmp(mode, "rewrite") == 0;
    std::string big[2];
    for (int set = 0; rewrite && set < 2; set++)
      for (uint64_t i = 1; i <= kRewriteLines; i++) big[set] += rec_line(rec_graphics(i, 0x100 + set)) + "\n";
    if (write(ready[1], "r", 1) != 1) _exit(97);
    for (uint64_t i = 1;; i++) {
      if (rewrite) {
        shader_seen_prep_done(i, big[i & 1].c_str());
        // Told to a parent that may have stopped listening: not a reason
        // to stop writing.
        if (i == 1) {
          const ssize_t told = write(ready[1], "d", 1);
          (void)told;
        }
      } else {
        const shader_rec r = rec_graphics(uint64_t(round) << 32 | i, 0x200);
        shader_seen_note(&r);
        shader_seen_flush();
      }
    }
  }
  ASSERT_GT(pid, 0);
  close(ready[1]);
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  const bool first_done = !after_first || read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  usleep(delay_us);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(started);
  ASSERT_TRUE(first_done);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST_F(SeenList, AWriterKilledAtAnyPointLeavesTheOldOrTheNewFileWhole) {
  std::string whole[2];
  for (int set = 0; set < 2; set++) {
    for (uint64_t i = 1; i <= kRewriteLines; i++) whole[set] += rec_line(rec_graphics(i, 0x100 + set)) + "\n";
  }
  std::mt19937 rng(56);
  int seen_whole = 0;
  // Every other kill comes once a first file was written whole, so that
  // some rounds find a file however slowly the writer runs; the others may
  // come before it.
  for (int round = 0; round < 30; round++) {
    run_killed_writer("rewrite", round, 5000 + rng() % 100000, round % 2 == 1);
    const std::string f = slurp(kSeen);
    if (f.empty()) continue;  // killed before its first rename
    const size_t nl = f.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(f.rfind("# shader_seen game ", 0), 0u);
    const std::string body = f.substr(nl + 1);
    EXPECT_TRUE(body == whole[0] || body == whole[1]) << "round " << round << ": " << f.size() << " bytes";
    seen_whole++;
  }
  EXPECT_GT(seen_whole, 0);
}

TEST_F(SeenList, AppendsCutByAKillNeverJoinTwoRecords) {
  std::mt19937 rng(5656);
  for (int round = 0; round < 12; round++) run_killed_writer("append", round, 1000 + rng() % 20000);
  const std::string f = slurp(kSeen);
  ASSERT_FALSE(f.empty());
  int records = 0, damaged = 0;
  for (size_t at = 0; at < f.size();) {
    const size_t nl = f.find('\n', at);
    const std::string line = f.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? f.size() : nl + 1;
    EXPECT_LE(count(line, "G vs="), 1) << "two records on one line: " << line;
    shader_rec r;
    if (shader_rec_parse(line.c_str(), &r) && line == rec_line(r))
      records++;
    else
      damaged++;
  }
  EXPECT_GT(records, 12);
  EXPECT_LE(damaged, 12) << "at most the line each kill cut";
}

}  // namespace
