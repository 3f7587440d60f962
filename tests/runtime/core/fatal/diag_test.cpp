// Diagnostics in real child processes (each reads its CORVHOST_ switches
// once per process): the profiler's window and its sorted file, one-shot
// entry backtraces, the memory watch naming the guest function that writes,
// and the frame steps. The game-state defaults run in the parent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crash_child.h"
#include "fx_main.h"
#include "runtime/core/loader/loader_fixture.h"
#include "core/fatal/rt_crash.h"
#include "core/fatal/rt_diag.h"
#include "core/frames/rt_display.h"
#include "core/frames/rt_vsync.h"
#include "support/test_tmp.h"

// What the diagnostics read, written here as the display service and the
// present path write it (the vsync ticks, the presents), and the scripted
// input's anchors, hooked as the input layer hooks them.
static std::vector<std::string> g_anchor_paths;
static const bool g_anchor_hook_set = [] {
  g_romfs_anchor_hook = [](const char *path) { g_anchor_paths.push_back(path); };
  return true;
}();

namespace {

uint64_t store_addr() { return FX_MAIN_fx_main_far + 0x100; }

std::string hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%llx", (unsigned long long)v);
  return b;
}

std::string tmp_dir() {
  static test_tmp_dir dir("diag_test.");
  return dir.path;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- child scenarios ----

// Addresses 0x7100000000 + 4k for k < n, each hit k % 97 + 1 times by every
// one of four threads at once.
void hit_many(int n) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([n] {
      for (int k = 0; k < n; k++)
        for (int c = 0; c <= k % 97; c++) fnprof_hit(0x7100000000ull + 4ull * (uint64_t)k, 0, 0);
    });
  for (auto &t : ts) t.join();
}

int scenario_fnprof() {
  // The window state before any frame, then after each of frames 0..6.
  fprintf(stderr, "g_fnprof start %d\n", g_fnprof);
  if (getenv("DIAG_HITS")) hit_many(atoi(getenv("DIAG_HITS")));
  for (uint64_t f = 0; f <= 6; f++) {
    fnprof_frame(f);
    fprintf(stderr, "g_fnprof after %llu %d\n", (unsigned long long)f, g_fnprof);
  }
  return 0;
}

int scenario_fnprof_bt() {
  std::string why;
  if (!g_lo && !plat_reserve_guest(GUEST_LO, GUEST_HI)) return 90;
  // An object at 0x7092000000 whose first word points to a table whose
  // word +0x100 is 0x1234; the object's second word is 0x99.
  auto *obj = reinterpret_cast<uint64_t *>(0x7092000000ull);
  obj[0] = 0x7092000400ull;
  obj[1] = 0x99;
  reinterpret_cast<uint64_t *>(0x7092000500ull)[0] = 0x1234;
  fnprof_hit(0x7000000030ull, 0x7000000044ull, 0x7092000000ull);
  fnprof_hit(0x7000000030ull, 0x7000000048ull, 0x7092000000ull);  // reported once only
  fnprof_hit(0x7000000040ull, 0x70000000a0ull, 0x5);              // x0 is no guest address
  fnprof_hit(0x7000000050ull, 0, 0);                               // not listed
  fprintf(stderr, "counts %" PRIu64 " %" PRIu64 "\n", fnprof_count(0x7000000030ull), fnprof_count(0x7000000040ull));
  return 0;
}

bool g_faulted = false;
bool note_fault(uint64_t, uint64_t) {
  g_faulted = true;
  return false;  // the watch itself decides
}

void store(uint64_t addr, uint32_t value) {
  guest_context ctx{};
  ctx.x[0] = addr;
  ctx.x[1] = value;
  guest_call(&ctx, store_addr());
}

// Whether the watch block is inaccessible now, as the kernel's map says.
bool block_closed() {
  FILE *f = fopen("/proc/self/maps", "r");
  if (!f) return false;
  char line[512];
  bool closed = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long long lo, hi;
    char perms[8];
    if (sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) == 3 && lo <= 0x7092000000ull && 0x7092000000ull < hi)
      closed = perms[0] == '-' && perms[1] == '-';
  }
  fclose(f);
  return closed;
}

