// The start screen's shared state between its threads: the setup worker and
// the shader preparation publish while the screen reads, every frame, under
// the lock or through atomics. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/data/rt_paths.h"
#include "support/test_tmp.h"

#include "ui/start/launcher_busy.h"
#include "ui/start/launcher_setup.h"
#include "ui/start/launcher_state.h"

namespace {

// The setup worker publishes its job and busy flag under the lock while the
// screen copies them every frame and reads the progress atomics.
TEST(LauncherState, WorkerAndScreenShareTheJobOnlyUnderTheLock) {
  g_root = "/nonexistent";
  for (int round = 0; round < 50; round++) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_busy = true;
    }
    std::thread worker([] {
      g_build_frac = 0.3f;
      extract_thread(nullptr);
    });
    std::thread prep([] {
      g_bg_prep = true;
      prepare_shaders(true);
      g_bg_prep = false;
    });
    bool busy = true;
    while (busy) {
      const launcher_job j = launcher_job_copy();
      busy = j.busy;
      (void)busy_fraction(false, false);
      if (!busy) {
        EXPECT_TRUE(j.failed);
        EXPECT_FALSE(j.title.empty());
      }
    }
    worker.join();
    prep.join();
  }
  g_build_frac = -1;
}

// A real setup on the worker's thread (find, copy, then a build that finds
// no tools here) while the screen copies the job every frame, reads the
// progress and the RomFS facts, a dialog answers on its own thread and the
// overlay asks to cancel.
TEST(LauncherState, ARealSetupRunsBesideTheScreenTheDialogAndTheCancel) {
  static test_tmp_dir tmp("start-state-");
  ASSERT_FALSE(tmp.path.empty());
  setenv("CORVHOST_DATA_ROOT", tmp.path.c_str(), 1);
  rt_paths_init();
  g_root = "extracted";
  for (int round = 0; round < 3; round++) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_src = VELL_TESTGAME_GAME_DIR;
      g_busy = true;
    }
    std::thread worker(extract_thread, nullptr);
    std::thread dialog([] {
      const char *one[] = {VELL_TESTGAME_GAME_DIR, nullptr};
      for (int i = 0; i < 20; i++) picked(nullptr, one, 0);
    });
    bool busy = true;
    int frames = 0;
    while (busy) {
      const launcher_job j = launcher_job_copy();
      busy = j.busy;
      (void)busy_fraction(false, false);
      (void)g_romfs_count.load();
      (void)g_romfs_bytes.load();
      (void)g_files_changes.load();
      if (++frames == 50) g_cancel_build = true;
      if (!busy) EXPECT_FALSE(j.title.empty());
    }
    worker.join();
    dialog.join();
    // The copy is whole whatever the build did.
    EXPECT_TRUE(std::filesystem::exists(tmp.path + "/extracted/exefs/main"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path + "/extracted/.extract"));
  }
}

}  // namespace
