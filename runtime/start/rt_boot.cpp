#include "rt_boot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <SDL3/SDL.h>

#include "cpu.h"
#include "core/loader/game_version.h"
#include "core/loader/gamelib.h"
#include "hle/movie/hle_movie.h"
#include "core/loader/hle_registry.h"
#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "core/kernel/kernel_thread.h"
#include "core/loader/loader.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/present/vk_present.h"
#include "nvn/vulkan/present/vk_swapchain.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "ui/start/launcher.h"
#include "platform/plat_clock.h"
#include "start/rt_play_lock.h"
#include "platform/plat_mem.h"
#include "core/loader/rt_dispatch.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"
#include "core/loader/rt_npdm.h"
#include "core/boot/rt_reboot.h"
#include "core/boot/rt_romfs.h"
#include "core/data/settings.h"
#include "setup/setup_stage.h"

RT_LOG_DEFINE(rlog, "[reboot] ")
RT_LOG_DEFINE(blog, "[boot] ")

namespace {
// The movie decoder hands its frames to the texture code. The graphics
// layers never reach the guest services, so the boot loop, which has both,
// joins them.
struct movie_frame_hooks {
  movie_frame_hooks() {
    g_movie_upload_nv12_hook = renderer_upload_nv12;
    g_movie_upload_rgba_hook = renderer_upload_rgba;
  }
} g_movie_frame_hooks;
}  // namespace

void reboot_idle(void) {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (ev.type == SDL_EVENT_QUIT) {
      fprintf(stderr, "window closed\n");
      backend_quit();
      exit(0);
    }
  }
}