// Waits until the watch thread has closed the block (again). Only a fault
// opens it, so it stays closed until this thread's next access.
bool wait_closed() {
  for (int i = 0; i < 20000 && !block_closed(); i++) usleep(500);
  return block_closed();
}

// A store into the closed block.
bool watched_store(uint64_t addr, uint32_t value) {
  if (!wait_closed()) return false;
  g_faulted = false;
  store(addr, value);
  return g_faulted;
}

// Stores until 20 in a row did not fault (the watch thread has ended).
bool wait_released() {
  int quiet = 0;
  for (int i = 0; i < 10000 && quiet < 20; i++) {
    g_faulted = false;
    store(0x7092000200ull, 1);
    quiet = g_faulted ? 0 : quiet + 1;
    usleep(1000);
  }
  usleep(50000);
  return quiet >= 20;
}

int scenario_watch() {
  std::string why;
  if (!fixture_boot(&why)) return 90;
  crash_handler_install();
  rt_fault_watch_hook(note_fault);
  g_fault_lr = FX_MAIN_fx_main_use + 8;
  watch_arm();
  watch_arm();  // later calls change nothing
  auto *w = reinterpret_cast<volatile uint32_t *>(0x7092000010ull);
  bool faulted = watched_store(0x7092000010ull, 7);  // +0 in frame 0
  faulted &= watched_store(0x7092000010ull, 8);      // same frame and pc: no new hit line
  faulted &= watched_store(0x7092000014ull, 9);      // +4: a new writer key
  g_present_count = 1;
  faulted &= watched_store(0x7092000010ull, 10);  // a new frame
  faulted &= watched_store(0x7092000100ull, 11);  // inside the block, outside the range: silent
  if (!faulted) return 92;
  bool landed = w[0] == 10 && w[1] == 9 && reinterpret_cast<volatile uint32_t *>(0x7092000100ull)[0] == 11;
  fprintf(stderr, "landed %d\n", landed ? 1 : 0);
  __atomic_store_n(&g_watch_stop, 1, __ATOMIC_RELEASE);
  if (!wait_released()) return 93;
  if (getenv("DIAG_THEN_CRASH")) store(0, 1);  // outside the block: a crash as ever
  return 0;
}

int scenario_steps() {
  // "2,+3,1": call with interval 2, three vsyncs, call with interval 1.
  std::string script = getenv("DIAG_STEPS");
  std::string out = "steps";
  std::stringstream in(script);
  std::string tok;
  while (std::getline(in, tok, ',')) {
    if (tok[0] == '+') {
      g_vsync_count += std::stoull(tok.substr(1));
    } else {
      int reps = 1;
      size_t star = tok.find('*');
      if (star != std::string::npos) reps = std::stoi(tok.substr(star + 1));
      for (int r = 0; r < reps; r++) {
        uint32_t s = rt_frame_steps((uint32_t)std::stoul(tok));
        if (reps == 1) out += " " + std::to_string(s);
      }
    }
  }
  fprintf(stderr, "%s late %llu\n", out.c_str(), (unsigned long long)g_frame_steps_late);
  return 0;
}

int run_scenario(const std::string &s) {
  if (s == "fnprof") return scenario_fnprof();
  if (s == "fnprof_bt") return scenario_fnprof_bt();
  if (s == "watch") return scenario_watch();
  if (s == "steps") return scenario_steps();
  return 91;
}

// ---- parent tests ----

std::vector<std::pair<uint64_t, uint64_t>> parse_profile(const std::string &text, bool *ok) {
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  std::istringstream in(text);
  std::string line;
  *ok = true;
  while (std::getline(in, line)) {
    unsigned long long a, c;
    char extra;
    if (sscanf(line.c_str(), "%llx %llu%c", &a, &c, &extra) != 2) *ok = false;
    rows.emplace_back(a, c);
  }
  return rows;
}

