// The test game's first-frame time: vellrun as a child process under a
// private Xvfb on lavapipe (no validation layer), from its start until its
// first present call has returned, which it reports on standard error as
// "[frame] 1 shown" (CORVHOST_FRAME_LOG=1). That is what a player waits for;
// the capture of that frame that ends the run (CORVHOST_WINDOW_SHOT=1 with
// CORVHOST_EXIT_AFTER_SHOT: the image copied back, written as a PNG file)
// and the exit come after it and are left out of the timed part. Ours: the
// scene scenario, whose first frame translates both programs, builds the
// pipeline (inline, so that the first frame holds the triangle), uploads the
// texture and draws; and the frames scenario, which presents its window's
// texture without drawing, through the same start, window and capture.
// Reference in the same run: a bare SDL and Vulkan program
// (bare_first_present) that opens a window of the same size on the same
// display and driver, presents one cleared image and writes the same line
// once its present call has returned, so each ratio is what the runtime's
// start-up costs over the least any program pays for a first present. A
// second reference does the same with the capture the runtime's run does
// (the copy recorded into the presented frame, the PNG file written after
// the line), the like-for-like one for the runtime's captured first frame.
// A third draws a triangle with a pipeline of two small shaders before its
// present and captures it: what any program that draws pays the driver
// first, with an empty driver cache the compile of its shaders (the floor
// under the scene's cold first frame, which compiles the game's).
//
// Each run also counts, beside the timed part, the child's whole run until
// its exit ("exit_ms") and its CPU time ("cpu_ms", every thread); their
// ratios are printed after the time ratios.
//
// Cold means every disk cache empty, on both sides: the runtime's own
// caches and the driver's (Mesa's shader cache, which lavapipe keeps its
// compiled shaders in, otherwise shared by every program on the machine in
// the user's cache folder): each cold run is given a new empty folder for
// it. Warm runs keep both, filled by one untimed run first; the bare
// program's warm reference keeps its driver cache the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/bench_ratio.h"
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

double now_s(void) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct timed_run {
  std::string error;       // empty when the run ended with code 0 after the line
  double to_line_s = 0;    // from the fork to the line's arrival
  double to_exit_s = 0;    // from the fork to the child's end
  double cpu_s = 0;        // the child's user and system time
  std::string err_tail;    // the end of its standard error, for a failure
};

// Runs `program` in `cwd` with exactly `env` (plus PATH and TMPDIR) and times
// it until `line` appears on its standard error, read through a pipe as it is
// written, and until its exit (a blocking wait, no polling interval). A run
// still going after `limit_s` seconds is killed.
timed_run run_until_line(const std::string &program, const std::vector<std::string> &args,
                         std::vector<std::string> env, const std::string &cwd, const std::string &line,
                         int limit_s = 120) {
  timed_run r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.error = "no pipe";
    return r;
  }
  env.push_back("PATH=/usr/bin:/bin");
  env.push_back("TMPDIR=" + cwd);
  std::vector<std::string> a = {program};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char *> envp, argv;
  for (auto &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto &s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  const double t0 = now_s();
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (chdir(cwd.c_str()) != 0 || devnull < 0 || dup2(devnull, 1) < 0 || dup2(fds[1], 2) < 0) _exit(99);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(98);
  }
  close(fds[1]);
  std::string err;
  size_t scanned = 0;
  bool seen = false;
  for (;;) {
    const double left = limit_s - (now_s() - t0);
    if (left <= 0) {
      kill(pid, SIGKILL);
      r.error = "still running after the time limit";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, int(left * 1000) + 1) < 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0) continue;
    if (n == 0) break;
    err.append(buf, size_t(n));
    if (!seen) {
      // Whole lines only: the marker is found where its line starts.
      for (size_t end; (end = err.find('\n', scanned)) != std::string::npos; scanned = end + 1) {
        if (err.compare(scanned, end - scanned, line) == 0) {
          r.to_line_s = now_s() - t0;
          seen = true;
          break;
        }
      }
    }
  }
  close(fds[0]);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  r.to_exit_s = now_s() - t0;
  r.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (r.error.empty() && code != 0) r.error = "ended with " + std::to_string(code);
  if (r.error.empty() && !seen) r.error = "never wrote \"" + line + "\"";
  r.err_tail = err.size() > 2000 ? err.substr(err.size() - 2000) : err;
  return r;
}

