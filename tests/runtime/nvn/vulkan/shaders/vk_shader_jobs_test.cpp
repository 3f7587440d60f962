// The translator thread and the build workers: how many workers a process
// gets for its CPUs (real child processes under taskset), the inline mode,
// the order of the queues and their counters, the builds in flight with
// their log lines, and translations from many threads at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nvn/vulkan/shaders/vk_pipe_build.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "platform/plat_clock.h"
#include "support/child_run.h"
#include "support/maxwell_fixture.h"
#include "support/test_tmp.h"
#include "support/own_process.h"

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

using namespace std::chrono_literals;
using testsupport::child_result;
using testsupport::count;
using testsupport::run_child;

child_result child(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
  test_tmp_dir dir("vk_jobs.");
  if (const char *t = getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + t);
  return run_child(args[0], std::vector<std::string>(args.begin() + 1, args.end()), env, dir.path, dir.path);
}

TEST(ShaderJobs, WorkersByLogicalCpus) {
  const struct {
    int cpus, workers;
  } rows[] = {{1, 4}, {2, 4}, {8, 4}, {12, 8}, {20, 16}, {24, 16}, {256, 16}};
  for (const auto &r : rows) EXPECT_EQ(shader_worker_count(r.cpus), r.workers) << r.cpus;
}

TEST(ShaderJobs, TheWorkerCountFollowsTheProcessesCpuAffinity) {
  const struct {
    const char *cpus;
    int n, workers;
  } rows[] = {{"0-1", 2, 4}, {"0-11", 12, 8}};
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  for (const auto &r : rows) {
    SCOPED_TRACE(r.cpus);
    if (online < r.n) {
      ADD_FAILURE() << "this machine has " << online << " CPUs";
      continue;
    }
    const child_result c = child({"/usr/bin/taskset", "-c", r.cpus, VK_SHADER_JOBS_CHILD, "count"});
    ASSERT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(count(c.err, "[vk] " + std::to_string(r.workers) + " shader / pipeline build threads (" +
                               std::to_string(r.n) + " logical CPUs for this process)\n"),
              1)
        << c.err;
    // The workers and nothing else: no translator thread was asked for.
    EXPECT_EQ(c.out, "workers " + std::to_string(r.workers) + " threads " + std::to_string(r.workers) + "\n");
  }
}

TEST(ShaderJobs, TheInlineModeStartsNoThreadAndRunsEveryJobAtOnce) {
  const child_result c = child({VK_SHADER_JOBS_CHILD, "inline"}, {"CORVHOST_SYNC_SHADERS=1"});
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, "inline 1\nworkers 0 threads 0\n");
  EXPECT_EQ(count(c.err, "build threads"), 0) << c.err;
  // Without the switch the same calls go to the threads.
  const child_result q = child({VK_SHADER_JOBS_CHILD, "inline"});
  ASSERT_EQ(q.code, 0) << q.err;
  EXPECT_NE(q.out.find("inline 0\n"), std::string::npos) << q.out;
}

TEST(ShaderJobs, TheTranslatorRunsItsJobsInQueueOrderAndTheCountersFollow) {
  static std::mutex mu;
  static std::vector<int> order;
  static int index[200];
  {
    std::lock_guard<std::mutex> l(mu);
    order.clear();
  }
  const int done = jobs_done.load();
  for (int i = 0; i < 200; i++) {
    index[i] = i;
    run_translate(
        [](void *arg) {
          std::lock_guard<std::mutex> l(mu);
          order.push_back(*static_cast<int *>(arg));
        },
        &index[i]);
  }
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (jobs_pending.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(jobs_pending.load(), 0);
  EXPECT_EQ(jobs_done.load(), done + 200);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(order[i], i);
}

// The slow-build line is logged 40 times in a process: the case runs in a
// process of its own.
TEST(ShaderJobs, BuildsInFlightAndTheirLogLines) {
  testsupport::in_own_process([] {
    std::vector<int> slots;
    for (int i = 0; i < 64; i++) slots.push_back(build_slot_claim("pipeline vs/fs", 1, 2, plat_now_ns()));
    for (int i = 0; i < 64; i++) EXPECT_EQ(slots[i], i);
    EXPECT_EQ(build_slot_claim("pipeline cs", 3, 0, plat_now_ns()), -1) << "no slot: built without one";
    for (int s : slots) build_slot_free(s);
    const int old = build_slot_claim("modules vs/fs", 0xa1, 0xb2, plat_now_ns() - 11000000000ull);
    const int young = build_slot_claim("pipeline vs/fs", 0xc3, 0xd4, plat_now_ns());
    testing::internal::CaptureStderr();
    shader_log_stale_builds();
    shader_log_stale_builds();
    build_note_done("pipeline vs/fs", 0xe5, 0xf6, 1500000000ull);
    build_note_done("pipeline vs/fs", 0xe5, 0xf6, 999999999ull);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[shader] still building after 11 s: modules vs/fs a1 b2\n"
              "[shader] slow build: pipeline vs/fs e5 f6 took 1500 ms\n");
    build_slot_free(old);
    build_slot_free(young);
    // The slow-build line is logged 40 times in a process (one is above).
    testing::internal::CaptureStderr();
    for (int i = 0; i < 45; i++) build_note_done("pipeline cs", 1, 0, 2000000000ull);
    EXPECT_EQ(count(testing::internal::GetCapturedStderr(), "slow build"), 39);
  });
}

// Translations from the translator thread, the render thread (compute) and
// preparation at once: each sets the translator's globals under the lock,
// so none sees another's constants (and ThreadSanitizer sees no race).
TEST(ShaderJobs, ManyThreadsTranslateAtOnce) {
  maxwell_fixture vs, fs, cs;
  std::string err;
  ASSERT_TRUE(maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/vs_position_fixups.mxw", vs, err)) << err;
  ASSERT_TRUE(maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/fs_colour.mxw", fs, err)) << err;
  ASSERT_TRUE(maxwell_fixture_load(std::string(VELL_SHADER_FIXTURES) + "/cs_guards.mxw", cs, err)) << err;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; i++) {
        if (t % 2) {
          compute_rec *r = compute_rec_new();
          if (translate_compute(r, cs.code.data(), cs.limit, 1)) ok++;
          compute_rec_destroy(r);
          continue;
        }
        program_rec *p = program_rec_new();
        p->vs_code = reinterpret_cast<uint64_t>(vs.code.data());
        p->vs_limit = vs.limit;
        p->fs_code = reinterpret_cast<uint64_t>(fs.code.data());
        p->fs_limit = fs.limit;
        p->vkey = vs.key;
        p->fkey = fs.key;
        if (translate_program_now(p)) ok++;
        program_rec_destroy(p);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(ok.load(), 36);
}

}  // namespace