TEST(Diag, ProfilerWritesEveryFunctionSortedByCount) {
  const int n = 3000;  // enough addresses that many share a starting slot
  const std::string out = tmp_dir() + "/fnprof.txt";
  run_result r = run_child("fnprof", {"CORVHOST_FNPROF=2:4", "CORVHOST_FNPROF_OUT=" + out, "DIAG_HITS=" + std::to_string(n)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char *line : {"g_fnprof start 0\n", "g_fnprof after 1 0\n", "g_fnprof after 2 1\n",
                           "g_fnprof after 3 1\n", "g_fnprof after 4 0\n", "g_fnprof after 6 0\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  EXPECT_EQ(count_of(r.err, "[fnprof] on at frame 2\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "[fnprof] " + std::to_string(n) + " functions, written " + out + " (frames 2-4)\n"), 1)
      << r.err;

  bool ok;
  auto rows = parse_profile(read_file(out), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(rows.size(), (size_t)n);
  std::map<uint64_t, uint64_t> got;
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) EXPECT_GE(rows[i - 1].second, rows[i].second) << "line " << i;
    got[rows[i].first] = rows[i].second;
  }
  for (int k = 0; k < n; k++) EXPECT_EQ(got[0x7100000000ull + 4ull * (uint64_t)k], 4u * (uint64_t)(k % 97 + 1)) << k;
}

TEST(Diag, ProfilerWindowSwitches) {
  const struct {
    const char *value;
    const char *start;          // g_fnprof before any frame
    bool writes;                // a profile file is written
    const char *first_line;     // of the file, "" when empty
  } cases[] = {
      {"0:600", "g_fnprof start 1\n", false, ""},  // open from start-up, still open at frame 6
      {"0:0", "g_fnprof start 1\n", true, ""},     // nothing counted: an empty file
      {"100", "g_fnprof start 0\n", false, ""},    // one number: off
      {"x:3", "g_fnprof start 0\n", false, ""},
  };
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    const std::string out = tmp_dir() + "/window" + std::to_string(i++) + ".txt";
    run_result r = run_child("fnprof", {std::string("CORVHOST_FNPROF=") + c.value, "CORVHOST_FNPROF_OUT=" + out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(c.start), std::string::npos) << r.err;
    struct stat st;
    EXPECT_EQ(stat(out.c_str(), &st) == 0, c.writes) << r.err;
    if (c.writes) {
      EXPECT_EQ(st.st_size, 0);
      EXPECT_NE(r.err.find("[fnprof] 0 functions, written " + out + " (frames 0-0)\n"), std::string::npos) << r.err;
    }
    if (std::string(c.value) == "0:600") EXPECT_NE(r.err.find("g_fnprof after 6 1\n"), std::string::npos);
  }
}

TEST(Diag, ProfilerFileThatCannotBeWrittenIsReported) {
  const std::string file = tmp_dir() + "/plain";
  std::ofstream(file) << "x";
  const std::string out = file + "/fnprof.txt";  // parent is a regular file
  run_result r = run_child("fnprof", {"CORVHOST_FNPROF=0:1", "CORVHOST_FNPROF_OUT=" + out, "DIAG_HITS=5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[fnprof] cannot write " + out + ": Not a directory\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("functions, written"), std::string::npos);
}

TEST(Diag, ProfilerReportsListedFunctionsOnceWithABacktrace) {
  run_result r = run_child("fnprof_bt", {"CORVHOST_FNPROF_BT=7000000030, 7000000040,zz"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "[fnprof-bt] 7000000030 entered from guest lr 7000000044 x0 7092000000 (vtable "
                            "7092000400, +0x100 1234, [x0+8] 99):\n"),
            1)
      << r.err;
  EXPECT_EQ(count_of(r.err, "[fnprof-bt] 7000000030 "), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "[fnprof-bt] 7000000040 entered from guest lr 70000000a0 x0 5 (vtable 0, +0x100 0, [x0+8] 0):\n"), 1)
      << r.err;
  EXPECT_EQ(r.err.find("[fnprof-bt] 7000000050"), std::string::npos);
  // Each report is followed by the host backtrace, which names this program.
  size_t at = r.err.find("[fnprof-bt] 7000000030 ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(r.err.find("\n  #0  ", at), std::string::npos);
  EXPECT_NE(r.err.find(" corvzazere+", at), std::string::npos);
  EXPECT_NE(r.err.find("counts 2 1\n"), std::string::npos);
}

TEST(Diag, WatchNamesTheGuestFunctionThatWrites) {
  run_result r = run_child("watch", {"CORVHOST_WATCH_ADDR=7092000010,7092000020"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string f = "f_" + hex(store_addr());
  EXPECT_EQ(count_of(r.err, "[watch] page 7092000000 protect -> 0\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] frame 0 +0 pc " + f + " lr fx_main_use+8\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] frame 0 +0x4 pc " + f + " lr fx_main_use+8\n"), 0) << "same frame and pc";
  EXPECT_EQ(count_of(r.err, "[watch] frame 1 +0 pc " + f + " lr fx_main_use+8\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] frame "), 2) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] +0 by " + f + "\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] +0x4 by " + f + "\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, " by "), 2) << r.err;
  EXPECT_NE(r.err.find("landed 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] page 7092000000 released\n"), 1) << r.err;
}