const char kShown[] = "[frame] 1 shown";

// The driver's shader cache for one run: a new empty folder for a cold run,
// one kept folder per benchmark for a warm one.
std::string driver_cache(const char *name, bool warm) {
  static int runs = 0;
  const std::string dir = g_root + "/mesa-" + name + (warm ? std::string("-kept") : "-" + std::to_string(++runs));
  if (!warm) (void)!system(("rm -rf '" + dir + "'").c_str());
  mkdir(dir.c_str(), 0755);
  return "MESA_SHADER_CACHE_DIR=" + dir;
}

// Times one run per iteration and keeps the exit and CPU figures as counters
// (their means over the iterations).
bool timed_iteration(benchmark::State &state, const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, double &exit_sum, double &cpu_sum) {
  const timed_run r = run_until_line(program, args, env, g_root, kShown);
  if (!r.error.empty()) {
    fprintf(stderr, "%s", r.err_tail.c_str());
    state.SkipWithError((program + ": " + r.error).c_str());
    return false;
  }
  state.SetIterationTime(r.to_line_s);
  exit_sum += r.to_exit_s;
  cpu_sum += r.cpu_s;
  return true;
}

void set_counters(benchmark::State &state, double exit_sum, double cpu_sum) {
  const double n = double(state.iterations() ? state.iterations() : 1);
  state.counters["exit_ms"] = exit_sum / n * 1e3;
  state.counters["cpu_ms"] = cpu_sum / n * 1e3;
}

// Cold: every run starts without the SPIR-V and pipeline cache files an
// earlier run left and with an empty driver cache; warm: one untimed run
// fills both first and later runs keep them, as a player's second start
// does.
void first_frame(benchmark::State &state, const char *scenario, bool warm = false) {
  if (!ready()) {
    state.SkipWithError("no Xvfb or no data root");
    return;
  }
  std::vector<std::string> env = {"CORVHOST_DATA_ROOT=" + g_root, "CORVHOST_NO_LAUNCHER=1",
                                  "DISPLAY=" + xvfb_display(), "CORVHOST_WINDOW=640x360",
                                  "CORVHOST_WINDOW_SHOT=1", "CORVHOST_SHOT_PATH=" + g_root + "/shot.png",
                                  "CORVHOST_EXIT_AFTER_SHOT=1", "CORVHOST_SYNC_SHADERS=1",
                                  "CORVHOST_FRAME_LOG=1", std::string("TESTGAME_SCENARIO=") + scenario};
#ifdef VKH_LAVAPIPE_ICD
  env.push_back("VK_ICD_FILENAMES=" VKH_LAVAPIPE_ICD);
#endif
  (void)!system(("rm -rf '" + g_root + "/cache'").c_str());
  double exit_sum = 0, cpu_sum = 0;
  env.push_back("");
  if (warm) {
    env.back() = driver_cache(scenario, true);
    const timed_run r = run_until_line(VELLRUN, {"--play"}, env, g_root, kShown);
    if (!r.error.empty()) {
      fprintf(stderr, "%s", r.err_tail.c_str());
      state.SkipWithError(("vellrun's untimed first run: " + r.error).c_str());
      return;
    }
  }
  for (auto _ : state) {
    // A new data root each time: no pipeline cache file of an earlier run.
    (void)!system(("rm -rf " + std::string(warm ? "" : "'" + g_root + "/cache' ") + "'" + g_root + "/shot.png'").c_str());
    env.back() = driver_cache(scenario, warm);
    if (!timed_iteration(state, VELLRUN, {"--play"}, env, exit_sum, cpu_sum)) return;
    if (access((g_root + "/shot.png").c_str(), F_OK) != 0) {
      state.SkipWithError("vellrun wrote no capture");
      return;
    }
  }
  set_counters(state, exit_sum, cpu_sum);
}

