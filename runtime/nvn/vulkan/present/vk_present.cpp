// The back end's life-cycle calls and present paths (see vk_present.h).
#include "nvn/vulkan/present/vk_present.h"

#include <SDL3/SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/exec/exec_pass.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "nvn/exec/exec_reset.h"
#include "nvn/interp/interp_frame.h"
#include "nvn/interp/interp_replay.h"
#include "nvn/interp/interp_sched.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/api/nvn_window.h"
#include "nvn/present/output_scale.h"
#include "nvn/present/pace.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/submit/vk_gpuprof.h"
#include "nvn/vulkan/device/vk_mem.h"
#include "nvn/vulkan/shaders/vk_pipeline_cache.h"
#include "nvn/vulkan/present/vk_present_draw.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"
#include "nvn/vulkan/record/vk_record.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/textures/vk_tex_save.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "platform/plat_clock.h"
#include "core/fatal/rt_diag.h"
#include "core/boot/rt_reboot.h"
#include "platform/rt_log.h"

#include <vk_mem_alloc.h>

// Takes a game image from the game thread's call to the finished window frame, and starts, resets
// and shuts down the back end. backend_present numbers the frame and queues it for the render
// thread or, without one, calls backend_present_now itself. That function submits the game's work,
// waits for missing pipelines in vk_build_hold, lets the in-between frames go first, then chooses
// the output scale and draws the image and the overlay. A re-present takes the same path without
// the hold, the in-betweens and the FPS count. The game and the queue reach these functions
// through hooks set by a static object.
RT_LOG_DEFINE(vlog, "[vk] ");
RT_LOG_DEFINE(plain, "");

// Where and how the last image was drawn. Not valid before a first window frame was drawn, and
// hold_notice shows nothing until then.
ip_placement ip_place{};
// 0 turns off both the waiting and the gap statistics in ip_space.
double ip_hz = 0;

// Nanosecond totals per thread, so adding needs no atomics. g_blocked_ns takes the waits of the
// build hold and of ip_space on the presenting thread; the other two are filled by
// backend_present.
extern thread_local uint64_t g_blocked_ns;
extern thread_local uint64_t g_present_ns;
extern thread_local uint64_t g_hooks_ns;

// Each may be null and is tested before its call. hold_notice calls the second with the progress
// before its frame and with 0, 0 after it.
void (*g_menu_render_hook)(VkCommandBuffer cb, uint32_t width, uint32_t height) = nullptr;
void (*g_menu_notice_hook)(int done, int total) = nullptr;
void (*g_menu_test_open_hook)(void) = nullptr;

// The function profile's frame mark, absent in programs without it.
extern "C" void fnprof_frame(uint64_t frame) __attribute__((weak));

