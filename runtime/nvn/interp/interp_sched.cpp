// In-between scheduling and the GPU budget (see interp_sched.h).
#include "nvn/interp/interp_sched.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/api/nvn_texture.h"
#include "nvn/exec/exec_direct.h"
#include "nvn/interp/interp_blend.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_match.h"
#include "nvn/interp/interp_replay.h"
#include "nvn/present/pace.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_diag.h"
#include "platform/rt_log.h"

// Decides after each game frame how many in-between images to show, and shows them.
// interp_present_betweens closes the frame's recording, measures the time between game frames,
// derives a count from the display rate and the GPU budget, and takes the object-free lock before
// show_betweens replays and presents each image. The scheduling state lives in one unlocked struct
// that carries over from frame to frame. The log functions drain the counters of this and the
// other modules at intervals.
RT_LOG_DEFINE(ilog, "[interp] ");

namespace {

constexpr double kMs = 1e6;
const float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

enum { NM_CUT, NM_BUSY, NM_NO_COPY, NM_NOT_PREPARED, NM_LOWER_RATE, NM_NO_BLEND, NM_NO_GPU, NM_REASONS };
// Indexed by the NM_ values, so both lists must keep the same order.
const char *const not_made_name[NM_REASONS] = {"cut",          "busy",     "no copy",    "not prepared",
                                               "lower display rate", "no blend", "no GPU time"};

// State kept between game frames. Times are in nanoseconds and an hz_cap of 0 means no cap has
// been learned. The win_ fields gather frame times for one window of `settle` frames, while
// full_rate and retry_after count frames, so 600 is ten seconds at 60 a second.
struct mids_state {
  bool restart = true, new_rate = false, new_interval = false;
  double interval_ns = 0;
  uint64_t prev_ns = 0;
  double win_sum = 0, win_max = 0;
  int settle = 0, slow_checks = 0;
  double hz_seen = 0, hz_cap = 0;
  int full_rate = 0, retry_after = 600;
  int mids_last = 0;
  double ip_rate = 0;
  uint64_t not_made[NM_REASONS] = {};
  uint64_t log_last = 0;
  int cap_logs = 0;
};
mids_state m;

// Unset and empty variables give the fallback; text that is not a number gives 0, as atof does.
double env_double(const char *name, double fallback) {
  const char *v = getenv(name);
  return v && *v ? atof(v) : fallback;
}

// Statistics of the summary log.
uint64_t images_shown = 0, betweens_shown = 0, no_gpu = 0, stats_since = 0;


}  // namespace

void interp_note_no_gpu(void) { no_gpu++; }
void interp_note_images(int made) {
  // The extra one is the game's own frame, shown besides the in-betweens.
  images_shown += uint64_t(made) + 1;
  betweens_shown += uint64_t(made);
}

// Returns null when no picture is to be saved. The path is a static buffer that the next
// successful call overwrites. With the default settings the first 30 calls are skipped and calls
// 31 to 42 get the numbers 0 to 11.
const char *interp_shot_path(void) {
  static const char *dir = getenv("CORVHOST_INTERP_SHOTS");
  static const long count = [] {
    const char *v = getenv("CORVHOST_INTERP_SHOTS_COUNT");
    return v && *v ? atol(v) : 12L;
  }();
  static const long from = [] {
    const char *v = getenv("CORVHOST_INTERP_SHOTS_FROM");
    return v && *v ? atol(v) : 30L;
  }();
  static long seen = 0, taken = 0;
  static char path[512];
  if (!dir || !*dir || taken >= count) return nullptr;
  if (seen++ < from) return nullptr;
  mkdir(dir, 0777);
  snprintf(path, sizeof path, "%s/seq_%05ld_%s.png", dir, taken++, interp_presenting_between() ? "mid" : "real");
  return path;
}

