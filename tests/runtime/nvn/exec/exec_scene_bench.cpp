// The test game's first-frame time: vellrun as a child process under a
// private Xvfb on lavapipe (no validation layer), from its start to the end
// of the run that the capture of the first present ends
// (CORVHOST_WINDOW_SHOT=1 with CORVHOST_EXIT_AFTER_SHOT). Ours: the scene
// scenario, whose first frame translates both programs, builds the pipeline
// (inline, so that the first frame holds the triangle), uploads the texture
// and draws; and the frames scenario, which presents its window's texture
// without drawing, through the same start, window and capture. Reference in
// the same run: a bare SDL and Vulkan program (bare_first_present) that
// opens a window of the same size on the same display and driver and
// presents one cleared image, so each ratio is what the runtime's start-up
// costs over the least any program pays for a first present. A second
// reference does the same and then the capture the runtime does to end the
// run (the image copied back and written with the runtime's PNG writer), so
// its ratios leave out the cost of the measurement itself.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/bench_ratio.h"
#include "support/child_run.h"
#include "support/test_tmp.h"
#include "support/xvfb.h"

namespace {

std::string g_root;

bool ready(void) {
  static const bool ok = [] {
    std::string err;
    if (!xvfb_start(err)) {
      fprintf(stderr, "%s\n", err.c_str());
      return false;
    }
    g_root = test_tmp_make("scene-bench-");
    if (g_root.empty() || symlink(VELL_TESTGAME_GAME_DIR, (g_root + "/extracted").c_str()) != 0) return false;
    return true;
  }();
  return ok;
}

// Cold: every run starts without the SPIR-V and pipeline cache files an
// earlier run left; warm: one untimed run fills them first and later runs
// keep them, as a player's second start does.
void first_frame(benchmark::State &state, const char *scenario, bool warm = false) {
  if (!ready()) {
    state.SkipWithError("no Xvfb or no data root");
    return;
  }
  std::vector<std::string> env = {"CORVHOST_DATA_ROOT=" + g_root, "CORVHOST_NO_LAUNCHER=1",
                                  "DISPLAY=" + xvfb_display(), "CORVHOST_WINDOW=640x360",
                                  "CORVHOST_WINDOW_SHOT=1", "CORVHOST_SHOT_PATH=" + g_root + "/shot.png",
                                  "CORVHOST_EXIT_AFTER_SHOT=1", "CORVHOST_SYNC_SHADERS=1",
                                  std::string("TESTGAME_SCENARIO=") + scenario};
#ifdef VKH_LAVAPIPE_ICD
  env.push_back("VK_ICD_FILENAMES=" VKH_LAVAPIPE_ICD);
#endif
  (void)!system(("rm -rf '" + g_root + "/cache'").c_str());
  if (warm && testsupport::run_child(VELLRUN, {"--play"}, env, g_root, g_root, 120).code != 0) {
    state.SkipWithError("vellrun's untimed first run failed");
    return;
  }
  for (auto _ : state) {
    // A new data root each time: no pipeline cache file of an earlier run.
    (void)!system(("rm -rf " + std::string(warm ? "" : "'" + g_root + "/cache' ") + "'" + g_root + "/shot.png'").c_str());
    const testsupport::child_result r = testsupport::run_child(VELLRUN, {"--play"}, env, g_root, g_root, 120);
    if (r.code != 0) {
      state.SkipWithError(("vellrun ended with " + std::to_string(r.code)).c_str());
      return;
    }
  }
}

void BM_first_frame_scene(benchmark::State &state) { first_frame(state, "scene"); }
void BM_first_present_without_drawing(benchmark::State &state) { first_frame(state, "frames"); }
void BM_first_frame_scene_warm(benchmark::State &state) { first_frame(state, "scene", true); }

void bare_first_present(benchmark::State &state, bool capture) {
  if (!ready()) {
    state.SkipWithError("no Xvfb or no data root");
    return;
  }
  std::vector<std::string> env = {"DISPLAY=" + xvfb_display()};
#ifdef VKH_LAVAPIPE_ICD
  env.push_back("VK_ICD_FILENAMES=" VKH_LAVAPIPE_ICD);
#endif
  const std::string shot = g_root + "/bare.png";
  std::vector<std::string> args;
  if (capture) args = {"--capture", shot};
  for (auto _ : state) {
    unlink(shot.c_str());
    const testsupport::child_result r = testsupport::run_child(BARE_FIRST_PRESENT, args, env, g_root, g_root, 120);
    if (r.code != 0) {
      state.SkipWithError(("bare_first_present ended with " + std::to_string(r.code)).c_str());
      return;
    }
    if (capture && access(shot.c_str(), F_OK) != 0) {
      state.SkipWithError("bare_first_present wrote no capture");
      return;
    }
  }
}

void BM_bare_sdl_vulkan_first_present(benchmark::State &state) { bare_first_present(state, false); }
void BM_bare_first_present_captured(benchmark::State &state) { bare_first_present(state, true); }

BENCHMARK(BM_first_frame_scene)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_first_present_without_drawing)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_first_frame_scene_warm)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_bare_sdl_vulkan_first_present)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_bare_first_present_captured)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_bare_sdl_vulkan_first_present", "BM_first_frame_scene"},
                    {"BM_bare_sdl_vulkan_first_present", "BM_first_present_without_drawing"},
                    {"BM_bare_sdl_vulkan_first_present", "BM_first_frame_scene_warm"},
                    {"BM_bare_first_present_captured", "BM_first_frame_scene"},
                    {"BM_bare_first_present_captured", "BM_first_frame_scene_warm"}},
                   3);
  if (!g_root.empty()) (void)!system(("rm -rf '" + g_root + "'").c_str());
  return 0;
}
