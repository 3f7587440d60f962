// Start-up shader preparation, timed on lavapipe (no validation layer).
//
// First frames: vellrun as a child process under a private Xvfb, from its
// start to the end of the run that the capture of the first present ends,
// playing the test game's scene. The reference is a first run with an empty
// cache, whose first frame translates and builds inline (so that it holds
// the triangle); ours are a run whose preparation at device start builds the
// seen list's variant (no pipeline cache), and the same with the pipeline
// cache that a preparation run saved.
//
// Throughput: 48 distinct programs (the scene's with one immediate changed)
// and their pipelines prepared on the runtime's headless device, in a child
// process of this program each time: with every job run where it is queued
// (one thread, CORVHOST_SYNC_SHADERS) as the reference, and on all build
// workers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gamelib/testgame_programs.h"
#include "nvn/shader/shader_hash.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_prepare.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "support/bench_ratio.h"
#include "support/child_run.h"
#include "support/test_tmp.h"
#include "support/xvfb.h"

void bind_settings_load(const char *, const char *) {}
void bind_settings_save(FILE *) {}

namespace {

constexpr int kPrograms = 48;
std::string g_root, g_self;

bool ready(void) {
  static const bool ok = [] {
    std::string err;
    if (!xvfb_start(err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return false;
    }
    g_root = test_tmp_make("prep-bench-");
    return !g_root.empty() && symlink(VELL_TESTGAME_GAME_DIR, (g_root + "/extracted").c_str()) == 0;
  }();
  return ok;
}

std::vector<std::string> run_env(const std::vector<std::string> &more) {
  std::vector<std::string> env = {"CORVHOST_DATA_ROOT=" + g_root, "CORVHOST_NO_LAUNCHER=1",
                                  "DISPLAY=" + xvfb_display(), "CORVHOST_WINDOW=640x360",
                                  "CORVHOST_WINDOW_SHOT=1", "CORVHOST_SHOT_PATH=" + g_root + "/shot.png",
                                  "CORVHOST_EXIT_AFTER_SHOT=1"};
#ifdef VKH_LAVAPIPE_ICD
  env.push_back("VK_ICD_FILENAMES=" VKH_LAVAPIPE_ICD);
#endif
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

bool play(const std::vector<std::string> &more) {
  return testsupport::run_child(VELLRUN, {"--play"}, run_env(more), g_root, g_root, 120).code == 0;
}

// The cache folder kept aside after a run that noted the scene and one that
// prepared it (its batch end saved the pipeline cache).
bool saved_caches(void) {
  static const bool ok = [] {
    const std::string c = "'" + g_root + "/cache'";
    return system(("rm -rf " + c).c_str()) == 0 && play({"CORVHOST_SYNC_SHADERS=1"}) &&
           system(("cp -r " + c + " '" + g_root + "/seen-only'").c_str()) == 0 && play({"CORVHOST_SHADER_PREP=1"}) &&
           system(("cp -r " + c + " '" + g_root + "/warm'").c_str()) == 0 &&
           system(("rm -f '" + g_root + "/seen-only/vk_pipelines.bin'*").c_str()) == 0;
  }();
  return ok;
}

void first_frame(benchmark::State &state, const char *cache, std::vector<std::string> more) {
  if (!ready() || !saved_caches()) {
    state.SkipWithError("no Xvfb, no data root or no setup runs");
    return;
  }
  const std::string c = "'" + g_root + "/cache'";
  for (auto _ : state) {
    state.PauseTiming();
    std::string setup = "rm -rf " + c;
    if (*cache) setup += " && cp -r '" + g_root + "/" + cache + "' " + c;
    if (system(setup.c_str()) != 0) {
      state.SkipWithError("cannot set the cache up");
      return;
    }
    state.ResumeTiming();
    if (!play(more)) {
      state.SkipWithError("vellrun failed");
      return;
    }
  }
}

void BM_first_frame_empty_cache(benchmark::State &s) { first_frame(s, "", {"CORVHOST_SYNC_SHADERS=1"}); }
void BM_first_frame_seen_list_prepared(benchmark::State &s) {
  first_frame(s, "seen-only", {"CORVHOST_SHADER_PREP=1"});
}
void BM_first_frame_pipeline_cache_warm(benchmark::State &s) { first_frame(s, "warm", {"CORVHOST_SHADER_PREP=1"}); }

BENCHMARK(BM_first_frame_empty_cache)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_first_frame_seen_list_prepared)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_first_frame_pipeline_cache_warm)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- throughput ----

// In the child: prepares the programs and prints the nanoseconds taken.
int prepare_child(void) {
#ifdef VKH_LAVAPIPE_ICD
  setenv("VK_ICD_FILENAMES", VKH_LAVAPIPE_ICD, 0);
#endif
  setenv("CORVHOST_VK_PIPELINE_CACHE", "0", 1);
  vk_context_create_headless();
  if (!renderer_prepare_begin()) return 2;
  std::vector<std::vector<uint8_t>> code(kPrograms + 1);
  std::vector<uint64_t> words(tg_scene_vs, tg_scene_vs + TG_SCENE_VS_WORDS);
  const uint32_t vs_size = tg_program_size(TG_SCENE_VS_WORDS), fs_size = tg_program_size(TG_SCENE_FS_WORDS);
  for (int i = 0; i < kPrograms; i++) {
    words[2] = tg_scene_vs[2] | uint64_t(i + 1) << 20;  // MOV32I R2: z of the position
    code[i].assign(vs_size + 256, 0);
    tg_program_bytes(code[i].data(), words.data(), words.size(), 1, 0);
  }
  code[kPrograms].assign(fs_size + 256, 0);
  tg_program_bytes(code[kPrograms].data(), tg_scene_fs, TG_SCENE_FS_WORDS, 5, 0xF);
  const prep_blob fs{code[kPrograms].data(), fs_size, fs_size, 0};
  shader_rec r;
  shader_rec_parse("G vs=1 fs=1 f=3 a=16,10016 s=10/0 c=25 d=0 n=1 m=f b=0 B= k=0 t=2 p=1", &r);
  r.fs_hash = shader_code_hash(fs.code, fs_size);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPrograms; i++) {
    const prep_blob vs{code[i].data(), vs_size, vs_size, 0};
    r.vs_hash = shader_code_hash(vs.code, vs_size);
    if (!renderer_prepare(&r, &vs, &fs)) return 3;
  }
  while (renderer_prepare_pending() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
  printf("ns %lld workers %d\n", static_cast<long long>(ns), shader_workers_started());
  fflush(stdout);
  _exit(0);
}

void throughput(benchmark::State &state, bool one_thread) {
  std::vector<std::string> env;
#ifdef VKH_LAVAPIPE_ICD
  env.push_back("VK_ICD_FILENAMES=" VKH_LAVAPIPE_ICD);
#endif
  if (one_thread) env.push_back("CORVHOST_SYNC_SHADERS=1");
  const std::string scratch = test_tmp_make("prep-tput-");
  int workers = 0;
  for (auto _ : state) {
    const testsupport::child_result r = testsupport::run_child(g_self, {"--prepare"}, env, scratch, scratch, 300);
    long long ns = 0;
    if (r.code != 0 || sscanf(r.out.c_str(), "ns %lld workers %d", &ns, &workers) != 2 || ns <= 0) {
      state.SkipWithError(("the child failed: " + r.err).c_str());
      break;
    }
    state.SetIterationTime(double(ns) / 1e9);
  }
  (void)!system(("rm -rf '" + scratch + "'").c_str());
  state.counters["programs_per_s"] = benchmark::Counter(double(kPrograms) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
  state.counters["threads"] = one_thread ? 1 : workers;
}

void BM_prepare_one_thread(benchmark::State &s) { throughput(s, true); }
void BM_prepare_all_workers(benchmark::State &s) { throughput(s, false); }

BENCHMARK(BM_prepare_one_thread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_prepare_all_workers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--prepare") == 0) return prepare_child();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  g_self.assign(self, n > 0 ? size_t(n) : 0);
  bench_ratio_main(argc, argv,
                   {{"BM_first_frame_empty_cache", "BM_first_frame_seen_list_prepared"},
                    {"BM_first_frame_empty_cache", "BM_first_frame_pipeline_cache_warm"},
                    {"BM_prepare_one_thread", "BM_prepare_all_workers"}},
                   3);
  if (!g_root.empty()) (void)!system(("rm -rf '" + g_root + "'").c_str());
  return 0;
}