void BM_first_frame_scene(benchmark::State &state) { first_frame(state, "scene"); }
void BM_first_present_without_drawing(benchmark::State &state) { first_frame(state, "frames"); }
void BM_first_frame_scene_warm(benchmark::State &state) { first_frame(state, "scene", true); }

void bare_first_present(benchmark::State &state, bool capture, bool warm = false, bool draw = false) {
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
  if (draw) args.push_back("--draw");
  if (capture) args.insert(args.end(), {"--capture", shot});
  double exit_sum = 0, cpu_sum = 0;
  const char *name = draw ? "bare-drawn" : capture ? "bare-captured" : "bare";
  env.push_back(driver_cache(name, warm));
  if (warm) {
    const timed_run r = run_until_line(BARE_FIRST_PRESENT, args, env, g_root, kShown);
    if (!r.error.empty()) {
      fprintf(stderr, "%s", r.err_tail.c_str());
      state.SkipWithError(("bare_first_present's untimed first run: " + r.error).c_str());
      return;
    }
  }
  for (auto _ : state) {
    unlink(shot.c_str());
    env.back() = driver_cache(name, warm);
    if (!timed_iteration(state, BARE_FIRST_PRESENT, args, env, exit_sum, cpu_sum)) return;
    if (capture && access(shot.c_str(), F_OK) != 0) {
      state.SkipWithError("bare_first_present wrote no capture");
      return;
    }
  }
  set_counters(state, exit_sum, cpu_sum);
}

void BM_bare_sdl_vulkan_first_present(benchmark::State &state) { bare_first_present(state, false); }
void BM_bare_first_present_captured(benchmark::State &state) { bare_first_present(state, true); }
void BM_bare_first_present_warm(benchmark::State &state) { bare_first_present(state, false, true); }
void BM_bare_first_draw_captured(benchmark::State &state) { bare_first_present(state, true, false, true); }

BENCHMARK(BM_first_frame_scene)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_first_present_without_drawing)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_first_frame_scene_warm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_bare_sdl_vulkan_first_present)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_bare_first_present_captured)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_bare_first_present_warm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_bare_first_draw_captured)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"BM_bare_sdl_vulkan_first_present", "BM_first_frame_scene"},
      {"BM_bare_sdl_vulkan_first_present", "BM_first_present_without_drawing"},
      {"BM_bare_first_present_warm", "BM_first_frame_scene_warm"},
      {"BM_bare_first_present_captured", "BM_first_frame_scene"},
      {"BM_bare_first_present_captured", "BM_first_present_without_drawing"},
      {"BM_bare_first_draw_captured", "BM_first_frame_scene"}};
  bench_ratio_reporter rep = bench_ratio_main(argc, argv, pairs, 3);
  // The same pairs for the whole run until the exit and for the CPU time of
  // every thread (medians of the rounds, as the times).
  for (const char *counter : {"exit_ms", "cpu_ms"})
    for (const auto &[ref, ours] : pairs) {
      if (!rep.counters.count(ref) || !rep.counters.count(ours)) continue;
      const double a = rep.counters[ref][counter], b = rep.counters[ours][counter];
      if (b > 0)
        printf("ratio %-40s %.3f (%s: reference %s %.4g / ours %.4g)\n", ours.c_str(), a / b, counter, ref.c_str(),
               a, b);
    }
  if (!g_root.empty()) (void)!system(("rm -rf '" + g_root + "'").c_str());
  return 0;
}
