// Clocks, process figures and the performance-core decision. The clocks are
// checked against the kernel's own accounting (getrusage, nproc); the
// processor classification runs over fake sysfs trees.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_clock.h"
#include "support/test_tmp.h"
#include "support/own_process.h"

namespace {

// Sums the user and system time of the calling thread, since the CPU clock under test counts both.
// Seconds are scaled by 1000000000 and microseconds by 1000, so 1 s plus 250000 us gives
// 1250000000 ns.
uint64_t rusage_thread_ns() {
  rusage ru;
  EXPECT_EQ(getrusage(RUSAGE_THREAD, &ru), 0);
  return ((uint64_t)ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000ull +
         ((uint64_t)ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000ull;
}

// The argument is an absolute reading of the calling thread's CPU clock, not a duration, so
// callers pass a start reading plus the amount to burn. The clock is read once per 10000
// additions, so the loop overshoots slightly but never stops short.
void burn_cpu_until(uint64_t thread_ns) {
  // Volatile forces every addition to happen; otherwise the compiler could drop the loop, whose
  // result nobody reads.
  volatile uint64_t x = 0;
  while (plat_thread_cpu_ns() < thread_ns)
    for (int i = 0; i < 10000; i++) x = x + i;
}

TEST(Clock, MonotonicNanosecondsOfTheMonotonicClock) {
  timespec a, b;
  // Two direct kernel readings bracket the call, so the result has to share both the epoch and the
  // unit of CLOCK_MONOTONIC, not merely increase.
  clock_gettime(CLOCK_MONOTONIC, &a);
  uint64_t t = plat_now_ns();
  clock_gettime(CLOCK_MONOTONIC, &b);
  EXPECT_GE(t, (uint64_t)a.tv_sec * 1000000000ull + a.tv_nsec);
  EXPECT_LE(t, (uint64_t)b.tv_sec * 1000000000ull + b.tv_nsec);
  uint64_t prev = plat_now_ns();
  for (int i = 0; i < 100000; i++) {
    uint64_t now = plat_now_ns();
    // Equal readings are allowed, since two calls can fall within one clock tick. ASSERT ends the
    // test at the first backward step instead of reporting up to 100000 failures.
    ASSERT_GE(now, prev);
    prev = now;
  }
}

TEST(Clock, SleepNeverReturnsBeforeTheDeadline) {
  // Around the switch from sleeping to spinning, and well past it.
  const int64_t waits[] = {0, 1, 50000, 100000, 199999, 200000, 200001, 300000, 1000000, 5000000, 20000000};
  for (int64_t w : waits) {
    for (int rep = 0; rep < 3; rep++) {
      // The deadline is an absolute time. With a wait of 0 it has normally passed by the time the
      // sleep is entered, which covers the boundary between waiting and returning.
      uint64_t deadline = plat_now_ns() + (uint64_t)w;
      plat_sleep_until_ns(deadline);
      timespec ts;
      // The end time comes straight from the kernel clock, so an error in plat_now_ns cannot hide
      // an early return.
      clock_gettime(CLOCK_MONOTONIC, &ts);
      ASSERT_GE((uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec, deadline) << w;
    }
  }
}

TEST(Clock, SleepToAPastDeadlineReturnsAtOnce) {
  uint64_t t0 = plat_now_ns();
  // One millisecond before t0 is already past on every iteration. Treating the value as a
  // duration, or subtracting now from it without regard to sign, would turn it into a huge wait.
  for (int i = 0; i < 1000; i++) plat_sleep_until_ns(t0 - 1000000);
  plat_sleep_until_ns(0);
  // Generous: a thousand calls that slept even once would take a second.
  EXPECT_LT(plat_now_ns() - t0, 500000000ull);
}

TEST(Clock, SleepSurvivesSignals) {
  // A signal interrupts the kernel's sleep; the wait must still reach the
  // deadline.
  struct sigaction sa {};
  // The handler does nothing but has to exist: the default action of SIGUSR1 would end the
  // process.
  sa.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done) {
      // The signal is aimed at the sleeping thread itself, because one sent to the whole process
      // could be delivered to another thread. At one every 2 ms or so, a 60 ms wait is interrupted
      // up to about thirty times.
      pthread_kill(self, SIGUSR1);
      usleep(2000);
    }
  });
  uint64_t deadline = plat_now_ns() + 60000000;
  plat_sleep_until_ns(deadline);
  // Read before the poker is stopped and joined; the time spent joining would otherwise mask a
  // sleep that ended early.
  uint64_t end = plat_now_ns();
  done = true;
  poker.join();
  EXPECT_GE(end, deadline);
}

TEST(Clock, ThreadCpuTimeAgreesWithRusage) {
  uint64_t start = plat_thread_cpu_ns();
  burn_cpu_until(start + 30000000);
  // The two rusage readings enclose the clock reading, so r1 <= t <= r2 has to hold apart from
  // rounding. The 2 ms tolerance is added to the smaller side rather than subtracted from the
  // larger, which keeps the unsigned arithmetic from wrapping.
  uint64_t r1 = rusage_thread_ns();
  uint64_t t = plat_thread_cpu_ns();
  uint64_t r2 = rusage_thread_ns();
  // getrusage reports microseconds; allow a little for its rounding.
  EXPECT_GE(t + 2000000, r1);
  EXPECT_LE(t, r2 + 2000000);
  EXPECT_GE(t - start, 30000000ull);

  // Another thread's work is not this thread's time: this one only waits.
  // The clock is read after the worker exists, because creating a thread
  // costs the creator time of its own (much of it under the sanitizers).
  std::atomic<bool> go{false};
  // A plain integer is enough: the worker writes it before it ends, and it is read only after
  // join.
  uint64_t other = 0;
  std::thread worker([&] {
    while (!go.load()) std::this_thread::yield();
    uint64_t s = plat_thread_cpu_ns();
    burn_cpu_until(s + 100000000);
    other = plat_thread_cpu_ns() - s;
  });
  uint64_t mine = plat_thread_cpu_ns();
  go.store(true);
  worker.join();
  EXPECT_GE(other, 100000000ull);
  // The worker burns at least 100 ms, so the waiting thread may use about 25 ms at the least. A
  // clock that counted the whole process would show the worker's full time here and fail.
  EXPECT_LT(plat_thread_cpu_ns() - mine, other / 4);
}

TEST(ProcessFigures, CpuCountMatchesNproc) {
  // The child inherits this process's CPU affinity, and nproc honours it, so both figures describe
  // the CPUs this process may use rather than those installed.
  FILE *p = popen("nproc", "r");
  ASSERT_NE(p, nullptr);
  int n = 0;
  ASSERT_EQ(fscanf(p, "%d", &n), 1);
  pclose(p);
  EXPECT_EQ(plat_cpu_count(), n);
  EXPECT_GT(n, 0);
}

TEST(ProcessFigures, MemoryUsedGrowsWithTouchedPrivateMemory) {
  uint64_t before = plat_mem_used_bytes();
  ASSERT_GT(before, 0u);
  const size_t size = 64u << 20;
  auto *p = static_cast<char *>(malloc(size));
  ASSERT_NE(p, nullptr);
  // Writing to the block is what makes its pages resident; memory that is only allocated may take
  // up no physical pages yet.
  memset(p, 1, size);
  uint64_t after = plat_mem_used_bytes();
  // Of the 64 MiB touched, at least 60 MiB must show up. The 4 MiB of slack allows for other
  // memory being released between the two readings.
  EXPECT_GE(after, before + size - (4u << 20));
  free(p);
}

TEST(Scheduling, RealtimeRaisesOnlyTheCallingThreadWithinTheNormalClass) {
  EXPECT_EQ(plat_thread_realtime_check(), -1);
  // On Linux the nice value belongs to each thread, and getpriority accepts a thread id, so this
  // reads the calling thread alone.
  int main_nice = getpriority(PRIO_PROCESS, (id_t)gettid());
  // Neither start value is a possible result: nice values run from -20 to 19 and no policy is -1.
  // A value left unwritten therefore fails the checks.
  int policy = -1, nice_after = 99;
  std::thread t([&] {
    plat_thread_realtime(15);
    nice_after = getpriority(PRIO_PROCESS, (id_t)gettid());
    sched_param sp;
    pthread_getschedparam(pthread_self(), &policy, &sp);
  });
  t.join();
  EXPECT_EQ(policy, SCHED_OTHER);  // never a real-time class
  // Lowering the nice value needs privilege. Without it the thread keeps the value it inherited
  // from its creator, which is main_nice.
  if (geteuid() == 0) EXPECT_EQ(nice_after, -10);
  else EXPECT_EQ(nice_after, main_nice);
  EXPECT_EQ(getpriority(PRIO_PROCESS, (id_t)gettid()), main_nice);
  plat_thread_guest(44);  // no effect, no failure
}

// Each kind logs once per process: the case runs in a process of its own.
TEST(Scheduling, EachThreadKindLogsOnce) {
  testsupport::in_own_process([] {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    testing::internal::CaptureStderr();
    // Each thread is joined before the next starts, so the calls run one after another. Kind 1 is
    // requested twice here and once more below, yet may log only one line.
    for (int kind : {1, 1, 0, 2}) std::thread([kind] { plat_thread_perf_core(kind); }).join();
    std::thread([] { plat_thread_perf_core(1); }).join();
    std::string log = testing::internal::GetCapturedStderr();
    auto count = [&](const char *s) {
      size_t n = 0;
      for (size_t at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) n++;
      return n;
    };
    EXPECT_EQ(count("[pcore] "), 4u) << log;  // the decision, then one line per kind
    EXPECT_EQ(count("[pcore] render thread: power throttling unchanged (none on Linux)"), 1u) << log;
    EXPECT_EQ(count("[pcore] game thread: "), 1u) << log;
    EXPECT_EQ(count("[pcore] vsync thread: "), 1u) << log;
    // This thread was not a scheduled kind and keeps its affinity.
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
  });
}

// --- The performance-core decision over fake sysfs trees -------------------

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = test_tmp_template("vell_sysfs_");
    // mkdtemp replaces the end of the template in place, so tmpl holds the real directory name
    // only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Empties the tree but keeps the same root path. Without it, files of an earlier case, such as a
  // cpu_capacity entry, would take part in the next classification.
  void reset() {
    TearDown();
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
  }
  void put(const std::string &rel, const std::string &text) {
    std::string path = root_ + "/" + rel;
    std::string cmd = "mkdir -p \"$(dirname '" + path + "')\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The temporary stream is closed at the end of this statement, so the text is fully written
    // before anything reads the tree.
    std::ofstream(path) << text;
  }
  std::string root_;
};

