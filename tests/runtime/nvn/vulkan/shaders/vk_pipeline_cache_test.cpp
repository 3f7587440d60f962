// The pipeline cache on disk, watched from outside: real runtime processes
// (vk_pipeline_cache_child) on lavapipe in a data root of the test's own,
// with a driver cache layer that makes lavapipe's cache hold and hit
// entries and says what it was handed (vk_cache_interpose.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "nvn/shader/shader_cache_file.h"
#include "nvn/vulkan/shaders/vk_pipeline_cache.h"
#include "nvn/vulkan/shaders/vk_pipeline_files.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

// The settings the device components link are not read here.
void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

using testsupport::child_result;
using testsupport::count;
using testsupport::run_child;
using testsupport::slurp;
using testsupport::spit;

constexpr char kCache[] = "/cache/vk_pipelines.bin";
constexpr char kTag[] = "/cache/vk_pipelines.bin.tag";

class PipelineCacheFiles : public testing::Test {
 protected:
  test_tmp_dir dir_{"vk_pcache."};

  child_result run(const char *mode, std::vector<std::string> env = {}) {
    env.push_back("VK_ICD_FILENAMES=" VKH_LAVAPIPE_ICD);
    env.push_back("CORVHOST_SETTINGS=" + dir_.path + "/corvhost.ini");
    env.push_back("CORVHOST_VK_VALIDATION_STOP=1");
    if (const char *t = getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + t);
    return run_child(VK_PIPELINE_CACHE_CHILD, {mode}, env, dir_.path, dir_.path, 300);
  }
  std::string cache() { return slurp(dir_.path + kCache); }

  // The first run builds two pipelines into an empty cache and saves it.
  void first_run() {
    const child_result r = run("build");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.out, "hits 0\n"), 1) << r.out;
    EXPECT_EQ(count(r.out, "driver got"), 0) << r.out;
    EXPECT_EQ(count(r.err, "[vk] pipeline cache: loaded"), 0) << r.err;
    EXPECT_EQ(count(r.err, "[vk] pipeline cache: saved"), 1) << r.err;
    saved_ = cache();
    ASSERT_FALSE(saved_.empty());
    tag_ = slurp(dir_.path + kTag);
    ASSERT_NE(tag_.find(" translator c41e07b2d95a cache 1 | llvmpipe"), std::string::npos) << tag_;
    EXPECT_NE(tag_.back(), '\n') << "the tag has no line end";
  }

  // A run that finds nothing usable: the driver gets nothing, nothing hits,
  // and the file is written again, whole.
  void run_starts_empty(const std::string &line) {
    const child_result r = run("build");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(count(r.out, "driver got"), 0) << r.out;
    EXPECT_EQ(count(r.out, "hits 0\n"), 1) << r.out;
    if (!line.empty()) EXPECT_EQ(count(r.err, line), 1) << r.err;
    EXPECT_EQ(cache(), saved_);
    EXPECT_EQ(slurp(dir_.path + kTag), tag_);
  }

  std::string saved_, tag_;
};

TEST_F(PipelineCacheFiles, ASecondRunLoadsTheCacheAndReportsHits) {
  ASSERT_NO_FATAL_FAILURE(first_run());
  const child_result r = run("build");
  ASSERT_EQ(r.code, 0) << r.err;
  const size_t data = saved_.size() - PCACHE_HEAD_SIZE;
  EXPECT_EQ(count(r.out, "driver got " + std::to_string(data) + " bytes (whole)\n"), 1) << r.out;
  EXPECT_EQ(count(r.err, "[vk] pipeline cache: loaded " + std::to_string(data) + " bytes\n"), 1) << r.err;
  EXPECT_EQ(count(r.out, "hits 2\n"), 1) << r.out;
  // Same size as loaded: not written again.
  EXPECT_EQ(count(r.err, "[vk] pipeline cache: saved"), 0) << r.err;
}

TEST_F(PipelineCacheFiles, AnUnchangedCacheIsNotWrittenAgain) {
  const child_result r = run("save-twice");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "[vk] pipeline cache: saved"), 1) << r.err;
}

// Files that must never reach the driver, and the word the log gives them.
struct damage {
  const char *name;
  const char *verdict;  // null: nothing to say (an empty file)
  std::string (*make)(const std::string &good);
};

std::string cut(const std::string &g) { return g.substr(0, g.size() - 9); }
std::string empty(const std::string &) { return ""; }
std::string flipped(const std::string &g) {
  std::string s = g;
  s[PCACHE_HEAD_SIZE + 40] ^= 0x40;
  return s;
}
std::string raw(const std::string &g) { return g.substr(PCACHE_HEAD_SIZE); }
std::string headless(const std::string &g) { return "XXXX" + g.substr(4); }
std::string foreign(const std::string &g) {
  // Another device's data with a sound head: vendor id changed.
  std::string d = raw(g);
  d[8] ^= 1;
  std::string h(PCACHE_HEAD_SIZE, '\0');
  pcache_head(d.data(), d.size(), reinterpret_cast<uint8_t *>(h.data()));
  return h + d;
}
std::string grown(const std::string &g) { return g + "x"; }

