// What the back end's lower layers tell frame interpolation: the textures
// destroyed (see interp_frame.h), and the GPU-time accounting of in-betweens
// (see interp_sched.h), which the submission ring feeds from whichever thread
// retires its slots.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_sched.h"
#include "nvn/vulkan/submit/vk_interp.h"

uint8_t g_interp_frame_open = 0, g_interp_texture_lost = 0;

double (*interp_game_gpu_ms)(void) = nullptr;

namespace {

std::mutex img_lock;
double img_replay_acc = 0, img_replay_ms = -1, img_compose_ms = -1, img_game_ms = -1;
std::atomic<bool> budget_reset_flag{false};

double smooth(double old, double x) { return old < 0 ? x : old + 0.1 * (x - old); }

}  // namespace

namespace {
uint64_t textures_destroyed = 0;
}

void interp_texture_destroyed(void) {
  textures_destroyed++;
  if (g_interp_frame_open) g_interp_texture_lost = 1;
}
uint64_t interp_texture_destroyed_count(void) { return textures_destroyed; }

namespace {
// The back end tells of destroyed textures and of the GPU time of in-between
// work through these.
struct back_end_hooks {
  back_end_hooks() {
    g_interp_texture_destroyed_hook = interp_texture_destroyed;
    g_interp_replay_gpu_hook = interp_replay_gpu;
    g_interp_compose_gpu_hook = interp_compose_gpu;
  }
} g_back_end_hooks;
}  // namespace

void interp_budget_reset(void) { budget_reset_flag.store(true); }
bool interp_budget_reset_take(void) { return budget_reset_flag.exchange(false); }

void interp_replay_gpu(double ms) {
  // A test switch: replays reported that much dearer than they are, to see
  // the budget give way.
  static const double extra = [] {
    const char *v = getenv("CORVHOST_INTERP_REPLAY_COST_MS");
    return v && *v ? atof(v) : 0.0;
  }();
  std::lock_guard<std::mutex> hold(img_lock);
  img_replay_acc += ms + extra;
}

void interp_compose_gpu(double ms) {
  std::lock_guard<std::mutex> hold(img_lock);
  const double taken = img_replay_acc;
  img_replay_acc = 0;
  img_compose_ms = smooth(img_compose_ms, ms);
  if (taken > 0) {
    img_replay_ms = smooth(img_replay_ms, taken);
    const double g = interp_game_gpu_ms ? interp_game_gpu_ms() : -1;
    if (g > 0) img_game_ms = smooth(img_game_ms, g);
  }
}

void interp_img_averages(double *replay_ms, double *compose_ms, double *game_ms) {
  std::lock_guard<std::mutex> hold(img_lock);
  *replay_ms = img_replay_ms;
  *compose_ms = img_compose_ms;
  *game_ms = img_game_ms;
}

void interp_img_reset(void) {
  std::lock_guard<std::mutex> hold(img_lock);
  img_replay_acc = 0;
  img_replay_ms = img_compose_ms = img_game_ms = -1;
}