// Both ends of a range are included: {{0, 3}, {8, 9}} sets six CPUs, and an empty list gives an
// empty set.
cpu_set_t cpus(std::initializer_list<std::pair<int, int>> ranges) {
  cpu_set_t s;
  CPU_ZERO(&s);
  for (auto [a, b] : ranges)
    for (int c = a; c <= b; c++) CPU_SET(c, &s);
  return s;
}

// Each case names a tree, a setting and an affinity mask, and lists the complete plan and log line
// expected from them. The trees are shared between cases and written to disk afresh for each one.
TEST_F(FakeSysfs, Classification) {
  const std::string online = "sys/devices/system/cpu/online";
  auto capacity = [](int cpu) { return "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity"; };
  std::map<int, std::string> arm_caps;
  // CPUs 0 to 3 get the lower capacity, so the expected performance set is 4 to 7. This also shows
  // that the higher number wins, not the lower CPU index.
  for (int c = 0; c < 8; c++) arm_caps[c] = c < 4 ? "446\n" : "1024\n";
  // On the intel tree, some leaves performance CPUs 0 to 3 and efficiency CPUs 8 and 9, hence the
  // expected count of 4; only_e leaves no performance CPU at all.
  cpu_set_t all16 = cpus({{0, 15}}), some = cpus({{0, 3}, {8, 9}}), only_e = cpus({{8, 15}});

  struct tree {
    std::map<std::string, std::string> files;
  };
  tree intel{{{online, "0-15\n"}, {"sys/devices/cpu_core/cpus", "0-7\n"}, {"sys/devices/cpu_atom/cpus", "8-15\n"}}};
  tree arm{{{online, "0-7\n"}}};
  for (auto &[c, v] : arm_caps) arm.files[capacity(c)] = v;
  tree flat_caps{{{online, "0-3\n"}}};
  for (int c = 0; c < 4; c++) flat_caps.files[capacity(c)] = "1024\n";
  // A range and a single CPU together: 0 to 5 is six, plus CPU 8 makes the seven processors in the
  // expected line.
  tree plain{{{online, "0-5,8\n"}}};
  tree core_only{{{online, "0-3\n"}, {"sys/devices/cpu_core/cpus", "0-3\n"}}};
  // The bad entry follows a valid range, so the list must be rejected as a whole with error 22
  // (EINVAL) instead of being used up to that point. The tree without files gives error 2
  // (ENOENT).
  tree broken{{{online, "0-3,x\n"}}};
  tree none{};

  struct {
    const char *name;
    const tree *t;
    // Null and "1" leave the decision on, while "0" and "off" switch it off.
    const char *env;
    // Null means the affinity is unknown; the plan then matches the one for an unrestricted
    // process.
    const cpu_set_t *aff;
    bool off;
    int n;
    cpu_set_t ids;
    const char *how;
    const char *line;
  } cases[] = {
      {"intel hybrid", &intel, nullptr, &all16, false, 8, cpus({{0, 7}}), " (performance-core CPU sets)",
       "[pcore] hybrid CPU: 8 performance + 8 efficiency logical processors; game/render/vsync threads prefer "
       "the 8 performance ones, no power throttling to turn off\n"},
      {"intel hybrid, affinity unknown", &intel, nullptr, nullptr, false, 8, cpus({{0, 7}}),
       " (performance-core CPU sets)",
       "[pcore] hybrid CPU: 8 performance + 8 efficiency logical processors; game/render/vsync threads prefer "
       "the 8 performance ones, no power throttling to turn off\n"},
      {"intel hybrid, affinity-limited", &intel, "1", &some, false, 4, cpus({{0, 3}}),
       " (performance-core CPU sets)",
       "[pcore] hybrid CPU: 8 performance + 8 efficiency logical processors (affinity-limited); game/render/vsync "
       "threads prefer the 4 performance ones, no power throttling to turn off\n"},
      {"intel hybrid, only efficiency cores allowed", &intel, "", &only_e, false, 0, cpus({}),
       " (affinity decides: no CPU sets)",
       "[pcore] hybrid CPU: 8 performance + 8 efficiency logical processors; the process affinity allows 0 + 8: "
       "no CPU sets (the affinity decides), no power throttling to turn off\n"},
      {"arm capacities", &arm, nullptr, &all16, false, 4, cpus({{4, 7}}), " (performance-core CPU sets)",
       "[pcore] hybrid CPU: 4 performance + 4 efficiency logical processors; game/render/vsync threads prefer "
       "the 4 performance ones, no power throttling to turn off\n"},
      {"equal capacities", &flat_caps, nullptr, &all16, false, 0, cpus({}), " (not hybrid: no CPU sets)",
       "[pcore] CPU not hybrid (4 logical processors, one efficiency class): no power throttling to turn off, "
       "no CPU sets\n"},
      {"no description", &plain, nullptr, &all16, false, 0, cpus({}), " (not hybrid: no CPU sets)",
       "[pcore] CPU not hybrid (7 logical processors, one efficiency class): no power throttling to turn off, "
       "no CPU sets\n"},
      {"performance list only", &core_only, nullptr, &all16, false, 0, cpus({}), " (not hybrid: no CPU sets)",
       "[pcore] CPU not hybrid (4 logical processors, one efficiency class): no power throttling to turn off, "
       "no CPU sets\n"},
      {"unreadable", &none, nullptr, &all16, false, 0, cpus({}), " (CPU sets unavailable)",
       "[pcore] CPU set information unavailable (error 2): default scheduling, no power throttling to turn "
       "off\n"},
      {"malformed", &broken, nullptr, &all16, false, 0, cpus({}), " (CPU sets unavailable)",
       "[pcore] CPU set information unavailable (error 22): default scheduling, no power throttling to turn "
       "off\n"},
      {"switched off", &intel, "0", &all16, true, 0, cpus({}), "",
       "[pcore] off (CORVHOST_PCORE=0): default scheduling, thread power throttling unchanged\n"},
      {"switched off, text", &intel, "off", &all16, true, 0, cpus({}), "",
       "[pcore] off (CORVHOST_PCORE=0): default scheduling, thread power throttling unchanged\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    for (auto &[rel, text] : c.t->files) put(rel, text);
    // Left uninitialised, so the call has to fill in every field checked below, also when the
    // feature is off or the tree cannot be read.
    plat_pcore_plan plan;
    char line[512];
    plat_pcore_plan_make(root_.c_str(), c.env, c.aff, &plan, line, sizeof line);
    EXPECT_STREQ(line, c.line);
    EXPECT_EQ(plan.off, c.off);
    EXPECT_EQ(plan.n, c.n);
    // Compares the whole mask, so stray bits outside the expected CPUs fail even when the count is
    // right.
    EXPECT_TRUE(CPU_EQUAL(&plan.ids, &c.ids));
    EXPECT_STREQ(plan.how, c.how);
  }
}

}  // namespace