TEST_F(PipelineCacheFiles, ADamagedOrForeignFileIsIgnoredAndRewritten) {
  const damage cases[] = {
      {"cut", "cut or grown", cut},
      {"a byte appended", "cut or grown", grown},
      {"zero length", nullptr, empty},
      {"one bit changed", "checksum differs", flipped},
      {"the driver's data alone", "too short", raw},
      {"another mark", "not a cache file of ours", headless},
      {"another device", "made on another device", foreign},
  };
  ASSERT_NO_FATAL_FAILURE(first_run());
  for (const damage &d : cases) {
    SCOPED_TRACE(d.name);
    spit(dir_.path + kCache, d.make(saved_));
    run_starts_empty(d.verdict ? std::string("[vk] pipeline cache file damaged (") + d.verdict +
                                     "): starting a new one\n"
                               : std::string());
    const child_result again = run("build");
    EXPECT_EQ(count(again.out, "hits 2\n"), 1) << again.out;
  }
}

TEST_F(PipelineCacheFiles, ATagOfAnotherGpuStartsANewCache) {
  ASSERT_NO_FATAL_FAILURE(first_run());
  std::string other = tag_;
  other.replace(other.find("llvmpipe"), 8, "otherpip");
  spit(dir_.path + kTag, other);
  run_starts_empty("[vk] pipeline cache from another build / GPU / driver: starting a new one\n");
  // A tag with a line end is another tag.
  spit(dir_.path + kTag, tag_ + "\n");
  run_starts_empty("[vk] pipeline cache from another build / GPU / driver: starting a new one\n");
}

TEST_F(PipelineCacheFiles, SwitchedOffItStartsEmpty) {
  ASSERT_NO_FATAL_FAILURE(first_run());
  const child_result r = run("build", {"CORVHOST_VK_PIPELINE_CACHE=0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "[vk] pipeline cache: starting empty (CORVHOST_VK_PIPELINE_CACHE=0)\n"), 1) << r.err;
  EXPECT_EQ(count(r.out, "driver got"), 0) << r.out;
  EXPECT_EQ(count(r.out, "hits 0\n"), 1) << r.out;
}

// A writer killed at any moment leaves the old file or the new one whole.
TEST_F(PipelineCacheFiles, AWriterKilledWhileWritingLeavesAWholeFile) {
  pcache_device dev{0x1234, 0x5678, {}};
  memset(dev.uuid, 0xAB, 16);
  std::mt19937 rng(20240611);
  int whole_a = 0, whole_b = 0;
  for (int round = 0; round < 8; round++) {
    // A file of the round's own: an earlier writer's "writing" must not be
    // taken for this one's.
    const std::string outp = dir_.path + "/writer" + std::to_string(round) + ".out";
    const pid_t pid = fork();
    if (pid == 0) {
      // The writer never ends by itself: it goes with the test, whatever
      // the test does.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (chdir(dir_.path.c_str()) != 0 || !freopen(outp.c_str(), "w", stdout)) _exit(97);
      execl(VK_PIPELINE_CACHE_CHILD, VK_PIPELINE_CACHE_CHILD, "write", "16", (char *)nullptr);
      _exit(98);
    }
    ASSERT_GT(pid, 0);
    // Killed and reaped on every path out of the round, a failed check too.
    struct reaper {
      pid_t pid;
      int status = 0;
      bool reaped = false;
      bool kill_and_wait() {
        kill(pid, SIGKILL);
        reaped = waitpid(pid, &status, 0) == pid;
        return reaped;
      }
      ~reaper() {
        if (!reaped) kill_and_wait();
      }
    } writer{pid};
    // Wait for the writer to start (at most a minute), then let it write for
    // a while; one write of 16 MiB takes some milliseconds, so the kill falls
    // inside a write most of the time.
    for (int i = 0; i < 6000 && slurp(outp).find("writing") == std::string::npos; i++) usleep(10000);
    ASSERT_NE(slurp(outp).find("writing"), std::string::npos);
    usleep(20000 + rng() % 200000);
    ASSERT_TRUE(writer.kill_and_wait());
    ASSERT_TRUE(WIFSIGNALED(writer.status));

    const std::string f = cache();
    if (f.empty()) continue;  // killed before its first rename
    size_t n = 0;
    ASSERT_EQ(pcache_file_check(reinterpret_cast<const uint8_t *>(f.data()), f.size(), dev, &n), PCACHE_OK)
        << "round " << round << ": " << f.size() << " bytes";
    const char fill = f[PCACHE_HEAD_SIZE + PCACHE_HEADER_SIZE];
    EXPECT_TRUE(fill == 0x11 || fill == 0x22);
    EXPECT_EQ(f.find_first_not_of(fill, PCACHE_HEAD_SIZE + PCACHE_HEADER_SIZE), std::string::npos);
    EXPECT_EQ(n, size_t(16) << 20);
    (fill == 0x11 ? whole_a : whole_b)++;
  }
  EXPECT_GT(whole_a + whole_b, 0);
  // The writers' temporary files are gone once their process is.
  const std::string before = dir_.path + "/cache";
  int temps = 0;
  for (auto &e : std::filesystem::directory_iterator(before)) temps += e.path().extension() == ".tmp";
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  EXPECT_EQ(shader_cache_clean_temps("cache/vk_pipelines.bin"), temps);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  for (auto &e : std::filesystem::directory_iterator(before)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST(PipelineCacheSaver, SavesWhenQuietOrAfterThreeMinutes) {
  constexpr uint64_t s = 1000000000ull;
  const struct {
    uint64_t since;
    int pending;
    bool due;
  } rows[] = {
      {14 * s, 0, false}, {15 * s, 0, true},   {15 * s, 3, false},
      {179 * s, 1, false}, {180 * s, 1, true}, {400 * s, 0, true},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.since / s);
    EXPECT_EQ(pipeline_cache_save_due(1000 * s + r.since, 1000 * s, r.pending), r.due) << r.pending;
  }
}

}  // namespace
