// Boot-loop pieces that need no game: the program description's main-thread
// values, the scripted reboot list of the present path, and the hooks
// through which the lower layers reach the higher ones, as the whole runtime
// links them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hle/input/bind_tables.h"
#include "hle/fs/hle_fs_romfs.h"
#include "hle/fs/hle_fs_save.h"
#include "hle/movie/hle_movie.h"
#include "hle/services/hle_nvn_boot.h"
#include "hle/input/input_script.h"
#include "hle/input/input_state.h"
#include "core/kernel/kernel_thread.h"
#include "nvn/present/pace.h"
#include "nvn/vulkan/present/ui_window.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "core/fatal/rt_crash.h"
#include "core/fatal/rt_diag.h"
#include "core/loader/rt_dispatch.h"
#include "core/frames/rt_display.h"
#include "core/fatal/rt_fatal.h"
#include "core/frames/rt_hitch.h"
#include "core/loader/rt_npdm.h"
#include "core/boot/rt_reboot.h"
#include "core/data/settings.h"
#include "setup/romfs_layout.h"
#include "support/test_tmp.h"
#include "ui/menu/menu.h"
#include "ui/menu/menu_name_entry.h"
#include "support/own_process.h"

namespace {

// The directory object is static, so it is made on the first call and shared by later ones;
// writing a name again replaces that file's contents. The stream is a temporary that closes at the
// end of its statement, so the bytes are on file before the path is returned.
std::string write_file(const std::string &name, const std::string &bytes) {
  static test_tmp_dir dir("rt-boot-test-");
  std::string path = dir.path + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Builds a zero-filled description of exactly len bytes with three fields set: the magic at 0, the
// priority byte at 0x0E and the stack size at 0x1C in host byte order. The stack field ends at
// 0x20, hence that bound. The magic is copied unchecked, so len must be at least 4.
std::string npdm(const char *magic, uint8_t prio, uint32_t stack, size_t len) {
  std::string b(len, '\0');
  memcpy(&b[0], magic, 4);
  if (len > 0x0E) b[0x0E] = (char)prio;
  if (len >= 0x20) memcpy(&b[0x1C], &stack, 4);
  return b;
}

TEST(RtBoot, MainThreadValuesFromTheProgramDescription) {
  struct Case {
    const char *name;
    std::string bytes;
    bool missing, ok;
    int prio;
    uint32_t stack;
  };
  // The 127 and 128 byte rows sit on either side of the smallest accepted length. Both fields
  // still fit in 127 bytes, so only the length can reject that row. A rejected or absent file must
  // give priority 44 and stack 0x100000, not the 49 and 0x80000 written in it.
  const Case cases[] = {
      {"good", npdm("META", 49, 0x80000, 128), false, true, 49, 0x80000},
      {"longer", npdm("META", 59, 0x100000, 4096), false, true, 59, 0x100000},
      {"short", npdm("META", 49, 0x80000, 127), false, false, 44, 0x100000},
      {"magic", npdm("ATEM", 49, 0x80000, 128), false, false, 44, 0x100000},
      {"missing", "", true, false, 44, 0x100000},
  };
  for (const Case &c : cases) {
    // The row's name doubles as the file name, so it has to be valid as one.
    std::string path = c.missing ? "/nonexistent/main.npdm" : write_file(c.name, c.bytes);
    // No row expects -1 or 0, so a failing load that left its outputs untouched would be caught.
    int prio = -1;
    uint32_t stack = 0;
    EXPECT_EQ(npdm_main_thread(path.c_str(), &prio, &stack), c.ok) << c.name;
    EXPECT_EQ(prio, c.prio) << c.name;
    EXPECT_EQ(stack, c.stack) << c.name;
    if (!c.missing) unlink(path.c_str());
  }
}

// The reboot list is read once and used up in a process: the case runs in a
// process of its own.
TEST(RtBoot, ScriptedRebootsFireInOrderAsFramesPass) {
  testsupport::in_own_process([] {
    // Must come before the first reboot_test_frame call, which may read the list.
    setenv("CORVHOST_REBOOT_AT", "300:boot,900:title", 1);
    testing::internal::CaptureStderr();
    reboot_test_frame(10);
    reboot_test_frame(299);
    EXPECT_EQ(rt_reboot_requested(), REBOOT_NONE);
    reboot_test_frame(300);
    EXPECT_EQ(rt_reboot_requested(), REBOOT_BOOT);
    reboot_test_frame(899);
    reboot_test_frame(1200);  // a frame past the entry still fires it
    EXPECT_EQ(rt_reboot_requested(), REBOOT_TITLE);
    reboot_test_frame(5000);  // the list is used up
    // The whole output is compared, so an entry firing twice, or anything at frame 5000, would
    // show as an extra line. The "title" entry is logged as "start screen".
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[reboot] requested (boot)\n[reboot] requested (start screen)\n");
  });
}

// Turns function pointers of different signatures into one comparable type, so that a single table
// can hold them all.
template <typename F>
const void *fn(F *f) {
  return reinterpret_cast<const void *>(f);
}

TEST(RtBoot, EveryLowerLayersHookIsSetByItsOwnerInTheWholeRuntime) {
  // The hooks' values are copied here and the test installs none itself, so each must already be
  // set when the body starts. An unset hook is null and cannot equal its owner's address.
  const struct {
    const char *hook;
    const void *set, *owner;
  } cases[] = {
      {"fatal path: names", fn(rt_fatal_name_hook), fn(rt_host_fn_name)},
      {"fatal path: registers", fn(rt_fatal_cpu_hook), fn(kernel_current_cpu)},
      {"fatal path: notice", fn(rt_fatal_notice_hook), fn(plat_fatal_notice)},
      {"fatal path: thread", fn(rt_fatal_thread_hook), fn(crash_handler_install)},
      {"settings: binding lines", fn(g_settings_bind_load_hook), fn(bind_settings_load)},
      {"settings: binding save", fn(g_settings_bind_save_hook), fn(bind_settings_save)},
      {"window focus", fn(g_window_focused_hook), fn(ui_window_focused)},
      {"pacer hitches", fn(g_hitch_hook), fn(pace_hitch)},
      {"RomFS read anchors", fn(g_romfs_anchor_hook), fn(input_event)},
      {"input: menu open", fn(g_input_menu_open_hook), fn(menu_is_open)},
      {"input: menu holds input", fn(g_input_menu_captured_hook), fn(menu_input_captured)},
      {"saves: failure notice", fn(g_fs_save_failed_hook), fn(menu_save_failed)},
      {"RomFS folder layout free", fn(g_fs_romfs_layout_free_hook), fn(romfs_layout_free)},
      {"software keyboard", fn(g_swkbd_entry_hook), fn(menu_keyboard_run)},
      {"movie frames: NV12", fn(g_movie_upload_nv12_hook), fn(renderer_upload_nv12)},
      {"movie frames: RGBA", fn(g_movie_upload_rgba_hook), fn(renderer_upload_rgba)},
  };
  // EXPECT rather than ASSERT, so one run names every hook that differs.
  for (const auto &c : cases) EXPECT_EQ(c.set, c.owner) << c.hook;
  // Owners whose functions are their own: set is all there is to see.
  EXPECT_NE(fn(g_fs_romfs_layout_hook), nullptr) << "RomFS folder layout";
  EXPECT_NE(fn(g_rt_unwind_hook), nullptr) << "guest threads' unwind";
}

}  // namespace