void interp_log_stats(void) {
  static const double every = env_double("CORVHOST_INTERP_LOG", 2.0);
  if (every <= 0) return;
  const uint64_t now = plat_now_ns();
  // The first call only starts the period, so a report needs a later call at least `every` seconds
  // on.
  if (!stats_since) stats_since = now;
  const double secs = double(now - stats_since) / 1e9;
  if (secs < every) return;
  const match_stats ms = interp_match_stats_take();
  const blend_counts bc = interp_blend_counts_take();
  const interp_replay_stats rs = interp_replay_stats_take();
  uint64_t rdraws, rmiss, umiss;
  interp_replay_misses(&rdraws, &rmiss, &umiss);
  stats_since = now;
  if (ms.frames) {
    // Without replays the divisor becomes 1, which keeps the per-image figures from dividing by
    // zero.
    const double f = double(ms.frames), im = rs.replays ? double(rs.replays) : 1.0;
    char cuts[256] = "";
    size_t at = 0;
    // snprintf returns the length it wanted to write, so `at` can pass the end of the buffer; the
    // size test then stops further writes.
    for (int r = 0; r < CUT_REASONS; r++)
      if (ms.cuts[r] && at < sizeof cuts)
        at += size_t(snprintf(cuts + at, sizeof cuts - at, " %s %llu", cut_name[r], (unsigned long long)ms.cuts[r]));
    if (!at) snprintf(cuts, sizeof cuts, " none");
    double replay_gpu, compose_gpu, game_gpu;
    interp_img_averages(&replay_gpu, &compose_gpu, &game_gpu);
    ilog("%s: %.1f game frames/s, draws %.0f/frame matched %.1f%% (by object %.0f/f, by content %.0f/f, by order "
         "%.1f/f, new objects %.1f/f), buffers blended %.0f/f jumps %.0f/f (+%.0f/f with their class), toggling "
         "elements %.0f/image, whole-number %.0f, wraps %.1f, discontinuities %.1f, lists switched %.1f, rotations "
         "%.0f (switched %.1f), split buffers %.1f/f, reused %.0f/image | images %.1f/s planned (in-between %.1f/s), "
         "late %llu, skipped %llu, gave way %llu, no GPU time %llu | replay cpu %.2f ms avg %.2f max, gpu %.2f ms; "
         "present pass gpu %.2f ms; window image gpu %.2f ms; prep %.2f ms/f | latency %.1f ms | cuts:%s\n",
         game_level_name(), f / secs, double(ms.draws) / f, ms.draws ? 100.0 * double(ms.matched) / double(ms.draws) : 0.0,
         double(ms.by_object) / f, double(ms.by_content) / f, double(ms.by_order) / f, double(ms.new_objects) / f,
         double(ms.blended) / f, double(ms.jumped) / f, double(ms.class_jumps) / f, double(bc.toggles) / im,
         double(bc.whole), double(bc.wraps), double(bc.discontinuities), double(bc.lists_switched),
         double(bc.rot_blocks), double(bc.rot_switched), double(ms.splits) / f, double(bc.reused) / im,
         double(images_shown) / secs, double(betweens_shown) / secs, 0ull, 0ull, 0ull, (unsigned long long)no_gpu,
         rs.replays ? rs.cpu_ms_sum / double(rs.replays) : 0.0, rs.cpu_ms_max, replay_gpu, 0.0, compose_gpu,
         double(bc.prep_ns) / kMs / f, 0.0, cuts);
  }
  uint64_t geo_binds = 0, geo_rewritten = 0, geo_missed = 0;
  renderer_interp_geo_stats(&geo_binds, &geo_rewritten, &geo_missed);
  if (geo_binds || geo_rewritten || geo_missed)
    ilog("replay geometry: %llu binds from the frame's copies, %llu of them rewritten live since, %llu not found\n",
         (unsigned long long)geo_binds, (unsigned long long)geo_rewritten, (unsigned long long)geo_missed);
  if (rs.frees[0] || rs.frees[1] || rs.frees[2])
    ilog("freed by the game: pools %llu (%.1f MB), samplers %llu, programs %llu | frames without in-betweens after: "
         "a pool %llu, a sampler %llu, a program %llu\n",
         (unsigned long long)rs.frees[0], double(rs.pool_bytes) / 1048576.0, (unsigned long long)rs.frees[1],
         (unsigned long long)rs.frees[2], (unsigned long long)rs.refused[0], (unsigned long long)rs.refused[1],
         (unsigned long long)rs.refused[2]);
  if (rmiss || umiss)
    ilog("replay draw misses %llu/%llu, uniform misses %llu\n", (unsigned long long)rmiss,
         (unsigned long long)rdraws, (unsigned long long)umiss);
  images_shown = betweens_shown = no_gpu = 0;
}