namespace {

constexpr uint64_t kMs = 1000000ull;
const float kBlack[4] = {0.0f, 0.0f, 0.0f, 1.0f};

bool direct_repeat = false;  // a re-present runs without the render thread
std::atomic<int> quit_once{0};

// A variable set to an empty string counts as unset.
const char *env(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

// Any text turns a switch on, even "0".
bool env_on(const char *name) { return env(name) != nullptr; }

// The fallback serves only an unset or empty variable; text that is not a number gives 0, as atol
// does.
long env_long(const char *name, long fallback) {
  const char *v = env(name);
  return v ? atol(v) : fallback;
}

// ---- The copies that keep a game image: the build hold's and the
// in-between's.

struct held_image {
  vk_texture rec{};  // shaped like a texture's record, so it can be drawn
};
// hold_img is the picture shown while a build hold lasts, ip_held the one ip_hold saves and
// restores.
held_image hold_img, ip_held;

// The image is deferred, not destroyed, because recorded commands may still read it. Clearing the
// handle is enough to mark the record empty: held_make tests it first and writes a whole new
// record.
void held_forget(held_image &h) {
  if (!h.rec.image) return;
  vk_views_forget(&h.rec);
  vk_defer_image(h.rec.image, h.rec.alloc);
  h.rec.image = VK_NULL_HANDLE;
  h.rec.alloc = nullptr;
}

// (Re)makes `h` to the size and format of `src`; false when it cannot.
bool held_make(held_image &h, const vk_texture &src) {
  // The common case: nothing is allocated while size and format stay the same.
  if (h.rec.image && h.rec.width == src.width && h.rec.height == src.height && h.rec.format == src.format)
    return true;
  held_forget(h);
  VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ci.imageType = VK_IMAGE_TYPE_2D;
  ci.format = VkFormat(src.format);
  ci.extent = {src.width, src.height, 1};
  ci.mipLevels = 1;
  ci.arrayLayers = 1;
  ci.samples = VK_SAMPLE_COUNT_1_BIT;
  ci.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Drawn by the present shader as well as copied. The present views an
  // sRGB image through its UNORM twin, so the format must be mutable.
  ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  ci.flags = VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
  VmaAllocationCreateInfo ai{};
  ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation alloc = nullptr;
  // The old copy is already given up here, so after a failure `h` holds no image.
  if (vmaCreateImage(g_vk.vma, &ci, &ai, &image, &alloc, nullptr) != VK_SUCCESS) return false;
  h.rec = vk_texture{};
  h.rec.image = image;
  h.rec.alloc = alloc;
  h.rec.format = src.format;
  h.rec.view_type = VK_IMAGE_VIEW_TYPE_2D;
  h.rec.width = src.width;
  h.rec.height = src.height;
  h.rec.depth = h.rec.layers = h.rec.levels = h.rec.samples = 1;
  h.rec.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  vk_image_init_layout(vk_cmd(), image, VK_IMAGE_ASPECT_COLOR_BIT);
  return true;
}

// Both images must be in the general layout, and `to` at least as large as `from`, whose size sets
// the extent. The first barrier waits for earlier writes to the source, the second makes the copy
// readable for what follows.
void copy_image(const vk_texture &from, const vk_texture &to) {
  VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.dstSubresource = region.srcSubresource;
  region.extent = {from.width, from.height, 1};
  rec_CmdCopyImage(cb, from.image, VK_IMAGE_LAYOUT_GENERAL, to.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  vk_full_barrier(cb);
}

// Held copies have one layer and no depth, so array, 3D and depth images are turned away, as is a
// null record.
bool drawable_colour(const vk_texture *b) {
  return b && b->image && b->aspect == VK_IMAGE_ASPECT_COLOR_BIT && b->depth <= 1 && b->layers <= 1;
}

// Called by vk_build_hold once, at the start of a hold. It copies g_vk_shown, the texture of the
// last present that was not held, and not the new one, which still lacks draws.
void hold_begin(void) {
  texture_host *t = g_vk_shown;
  vk_texture *b = t ? t->backend : nullptr;
  if (!drawable_colour(b)) return;
  if (!held_make(hold_img, *b)) return;
  // held_make does not carry these over, and they can change while size and format stay the same,
  // so they are copied at each hold.
  hold_img.rec.scalable = b->scalable;
  hold_img.rec.render_x = b->render_x;
  hold_img.rec.render_y = b->render_y;
  hold_img.rec.alloc_x = b->alloc_x;
  hold_img.rec.alloc_y = b->alloc_y;
  copy_image(*b, hold_img.rec);
}

// Draws one window frame from the held copy, at the place the last ordinary frame used. The notice
// is set before the frame so that the menu can draw it, and taken back afterwards even when no
// frame could begin.
void hold_notice(int done, int total) {
  if (!hold_img.rec.image || !ip_place.valid) return;
  if (g_menu_notice_hook) g_menu_notice_hook(done, total);
  if (vk_frame_begin(kBlack)) {
    VkCommandBuffer cb = vk_cmd();
    vk_present_draw(cb, &hold_img.rec, ip_place.rect[0], ip_place.rect[1], ip_place.rect[2], ip_place.rect[3],
                    ip_place.params);
    if (g_menu_render_hook) g_menu_render_hook(cb, g_vk.win_w, g_vk.win_h);
    vk_frame_end(nullptr);
  }
  if (g_menu_notice_hook) g_menu_notice_hook(0, 0);
}

// ---- Build hold bookkeeping.
uint64_t hold_skips_seen = 0, hold_draws_seen = 0, hold_all_skips_seen = 0;
// hold_start is 0 outside a hold. It stays set over consecutive held frames, so the logged time
// and the notice's delay count from the first of them.
uint64_t hold_start = 0, hold_done_at_start = 0;

// ---- Present spacing.
ip_space_stats space{};
// 0 until the first present, which therefore has no gap and no wait.
uint64_t ip_last_present = 0;

// ---- Profiling of the present's phases (CORVHOST_VK_PROF).
enum { PP_SUBMIT, PP_ACQUIRE, PP_SCALE, PP_BLIT, PP_OVERLAY, PP_END, PP_PHASES };
uint64_t pp_ns[PP_PHASES] = {};
uint64_t pp_presents = 0, pp_total = 0;
uint64_t pp_t = 0;
bool prof_on(void) {
  static const bool on = env_on("CORVHOST_VK_PROF");
  return on;
}
// Charges the time since the previous mark to `phase`, so the marks must follow the order of the
// work. backend_present_now sets the starting point.
void pp_mark(int phase) {
  if (!prof_on()) return;
  const uint64_t now = plat_now_ns();
  pp_ns[phase] += now - pp_t;
  pp_t = now;
}

// ---- GPU split between presents.
uint64_t split_prev[4] = {}, waits_prev[3] = {}, gpu_wait_prev = 0;
// The counters behind the split only grow, so the first reading serves just as the base for later
// differences.
bool split_primed = false;

// ---- Diagnostics and the FPS line.
struct frame_list {
  std::vector<uint64_t> frames;
  size_t next = 0;
  bool read = false;
};
// Reads the variable once, even when it is unset. Parsing stops at the first thing that is not a
// number and keeps what came before: "120,x" gives 120, and a trailing comma adds nothing.
void list_read(frame_list &l, const char *name) {
  if (l.read) return;
  l.read = true;
  const char *v = env(name);
  while (v && *v) {
    char *end = nullptr;
    const unsigned long long f = strtoull(v, &end, 10);
    if (end == v) break;
    l.frames.push_back(f);
    v = *end == ',' ? end + 1 : end;
    if (*end != ',') break;
  }
}

uint64_t fps_last_ns = 0, fps_last_frames = 0, fps_prev_present = 0;
double fps_max_gap_ms = 0;
uint64_t memory_next_ms = 60000;

// Measures the gap to the previous call each time and logs an average once per interval: 120
// frames in 2.0 s make 60 fps. The first call only sets the starting point.
void fps_line(uint64_t frame) {
  const uint64_t now = plat_now_ns();
  if (fps_prev_present) {
    const double gap = double(now - fps_prev_present) / kMs;
    if (gap > fps_max_gap_ms) fps_max_gap_ms = gap;
    static const long hitch_ms = env_long("CORVHOST_LOG_HITCH_MS", 0);
    if (hitch_ms > 0 && gap > double(hitch_ms))
      plain("[hitch] t=%.2f frame %llu gap %.0f ms\n", double(SDL_GetTicks()) / 1000.0, (unsigned long long)frame,
            gap);
  }
  fps_prev_present = now;
  // Unset, zero, negative and unreadable values all give 2 seconds.
  static const double interval_s = [] {
    const char *v = env("CORVHOST_FPS_INTERVAL");
    const double d = v ? atof(v) : 2.0;
    return d > 0 ? d : 2.0;
  }();
  if (!fps_last_ns) {
    fps_last_ns = now;
    fps_last_frames = frame;
  }
  const double dt = double(now - fps_last_ns) / 1e9;
  if (dt >= interval_s) {
    const double fps = double(frame - fps_last_frames) / dt;
    char prof[512] = "";
    if (prof_on() && pp_presents) {
      // Presents times nanoseconds per millisecond, so each quotient is an average in ms:
      // 240,000,000 ns over 120 presents is 2 ms. The rest is held at 0, since an unsigned
      // difference would wrap.
      const double n = double(pp_presents) * double(kMs);
      uint64_t phases = 0;
      for (uint64_t v : pp_ns) phases += v;
      snprintf(prof, sizeof prof,
               " | present/frame submit %.3f acquire %.3f scale %.3f blit %.3f overlay %.3f end %.3f rest %.3f ms",
               double(pp_ns[PP_SUBMIT]) / n, double(pp_ns[PP_ACQUIRE]) / n, double(pp_ns[PP_SCALE]) / n,
               double(pp_ns[PP_BLIT]) / n, double(pp_ns[PP_OVERLAY]) / n, double(pp_ns[PP_END]) / n,
               double(pp_total > phases ? pp_total - phases : 0) / n);
      memset(pp_ns, 0, sizeof pp_ns);
      pp_presents = pp_total = 0;
    }
    vlog("t=%.1f frame %llu %.1f fps max %.0fms level %s (%s%s)\n", double(SDL_GetTicks()) / 1000.0,
         (unsigned long long)frame, fps, fps_max_gap_ms, game_level_name(), renderer_stats(), prof);
    fps_last_ns = now;
    fps_last_frames = frame;
    fps_max_gap_ms = 0;
  }
  // First after one minute of SDL time, then in steps of ten: 60,000 ms, 660,000 ms and so on.
  if (SDL_GetTicks() >= memory_next_ms) {
    vk_log_memory("playing");
    memory_next_ms += 600000;
  }
}

// Whether the work after this present, that of game frame `next`, is a debug
// frame. Decided here, by the thread that runs that work (the render
// thread, or the game thread without one): the flag is read by every pass
// end and draw, and the game thread runs up to a frame ahead, so a flag it
// set would be read unordered and apply to the wrong frame's work.
void debug_frame_next(uint64_t next) {
  static const long debug_first = env_long("CORVHOST_DEBUG_FRAME", -1);
  static const long debug_count = [] {
    const long c = env_long("CORVHOST_DEBUG_FRAMES", 1);
    return c < 2 ? 1 : c;
  }();
  // A request replaces the first frame but keeps the count: taken before frame 500 with a count of
  // 3, it covers 500, 501 and 502.
  static long first = debug_first;
  // The window thread raises the request (F9).
  if (__atomic_exchange_n(&g_debug_frame_request, uint8_t{0}, __ATOMIC_ACQ_REL)) first = long(next);
  g_debug_frame = first >= 0 && long(next) >= first && long(next) < first + debug_count;
}

// The end of a run that only wanted a capture: the back end is shut down
// here, while the driver and its layers are whole (exit handlers of
// libraries loaded later run before the runtime's own), then the exit
// handler prints the validation summary and ends with code 0.
[[noreturn]] void end_after_shot(void) {
  backend_quit();
  fflush(stderr);
  exit(0);
}

// Runs after the frame was ended or held, for re-presents too, so one frame number can come here
// more than once.
void diagnostics(uint64_t frame, vk_texture *image) {
  if (prof_on()) vk_prof_frame(frame, plat_now_ns());
  // A frame profiled on the GPU is reported once it was presented.
  if (g_gpuprof_frame) {
    g_gpuprof_frame = false;
    vk_gpuprof_report();
  }
  static const char *const gpuprof_file = env("CORVHOST_GPUPROF_FILE");
  static uint64_t demand_from = 0;
  static int demand_left = 0;
  // The file is looked for on every 60th frame only, to spare a system call per frame. Removing it
  // makes each creation one request.
  if (gpuprof_file && frame % 60 == 0 && access(gpuprof_file, F_OK) == 0) {
    unlink(gpuprof_file);
    demand_from = frame + 1;
    demand_left = 10;
    plain("[gpuprof] on demand: 10 frames from %llu\n", (unsigned long long)demand_from);
  }
  // The flag has to be up before the work to be measured is recorded, so it is set one frame
  // ahead.
  const uint64_t next = frame + 1;
  bool profile_next = false;
  // Ten single frames, 30 apart: a file found at frame 600 gives 601, 631 and so on up to 871.
  if (demand_left > 0 && next >= demand_from && (next - demand_from) % 30 == 0) {
    profile_next = true;
    demand_left--;
  }
  static frame_list gpuprof_at;
  list_read(gpuprof_at, "CORVHOST_GPUPROF_AT");
  for (uint64_t f : gpuprof_at.frames) profile_next = profile_next || f == next;
  if (profile_next) g_gpuprof_frame = true;

  if (g_debug_frame) plain("===== debug frame %llu =====\n", (unsigned long long)frame);

  static frame_list shot_at;
  list_read(shot_at, "CORVHOST_SHOT_AT");
  while (shot_at.next < shot_at.frames.size() && shot_at.frames[shot_at.next] < frame) shot_at.next++;
  // A captured entry is used up, so a re-present with the same number does not save it again.
  // Without an image the entry stays for a later present of that frame.
  if (shot_at.next < shot_at.frames.size() && shot_at.frames[shot_at.next] == frame && image) {
    shot_at.next++;
    mkdir("build", 0777);
    mkdir("build/frames", 0777);
    char path[64];
    snprintf(path, sizeof path, "build/frames/frame_%05llu.png", (unsigned long long)frame);
    renderer_save_texture_tex(image, path);
  }

  static const long every = env_long("CORVHOST_SCREENSHOT_EVERY", 0);
  static const char *const from_env = env("CORVHOST_SCREENSHOT_FROM");
  static const uint64_t from = from_env ? strtoull(from_env, nullptr, 10) : 0;
  // Testing against `from` first keeps the unsigned difference from wrapping. Every 100 from 250
  // saves 250, 350, 450.
  if (every > 0 && image && frame >= from && (frame - from) % uint64_t(every) == 0) {
    char path[64];
    mkdir("build", 0777);
    if (from_env) {
      mkdir("build/frames", 0777);
      snprintf(path, sizeof path, "build/frames/frame_%05llu.png", (unsigned long long)frame);
    } else {
      snprintf(path, sizeof path, "build/frame_%05llu.png", (unsigned long long)frame);
    }
    renderer_save_texture_tex(image, path);
    if (!from_env && env_on("CORVHOST_EXIT_AFTER_SHOT")) end_after_shot();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle.

void backend_init(void) {
  // Woken when the window loop raises it: a polling sleep added up to its
  // period to every start's first frame.
  while (!ui_ready.load(std::memory_order_acquire)) ui_ready.wait(0, std::memory_order_acquire);
  // g_vk may be read only after the wait, as the device and the swapchain exist once ui_ready is
  // up.
  vlog("%s, swapchain %ux%u\n", g_vk.props.deviceName, g_vk.win_w, g_vk.win_h);
}

// Stops from the front of the chain to its end: the render queue, the recorder, then the GPU. Only
// then is nothing left that uses the textures being dropped. g_last_presented is cleared so that
// no later re-present names a texture from before the reset.
void backend_reset(void) {
  g_last_presented.store(nullptr);
  if (!g_vk.dev) return;
  rq_drain();
  rec_drain();
  vk_wait_idle();
  vk_textures_reset();
  vk_exec_reset();
  g_last_presented.store(nullptr);
}

void backend_guest_memory_reset(void) {}

// The queue is drained first, so that no present queued earlier covers the black frame.
void backend_clear_window(void) {
  if (rq_stopping() || !g_vk.dev) return;
  rq_drain();
  if (vk_frame_begin(kBlack)) vk_frame_end(nullptr);
}

// end_after_shot and the device's quit hook both lead here, and the exchange lets only the first
// caller through; a second returns at once without waiting for it. The render thread stops before
// the recorder it feeds, and the pipeline cache is saved once the GPU is idle.
void backend_quit(void) {
  if (quit_once.exchange(1)) return;
  const bool trace = env_on("CORVHOST_VK_TRACE");
  if (trace) vlog("quit: stopping the render thread\n");
  rq_stop();
  if (trace) vlog("quit: stopping the recorder\n");
  rec_quit();
  if (!g_vk.dev) return;
  if (trace) vlog("quit: waiting for the GPU\n");
  vk_wait_idle();
  if (trace) vlog("quit: saving the pipeline cache\n");
  vk_pipeline_cache_save();
}

void backend_represent(void) {
  // With nothing presented yet the frame is black, with the overlay over
  // it: a name entry the game asks for before its first image still shows.
  texture_host *t = g_last_presented.load();
  if (!g_vk.dev) {
    // About one frame at 60 Hz, so that a caller repeating this in a loop does not spin.
    usleep(16000);
    return;
  }
  // The counter holds the number of presents made, so the last frame is one less: 813 gives 812,
  // and 0 stays 0.
  const uint64_t n = g_present_count.load(std::memory_order_relaxed);
  const uint64_t frame = n ? n - 1 : 0;
  if (rq_on()) {
    rq_present(t, frame, false);
  } else {
    // Tells backend_present_now that this is a repeat, which on the queue's path it learns from
    // rq_present_is_repeat.
    direct_repeat = true;
    backend_present_now(t, frame);
    direct_repeat = false;
  }
}

uint64_t vk_frame_counter(void) { return renderer_exec_frame(); }

// ---------------------------------------------------------------------------
// The game thread's present.

void backend_present(texture_host *texture) {
  const uint64_t t0 = plat_now_ns();
  // Stored before the present is queued, because a repeat reads the texture from here when it
  // runs.
  g_last_presented.store(texture);
  // Frames are numbered from 0, so the count before this present is its number. The hooks below
  // get the count after it, one higher.
  const uint64_t n = g_present_count.load(std::memory_order_relaxed);
  if (rq_on())
    rq_present(texture, n, true);
  else
    backend_present_now(texture, n);
  const uint64_t t1 = plat_now_ns();
  g_present_ns += t1 - t0;
  const uint64_t count = n + 1;
  g_present_count.store(count, std::memory_order_relaxed);
  pace_frame();
  input_frame(count);

  static const long slow_ms = env_long("CORVHOST_SIM_SLOW_FRAME_MS", 0);
  static const long slow_until = env_long("CORVHOST_SLOW_FRAME_UNTIL", 0);
  // The simulated slowness starts at present 2601 and ends before CORVHOST_SLOW_FRAME_UNTIL, or
  // never when that is 0.
  if (slow_ms > 0 && count >= 2601 && (slow_until <= 0 || count < uint64_t(slow_until))) usleep(useconds_t(slow_ms) * 1000);

  // The address of an undefined weak function is null, so it must be tested before the call.
  if (fnprof_frame) fnprof_frame(count);
  reboot_test_frame(long(count));
  vk_level_change_check();
  // Counts everything since the present returned, the wait in pace_frame included.
  g_hooks_ns += plat_now_ns() - t1;
}

// ---------------------------------------------------------------------------
// The presenting thread's present.

void backend_present_now(texture_host *texture, uint64_t frame) {
  const bool repeat = rq_present_is_repeat() || direct_repeat;
  // A re-present shows what was presented last now: a texture destroyed
  // since the re-present was queued is no longer named there.
  if (repeat) texture = g_last_presented.load();
  pp_t = prof_on() ? plat_now_ns() : 0;
  const uint64_t pp_start = pp_t;

  vk_texture *image = texture ? vk_tex(texture, 0) : nullptr;
  if (image) renderer_texture_mark_presented(texture);
  // The game's work is submitted before the waits below, so the GPU can get on with it while this
  // thread is blocked.
  vk_end_pass();
  renderer_submit();
  pp_mark(PP_SUBMIT);

  bool held = false;
  if (!repeat) {
    // In mode 2 the hold still waits for the builds, but without a notice, and `held` ends up
    // false, so the frame is shown all the same.
    const bool mode2 = interp_wanted() == 2;
    const uint64_t t0 = plat_now_ns();
    held = vk_build_hold(hold_begin, mode2 ? nullptr : hold_notice) && !mode2;
    g_blocked_ns += plat_now_ns() - t0;
    // A held frame leaves this alone: it goes on naming the picture from before the hold.
    if (!held) g_vk_shown = texture;
    interp_present_betweens(texture, image, frame);
  }

  bool begun = false;
  // A held frame begins no window frame here, so it is not drawn and the window keeps its last
  // picture.
  if (!held) {
    const uint64_t t0 = plat_now_ns();
    begun = vk_frame_begin(kBlack);
    const uint64_t dt = plat_now_ns() - t0;
    if (dt > 30 * kMs) RT_LOG_CAPPED(20, vlog, "acquire blocked %llums\n", (unsigned long long)(dt / kMs));
  }
  // This phase also contains the build hold and the in-between frames, since the last mark was set
  // before them.
  pp_mark(PP_ACQUIRE);

  if (begun) {
    // The GPU split since the previous present.
    double game_ms = -1, window_ms = -1;
    uint64_t split[4];
    if (vk_gpu_split_ns(split)) {
      uint64_t waits[3];
      for (int i = 0; i < 3; i++) waits[i] = g_vk_frame_waits[i].load(std::memory_order_relaxed);
      const uint64_t gpu_wait = vk_cum_wait_ns();
      if (split_primed) {
        static const bool counts = [] {
          const char *v = env("CORVHOST_DYNRES_COUNT_PRESENT");
          return !v || atoi(v) != 0;
        }();
        dyn_split s{};
        s.game_ms = double(split[0] - split_prev[0]) / kMs;
        s.window_ms = double(split[1] - split_prev[1]) / kMs;
        s.span_ms = double(split[2] - split_prev[2]) / kMs;
        s.frames = double(split[3] - split_prev[3]);
        s.slot_ms = double(waits[0] - waits_prev[0]) / kMs;
        s.acquire_ms = double(waits[1] - waits_prev[1]) / kMs;
        s.present_ms = double(waits[2] - waits_prev[2]) / kMs;
        // Slot waits have their own field and are taken out of the total here; a negative
        // remainder counts as 0.
        const double other = double(gpu_wait - gpu_wait_prev) / kMs - s.slot_ms;
        s.other_ms = other > 0 ? other : 0;
        s.counts = counts;
        output_scale_note_split(s);
        // Timestamps are folded when slots are reused, so one present can
        // bring several frames or none: per frame, unknown without one.
        if (s.frames > 0) {
          // 24 ms over 3 frames gives 8 ms. Both values stay at -1 when nothing is known.
          game_ms = s.game_ms / s.frames;
          if (counts) window_ms = s.window_ms / s.frames;
        }
      }
      memcpy(split_prev, split, sizeof split);
      memcpy(waits_prev, waits, sizeof waits);
      gpu_wait_prev = gpu_wait;
      split_primed = true;
    }

    output_scale_result r{};
    output_scale(g_vk.win_w, g_vk.win_h, 0, double(plat_now_ns()) / 1e9, game_ms, window_ms, &r);
    output_scale_log(frame, g_vk.win_w, g_vk.win_h, r);
    // The image drawn below is already rendered, so a new scale can only affect what the game
    // draws after this present.
    renderer_set_alloc_scale(float(r.alloc_x), float(r.alloc_y));
    renderer_set_scale(float(r.render_x), float(r.render_y));
    pp_mark(PP_SCALE);

    float params[8] = {renderer_origin_lower_left() ? 1.0f : 0.0f, 0, 0, 0, 0, 0, 1, 1};
    float *crop = vk_shot_crop();
    crop[0] = crop[1] = 0;
    crop[2] = crop[3] = 1;
    // Kept for hold_notice, which draws without working out a scale of its own.
    ip_place.rect[0] = float(r.dst_x);
    ip_place.rect[1] = float(r.dst_y);
    ip_place.rect[2] = float(r.dst_w);
    ip_place.rect[3] = float(r.dst_h);
    memcpy(ip_place.params, params, sizeof params);
    ip_place.valid = true;
    VkCommandBuffer cb = vk_cmd();
    // `image` is null when nothing was presented yet; the window frame and the overlay are made
    // even so.
    vk_present_draw(cb, image, ip_place.rect[0], ip_place.rect[1], ip_place.rect[2], ip_place.rect[3], params);
    pp_mark(PP_BLIT);

    static const long menu_at = env_long("CORVHOST_MENU_AT", 0);
    // This number counts from 1, so a value of 1 means frame 0. CORVHOST_WINDOW_SHOT below counts
    // the same way, while CORVHOST_SHOT_AT is compared with the frame number itself.
    if (menu_at > 0 && frame + 1 == uint64_t(menu_at) && g_menu_test_open_hook) g_menu_test_open_hook();
    if (g_menu_render_hook) g_menu_render_hook(cb, g_vk.win_w, g_vk.win_h);
    pp_mark(PP_OVERLAY);

    static const long shot_frame = env_long("CORVHOST_WINDOW_SHOT", 0);
    char path[256] = "";
    bool shot_exit = false;
    if (!repeat && shot_frame > 0 && frame + 1 == uint64_t(shot_frame)) {
      const char *p = env("CORVHOST_SHOT_PATH");
      snprintf(path, sizeof path, "%s", p ? p : "build/window.png");
      shot_exit = env_on("CORVHOST_EXIT_AFTER_SHOT");
    } else if (g_window_shot_request[0]) {
      snprintf(path, sizeof path, "%s", g_window_shot_request);
      // Cleared when taken, so one request gives one capture. When the capture from the
      // environment falls on the same present, the request waits for the next.
      g_window_shot_request[0] = 0;
    }
    // Any wait for spacing comes after the drawing is recorded and right before the frame is
    // ended, so recording time does not add to the interval.
    ip_space();
    // The in-between sequence names a file only when neither capture above wants this frame.
    if (!path[0] && !repeat) {
      if (const char *seq = interp_shot_path()) snprintf(path, sizeof path, "%s", seq);
    }
    vk_frame_end(path[0] ? path : nullptr);
    pp_mark(PP_END);
    if (shot_exit) end_after_shot();
  } else {
    // No window frame will carry the commands recorded since the first submit, such as the hold's
    // copy, so they are submitted here.
    renderer_submit();
  }

  if (prof_on()) {
    pp_presents++;
    pp_total += plat_now_ns() - pp_start;
  }
  diagnostics(frame, image);
  // Repeats are not new game frames: counting them would distort the FPS line and move the debug
  // frames.
  if (!repeat) {
    fps_line(frame);
    debug_frame_next(frame + 1);
  }
}

namespace {
// The NVN device's start and window present, the render queue's present and
// the device's exit handler reach the present path through these.
struct present_hooks {
  // Runs during static initialisation, so the hooks are in place before main starts.
  present_hooks() {
    g_nvn_backend_init_hook = backend_init;
    g_nvn_present_hook = backend_present;
    g_rq_present_hook = backend_present_now;
    g_vk_quit_hook = backend_quit;
  }
} g_present_hooks;
}  // namespace

// ---------------------------------------------------------------------------
// The build hold.

bool vk_build_hold(void (*begin)(void), void (*notice)(int done, int total)) {
  // A frame is incomplete when the count of draws skipped for unfinished builds has moved since
  // the last hold. If it has not, a running hold is over and the frame can be shown.
  const uint64_t skips = vk_exec_build_skips();
  if (skips == hold_skips_seen) {
    hold_start = 0;
    return false;
  }
  const uint64_t now = plat_now_ns();
  if (!hold_start) {
    hold_start = now;
    hold_done_at_start = shader_compiles_total();
    if (begin) begin();
  }
  const int pending_at_entry = vk_builds_pending();
  // The ten second limit below runs from this entry, while the notice's first second runs from the
  // start of the whole hold.
  const uint64_t entered = now;
  uint64_t last_notice = 0;
  for (;;) {
    const int pending = vk_builds_pending();
    if (pending <= 0) break;
    const uint64_t t = plat_now_ns();
    if (t - entered > 10000 * kMs) break;
    // Short holds show no notice: the first comes after one second, later ones at least 250 ms
    // apart.
    if (notice && t - hold_start > 1000 * kMs && t - last_notice > 250 * kMs) {
      // Finished builds since the hold began, with those still pending added for the total: 30
      // done and 12 pending read as 30 of 42.
      const int done = int(shader_compiles_total() - hold_done_at_start);
      notice(done, done + pending);
      last_notice = t;
    }
    usleep(1000);
  }
  const uint64_t draws = vk_exec_draws_total();
  const uint64_t all_skips = vk_exec_skips_total();
  RT_LOG_CAPPED(200, vlog, "frame held %.0f ms for %d shader / pipeline builds (%llu draws waiting, %llu drawn)\n",
                double(plat_now_ns() - hold_start) / kMs, pending_at_entry,
                (unsigned long long)(skips - hold_skips_seen), (unsigned long long)(draws - hold_draws_seen));
  vk_exec_note_held(all_skips - hold_all_skips_seen);
  // The value read at entry is stored, not a fresh one, so skips counted during the wait make the
  // next present look again.
  hold_skips_seen = skips;
  hold_draws_seen = draws;
  hold_all_skips_seen = all_skips;
  // Also reached when the time limit ended the wait, so the caller holds this frame either way.
  return true;
}

// ---------------------------------------------------------------------------
// In-between helpers.

bool ip_hold(texture_host *texture, bool restore) {
  vk_texture *b = texture ? texture->backend : nullptr;
  // Restoring copies the kept image back over the texture, which must still have the size it was
  // saved with. It fails when nothing was saved or the texture has no image.
  if (restore) {
    if (!ip_held.rec.image || !b || !b->image) return false;
    copy_image(ip_held.rec, *b);
    return true;
  }
  if (!drawable_colour(b)) return false;
  if (ip_held.rec.image && (ip_held.rec.width != b->width || ip_held.rec.height != b->height ||
                            ip_held.rec.format != b->format)) {
    // Replays may still read the old copy.
    rec_drain();
    vk_wait_idle();
  }
  if (!held_make(ip_held, *b)) return false;
  copy_image(*b, ip_held.rec);
  return true;
}

// Delays a present that comes too soon after the last one and keeps the statistics ip_space_take
// hands out. The time is taken after any sleep, so the next interval starts from the real wake-up.
void ip_space(void) {
  static const bool spacing = [] {
    const char *v = env("CORVHOST_INTERP_SPACING");
    return !v || atoi(v) != 0;
  }();
  uint64_t now = plat_now_ns();
  if (spacing && ip_hz > 0 && ip_last_present) {
    // At 120 Hz this is 8.08 ms after the last present, a little less than the 8.33 ms period.
    const uint64_t target = ip_last_present + uint64_t(0.97e9 / ip_hz);
    // Testing that the target lies ahead keeps the unsigned difference from wrapping, and the
    // limit keeps the sleep under 50 ms.
    if (target > now && target - now < 50 * kMs) {
      SDL_DelayPrecise(target - now);
      const uint64_t woke = plat_now_ns();
      g_blocked_ns += woke - now;
      // Waking more than half a period late counts as overslept, 4.17 ms at 120 Hz.
      if (double(woke - target) > 0.5e9 / ip_hz) space.overslept++;
      now = woke;
    }
  }
  if (ip_last_present && ip_hz > 0) {
    const double gap_ms = double(now - ip_last_present) / kMs;
    // More than one and a half periods counts as a gap, 12.5 ms at 120 Hz.
    if (gap_ms > 1500.0 / ip_hz) space.gaps++;
    if (gap_ms > space.gap_max_ms) space.gap_max_ms = gap_ms;
  }
  space.presents++;
  ip_last_present = now;
}

// Reading also clears, so each call covers the presents since the one before.
ip_space_stats ip_space_take(void) {
  const ip_space_stats s = space;
  space = ip_space_stats{};
  return s;
}
