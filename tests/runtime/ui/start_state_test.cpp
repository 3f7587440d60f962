// The start screen's shared state between its threads: the setup worker and
// the shader preparation publish while the screen reads, every frame, under
// the lock or through atomics. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>

#include "ui/launcher_busy.h"
#include "ui/launcher_setup.h"
#include "ui/launcher_state.h"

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

}  // namespace