namespace {

void present_log(void) {
  const uint64_t now = plat_now_ns();
  if (!m.log_last) m.log_last = now;
  const double secs = double(now - m.log_last) / 1e9;
  if (secs < 2.0) return;
  bool any = false;
  for (uint64_t v : m.not_made) any = any || v;
  const ip_space_stats s = ip_space_take();
  // Stays quiet when no rate is set and no frame went without in-betweens, but the counters are
  // cleared either way.
  if (m.ip_rate > 0 || any) {
    char reasons[256] = "";
    size_t at = 0;
    for (int r = 0; r < NM_REASONS; r++)
      if (m.not_made[r] && at < sizeof reasons)
        at += size_t(snprintf(reasons + at, sizeof reasons - at, " %s %llu", not_made_name[r],
                              (unsigned long long)m.not_made[r]));
    if (!at) snprintf(reasons, sizeof reasons, " none");
    ilog("presents %.1f/s for %.0f Hz, gaps over 1.5 refreshes %llu (longest %.1f ms), waits overslept %llu | frames "
         "without in-betweens:%s\n",
         double(s.presents) / secs, m.ip_rate, (unsigned long long)s.gaps, s.gap_max_ms,
         (unsigned long long)s.overslept, reasons);
  }
  memset(m.not_made, 0, sizeof m.not_made);
  m.log_last = now;
}

// Returns the rate to aim for: the override if set, else what SDL reports, or 60 without a window
// or a usable mode. A change in the reported rate drops the learned cap and its counters, since
// they described the old display mode.
double display_rate(void) {
  SDL_Window *w = ui_window();
  const SDL_DisplayID id = w ? SDL_GetDisplayForWindow(w) : 0;
  const SDL_DisplayMode *mode = id ? SDL_GetCurrentDisplayMode(id) : nullptr;
  const double rate = mode && mode->refresh_rate > 1 ? double(mode->refresh_rate) : 60.0;
  static const double hz_env = env_double("CORVHOST_INTERP_HZ", 0);
  if (rate != m.hz_seen) {
    ilog("display %u: %.2f Hz (SDL)%s\n", unsigned(id), rate, hz_env > 0 ? " - CORVHOST_INTERP_HZ overrides it" : "");
    m.hz_seen = rate;
    m.hz_cap = 0;
    m.full_rate = m.slow_checks = m.settle = 0;
    m.retry_after = 600;
  }
  return hz_env > 0 ? hz_env : rate;
}

// The in-betweens themselves; returns how many were shown.
int show_betweens(texture_host *tex, vk_texture *image, int count) {
  int made = 0;
  for (int i = 1; i <= count; i++) {
    // Spaces the images evenly between two game frames: a count of 3 gives 0.25, 0.5 and 0.75.
    const float t = float(i) / float(count + 1);
    if (!interp_prepare(t)) {
      ip_hold(tex, true);
      // Counted only for the first image, because after that the frame did get in-betweens.
      if (i == 1) m.not_made[NM_NOT_PREPARED]++;
      interp_replay_unlock();
      return made;
    }
    renderer_interp_replay();
    // Set until the frame has ended, so that interp_shot_path names the picture "mid".
    interp_set_presenting_between(true);
    if (vk_frame_begin(kBlack)) {
      VkCommandBuffer cb = vk_cmd();
      vk_present_draw(cb, image, ip_place.rect[0], ip_place.rect[1], ip_place.rect[2], ip_place.rect[3],
                      ip_place.params);
      if (g_menu_render_hook) g_menu_render_hook(cb, g_vk.win_w, g_vk.win_h);
      ip_space();
      vk_frame_end(interp_shot_path());
    }
    interp_set_presenting_between(false);
    made++;
  }
  ip_hold(tex, true);
  interp_replay_unlock();
  return made;
}

}  // namespace