namespace {
const char kNnInitStart[] = "_ZN2nn4init5StartEmmPFvvES2_S2_";


// The setup protocol's code for "no game files": what the runtime answers
// when nothing at all is set up.
constexpr int kNothingSetUp = 8;

void say_what_to_repair(const char *what) {
  blog("the game can't start: %s\n", what);
  blog("set the game files up again: Set up on the start screen, or vellrun --setup <your game folder>\n");
}

// Game files or game code that cannot run end through the fatal path: its
// "FATAL:" line is what the launcher and the crash dialog explain to the
// player (a player who started the game from the desktop sees nothing
// else), after the line that says how to repair them.
[[noreturn]] void cannot_start(const char *what) {
  say_what_to_repair(what);
  rt_fatal_msg("%s\n", what);
  rt_fatal_trace();
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void boot_once(const char *game_folder) {
  std::string exefs = std::string(game_folder) + "/exefs";
  std::string npdm = exefs + "/main.npdm";
  const std::string romfs = std::string(game_folder) + "/romfs";
  if (!*rt_romfs_dir()) rt_romfs_dir_set(romfs.c_str());

  char msg[1400];
  // Nothing set up at all is no failure of the runtime: it says so and ends
  // with the setup protocol's code, without a crash report.
  if (!exists(exefs) && !exists(romfs) && !exists(romfs + ".bin")) {
    snprintf(msg, sizeof msg, "no game files are set up in %s", game_folder);
    say_what_to_repair(msg);
    fflush(stderr);
    exit(kNothingSetUp);
  }
  if (!game_version_select(game_folder, msg, sizeof msg)) cannot_start(msg);
  // Loading the library runs its code (its constructors, its table) on this
  // thread: a fault there is reported like one in the game, never a bare
  // signal.
  rt_fatal_thread_start();
  if (!gamelib_load(game_folder, msg, sizeof msg)) cannot_start(msg);
  // The program description and the modules as the service manager and the
  // loader will read them, refused with the same words as the setup's
  // status uses. A description that is not there at all leaves the main
  // thread its default priority and stack and every service allowed.
  if (exists(npdm) && !npdm_check(npdm.c_str(), SETUP_BASE_PROGRAM_ID, msg, sizeof msg)) cannot_start(msg);
  if (!loader_check_exefs(exefs.c_str(), msg, sizeof msg)) {
    say_what_to_repair(msg);
    // The loader meets the same damage and ends with its own message.
    loader_load(exefs.c_str());
    rt_fatal_msg("%s\n", msg);
    rt_fatal_trace();
  }
  if (!exists(romfs) && !exists(romfs + ".bin")) {
    snprintf(msg, sizeof msg, "the game data (%s) are missing", romfs.c_str());
    cannot_start(msg);
  }
  loader_load(exefs.c_str());
  settings_load();
  kernel_init();
  dispatch_init();
  ipc_set_service_access(npdm.c_str());

  int priority = 44;
  uint32_t stack = 0x100000;
  npdm_main_thread(npdm.c_str(), &priority, &stack);
  blog("main thread: prio %d, stack 0x%x\n", priority, stack);

  uint64_t entry = loader_find_symbol(kNnInitStart);
  if (!entry) {
    rt_fatal_msg("nn::init::Start not found\n");
    rt_fatal_trace();
  }
  kernel_thread *main_thread = kernel_create_main_thread(entry, stack, priority);
  uint64_t nothing = hle_register("<rtld_nothing>", rtld_nothing);
  uint64_t init_all = hle_register("<rtld_init_all>", rtld_init_all);
  kernel_run_main(main_thread, kernel_thread_handle(main_thread), 0, nothing, init_all, nothing);
}

// While the game plays it holds the data root (the working folder) shared:
// a setup, which needs it alone, is refused instead of replacing the game's
// files and library under it. A setup already running is waited for.
int hold_data_folder(void) {
  const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    blog("a setup is running on this data folder: the game starts when it has finished\n");
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  return fd;
}

void teardown(void) {
  uint64_t t0 = plat_now_ns();
  kernel_stop_threads(reboot_idle);
  backend_clear_window();
  backend_reset();
  int hooks = reset_hooks_run();
  kernel_reset();
  if (!plat_reset_guest(GUEST_LO, GUEST_HI)) {
    rt_fatal_msg("cannot reset guest memory\n");
    rt_fatal_trace();
  }
  backend_guest_memory_reset();
  g_nmodules = 0;
  rt_reboot_clear();
  rlog("game torn down in %llums (%d reset hooks)\n", (unsigned long long)((plat_now_ns() - t0) / 1000000),
       hooks);
}
}  // namespace

int rt_boot_loop(const char *game_folder, bool start_screen_first, bool no_launcher) {
  // The shader compiler's set-up waits until the first frame is behind (or
  // for the first compile, which needs it then): started with the window, the
  // device and the game's own start, it took a third of the CPU of a start
  // that draws nothing, on cores the first frame needed.
  vk_spirv_warm_start(vk_frames_shown);
  // The Vulkan drivers load (for a software driver its compiler's library,
  // tens of milliseconds) while the game's code loads and SDL connects to
  // the display.
  vk_driver_preload_start();
  bool start_screen = start_screen_first;
  // Held from the first boot to the return to the start screen, across the
  // game's own reboots, so that no second game slips in between two boots.
  int play_lock = -1;
  for (;;) {
    if (start_screen) launcher_run(game_folder);
    if (play_lock < 0) {
      char why[256];
      play_lock = rt_play_lock_take(why, sizeof why);
      if (play_lock == RT_PLAY_BUSY) rt_play_refused(why);
    }
    const int playing = hold_data_folder();
    boot_once(game_folder);
    int kind = ui_run();
    teardown();
    if (playing >= 0) close(playing);  // the start screen may set up again
    if (kind == REBOOT_TITLE && no_launcher) {
      fprintf(stderr, "[main] CORVHOST_NO_LAUNCHER is set: not showing the start screen - exiting\n");
      exit(3);
    }
    start_screen = kind == REBOOT_TITLE;
    if (start_screen && play_lock >= 0) {
      close(play_lock);
      play_lock = -1;
    }
  }
}