TEST(Diag, WatchWithoutHighEndLogsNoHitsAndOtherFaultsStillCrash) {
  run_result r = run_child("watch", {"CORVHOST_WATCH_ADDR=7092000010", "DIAG_THEN_CRASH=1"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] page 7092000000 protect -> 0\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] frame "), 0) << r.err;
  EXPECT_EQ(count_of(r.err, " by "), 0) << r.err;
  EXPECT_NE(r.err.find("landed 1\n"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, "[watch] page 7092000000 released\n"), 1) << r.err;
  EXPECT_EQ(count_of(r.err, "\n*** exception c0000005 accessing 0\n"), 1) << r.err;
}

TEST(Diag, FrameSteps) {
  const struct {
    std::vector<std::string> env;
    const char *script;
    const char *want;
  } cases[] = {
      // Two intervals after three vsyncs take three steps and count late.
      {{"CORVHOST_FRAMEPACE=1"}, "2,+3,2,+1,1,+0,1,+10,1", "steps 2 3 1 1 4 late 3"},
      {{"CORVHOST_FRAMEPACE=1", "CORVHOST_FRAME_STEPS_MAX=2"}, "1,+3,2", "steps 1 2 late 1"},
      {{"CORVHOST_FRAMEPACE=1", "CORVHOST_FRAME_STEPS_MAX=0"}, "1,+3,2", "steps 1 1 late 0"},
      {{"CORVHOST_FRAMEPACE=1", "CORVHOST_FRAME_STEPS_MAX=", "CORVHOST_FORCE_STEPS=0"}, "1,+9,1", "steps 1 4 late 1"},
      // Without pacing the game's interval stands.
      {{}, "2,+3,1,+5,0", "steps 2 1 0 late 0"},
      {{"CORVHOST_FRAMEPACE=0"}, "2,+3,1", "steps 2 1 late 0"},
      // Forced steps win over everything.
      {{"CORVHOST_FORCE_STEPS=3", "CORVHOST_FRAMEPACE=1", "CORVHOST_FRAME_STEPS_MAX=2"}, "1,+7,2,1",
       "steps 3 3 3 late 0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    std::vector<std::string> env = c.env;
    env.push_back(std::string("DIAG_STEPS=") + c.script);
    run_result r = run_child("steps", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(std::string(c.want) + "\n"), std::string::npos) << r.err;
  }
}

TEST(Diag, FrameStepLogEvery120thCall) {
  run_result r = run_child("steps", {"CORVHOST_LOG_FRAMEPACE=1", "DIAG_STEPS=+5,1*241"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "[framepace] call "), 3) << r.err;
  for (const char *line : {"[framepace] call 1 interval 1 vsync 5\n", "[framepace] call 121 interval 1 vsync 5\n",
                           "[framepace] call 241 interval 1 vsync 5\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
}

TEST(Diag, GameStateDefaultsAndRomfsAnchors) {
  EXPECT_EQ(game_in_play(), 0);
  EXPECT_STREQ(game_level_name(), "-");
  EXPECT_EQ(world_on_screen(), 0);
  EXPECT_EQ(game_camera_zone(), 0u);
  uint64_t id = 77;
  EXPECT_EQ(game_camera_zone_id(&id), 0);
  EXPECT_EQ(id, 77u);
  g_anchor_paths.clear();
  romfs_file_read_hook("Stage/Field01.szs");
  romfs_file_read_hook("Sound/Bgm.bars");
  EXPECT_EQ(g_anchor_paths, (std::vector<std::string>{"Stage/Field01.szs", "Sound/Bgm.bars"}));
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *s = getenv("VELL_CRASH_SCENARIO")) return run_scenario(s);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