// Mode 2 shows in-betweens; mode 1 only records, matches and logs; mode 0 stops recording. Returns
// the number of images shown, 0 when a check turns the frame down.
int interp_present_betweens(texture_host *tex, vk_texture *image, uint64_t frame) {
  static const interp_budget_inputs real = {nullptr, pace_gpu_frame_ms, pace_is_slow, rq_render_cpu_ns};
  interp_budget_use(&real);
  const int mode = interp_wanted();
  // Coming back from another mode, the rate and interval are learned afresh and the counters
  // gathered meanwhile are dropped.
  if (mode == 2 && m.restart) {
    m.restart = false;
    m.new_rate = m.new_interval = true;
    ip_space_take();
    memset(m.not_made, 0, sizeof m.not_made);
  }
  const bool can = interp_frame_end(mode != 0 ? 1 : 0);
  if (mode != 2) {
    interp_frame_rotate();
    if (mode == 1) interp_log_stats();
    m.restart = true;
    m.ip_rate = 0;
    ip_hz = 0;
    return 0;
  }
  int made = 0;
  const uint64_t now = plat_now_ns();
  // Runs once; a break at any check jumps to the shared tail, so the frame is rotated and logged
  // whatever the outcome.
  do {
    if (!can) {
      m.not_made[NM_NO_BLEND]++;
      break;
    }
    // The first usable frame after a restart only sets the starting time, as the pause before it
    // is not a game frame interval.
    if (m.new_interval) {
      m.new_interval = false;
      m.interval_ns = 0;
      m.prev_ns = now;
      break;
    }
    if (m.prev_ns && now > m.prev_ns) {
      const double dt = double(now - m.prev_ns);
      // Moves by a tenth of the difference, so 16 ms followed by 26 ms gives 17. A frame of at
      // least four times the average replaces it at once: 70 ms after 16 ms gives 70.
      m.interval_ns = m.interval_ns == 0 || dt >= 4 * m.interval_ns ? dt : m.interval_ns + 0.1 * (dt - m.interval_ns);
      m.win_sum += dt;
      m.win_max = std::max(m.win_max, dt);
    }
    m.prev_ns = now;
    // Only a single-layer, non-3D image with a colour aspect can be drawn to the window here, and
    // its placement must be known.
    if (!ip_place.valid || m.interval_ns <= 0 || !image || !image->image || image->depth > 1 || image->layers > 1 ||
        !(image->aspect & 1))
      break;
    if (m.new_rate) {
      m.new_rate = false;
      // Makes display_rate below see a new rate, which clears the cap and its counters.
      m.hz_seen = 0;
      m.mids_last = 0;
    }
    static const double hz_env = env_double("CORVHOST_INTERP_HZ", 0);
    const double requested = display_rate();
    // Learns when the display really shows fewer images than it reports. An override turns this
    // off.
    if (hz_env <= 0 && game_in_play()) {
      const bool measuring = world_on_screen() != 0;
      if (measuring && m.mids_last > 0) {
        if (++m.settle >= 30) {
          const double avg = m.win_sum / 30;
          const double base = m.hz_cap > 0 && m.hz_cap < requested ? m.hz_cap : requested;
          // Slow means 30 frames averaging over 1.3 times the expected interval, with no single
          // frame reaching 1.5 times the average, so one hitch does not count. At 120 Hz with one
          // in-between, 16.7 ms is expected and anything above 21.7 ms is slow.
          if (1.5 * avg > m.win_max && avg > 1.3 * (m.mids_last + 1) * 1e9 / base)
            m.slow_checks++;
          else
            m.slow_checks = 0;
          m.settle = 0;
          m.win_sum = m.win_max = 0;
          // Three slow windows in a row set the cap to the rate really reached: one in-between at
          // 33.3 ms a frame gives 2 / 0.0333 = 60 Hz.
          if (m.slow_checks >= 3) {
            m.hz_cap = (m.mids_last + 1) * 1e9 / avg;
            m.full_rate = m.slow_checks = 0;
            if (m.cap_logs++ < 10)
              ilog("the display shows %.0f images a second, not %.0f: in-betweens for %.0f Hz\n", m.hz_cap, requested,
                   m.hz_cap);
          }
        }
      } else {
        // Frames outside play or without in-betweens say nothing about the display, so the window
        // starts over.
        m.win_sum = m.win_max = 0;
        m.settle = 0;
      }
      if (m.hz_cap > 0 && requested > m.hz_cap) {
        // The limit is a 60th of a second plus a tenth. One slower average resets the count, so
        // the run must be unbroken.
        if (measuring && m.interval_ns < 18333333.33)
          m.full_rate++;
        else
          m.full_rate = 0;
        if (m.full_rate >= m.retry_after) {
          ilog("trying %.0f Hz again (the game held 60 for %d s)\n", requested, m.retry_after / 60);
          m.hz_cap = 0;
          m.slow_checks = m.settle = m.full_rate = 0;
          // Each retry doubles the wait for the next one: 600 frames, then 1200, up to 18000,
          // which is five minutes at 60 a second.
          m.retry_after = std::min(2 * m.retry_after, 18000);
        }
      }
    }
    const double rate = hz_env <= 0 && m.hz_cap > 0 ? std::min(m.hz_cap, requested) : requested;
    m.ip_rate = rate;
    if (interp_mids_for_rate(rate) <= 0) {
      // Counted only under a learned cap; a display that simply has no room for in-betweens is not
      // a reason to report.
      if (m.hz_cap > 0) m.not_made[NM_LOWER_RATE]++;
      m.mids_last = 0;
      ip_hz = 0;
      break;
    }
    const int k = int(std::min<long>(std::lround(rate / 60), 4));
    const int wanted = interp_mids_for_rate(rate);
    // The expected interval depends on the number of in-betweens, so slow windows seen with
    // another number no longer apply.
    if (wanted != m.mids_last) {
      m.slow_checks = 0;
      m.settle = 0;
    }
    m.mids_last = wanted;
    const int f = interp_gpu_allowed(wanted, m.interval_ns / 1e6);
    // Counts each image the budget took away: 3 wanted and 1 allowed adds 2.
    for (int i = std::max(f, 0); i < wanted; i++) interp_note_no_gpu();
    if (f <= 0) {
      m.not_made[NM_NO_GPU]++;
      ip_hz = 0;
      break;
    }
    // The present rate for the images really made. At 240 Hz k is 4, so one in-between gives 2 *
    // 240 / 4 = 120 a second, and three give the full 240.
    ip_hz = (f + 1) * rate / k;
    if (!interp_replays_allowed(frame + 1, renderer_present_count(), now)) {
      m.not_made[NM_CUT]++;
      break;
    }
    // A refusal has already released the lock, so this path must not unlock; from here on each way
    // out has to.
    if (!interp_replay_lock()) {
      m.not_made[NM_BUSY]++;
      break;
    }
    if (!ip_hold(tex, false)) {
      m.not_made[NM_NO_COPY]++;
      interp_replay_unlock();
      break;
    }
    made = show_betweens(tex, image, f);
  } while (false);
  interp_note_images(made);
  // Comes after the in-betweens because their replays walk the current record.
  interp_frame_rotate();
  interp_log_stats();
  present_log();
  return made;
}

// Resets the scheduling state alone; the image counters and the settings already read from the
// environment stay.
void interp_sched_reset_for_test(void) {
  m = mids_state{};
}
