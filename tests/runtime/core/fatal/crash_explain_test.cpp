// The crash explanation: which title and text a kept message and a fault
// address give, checked against real modules (the software Vulkan driver and
// the LLVM library it loads); the "[crash]" line and the dialog text.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <string>

#include "core/fatal/rt_crash.h"
#include "core/boot/rt_romfs.h"

namespace {

// The path is fixed, so the tests that need a driver address depend on this file being installed
// there.
const char k_lvp[] = "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so";

// The handle is a function static: the library is opened on the first call only and is never
// closed, so the address stays mapped for later tests. A failed load or a missing symbol both give
// 0. Loading it also maps the libraries it depends on, so this has to run before module_address
// can find libLLVM.
uint64_t lvp_address() {
  static void *h = dlopen(k_lvp, RTLD_NOW | RTLD_LOCAL);
  if (!h) return 0;
  void *sym = dlsym(h, "vk_icdGetInstanceProcAddr");
  return reinterpret_cast<uint64_t>(sym);
}

// An address inside the first loaded segment of a module whose name has
// `part` (loaded as a dependency of the software driver).
uint64_t module_address(const char *part) {
  // The callback has no captures, so that it converts to the plain function pointer
  // dl_iterate_phdr takes; the name to look for and the result travel through this struct instead.
  // The address stays 0 if no module matches.
  struct search {
    const char *part;
    uint64_t addr;
  } s = {part, 0};
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<search *>(data);
        // Returning 0 moves on to the next module, while a nonzero value ends the walk. The name
        // is usually a full path, so `part` may match anywhere in it.
        if (!info->dlpi_name || !strstr(info->dlpi_name, s->part)) return 0;
        for (int i = 0; i < info->dlpi_phnum; i++)
          if (info->dlpi_phdr[i].p_type == PT_LOAD && (info->dlpi_phdr[i].p_flags & PF_X)) {
            // Program headers hold addresses relative to the load base, so the base is added. With
            // a base of 0x7f0000000000 and a segment at 0x1000 the result is 0x7f0000001010, a
            // little way into executable code, as a real fault pc would be.
            s->addr = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr + 16;
            return 1;
          }
        return 0;
      },
      &s);
  return s.addr;
}

// Gets the title alone by cutting the dialog text at its first blank line; a text without one
// would come back whole. Standard error is captured and dropped to keep the "[crash]" line out of
// the test output.
std::string title_for(const char *line, uint64_t pc) {
  char out[1600];
  testing::internal::CaptureStderr();
  rt_crash_explain_for(line, pc, out, sizeof out, "");
  testing::internal::GetCapturedStderr();
  std::string s(out);
  return s.substr(0, s.find("\n\n"));
}

TEST(CrashExplain, ChoosesTheFirstRowThatHolds) {
  // This check comes first because it loads the driver, and the libLLVM lookup below walks only
  // modules that are already loaded.
  ASSERT_NE(lvp_address(), 0u) << dlerror();
  const uint64_t llvm = module_address("libLLVM");
  ASSERT_NE(llvm, 0u) << "the software driver loads libLLVM";
  // Stands for a fault in a library that is not a graphics driver.
  const uint64_t libc = reinterpret_cast<uint64_t>(&strlen);
  // A pc of 0 means there is no fault address, so the message alone decides the title. The same
  // message appears with different addresses to show that the address can change the outcome.
  const struct {
    const char *line;
    uint64_t pc;
    const char *title;
  } cases[] = {
      {"question 12 doesn't fit its language\n", 0, "Your game files' text has been changed"},
      {"corvgame.dll was built for another version\n", 0,
       "The game code was built for other game files or another version of Vellmark Zazere"},
      {"unsupported version of the game (build id 00)\n", 0, "Wrong version of the game"},
      {"no font for the game's text\n", 0, "No font for the game's text"},
      {"uncaught C++ exception St9bad_alloc thrown at 7000001234 (see [throw] lines)\n", 0,
       "The game ran into an error it couldn't recover from"},
      {"get_terminate called\n", 0, "The game ran into an error it couldn't recover from"},
      {"vkQueueSubmit2 failed: -4 (vk_submit:120)\n", 0, "Your graphics card stopped responding"},
      {"device lost during present\n", 0, "Your graphics card stopped responding"},
      // Both device lost and VK_: device lost wins.
      {"vkWaitForFences failed: -4 (VK_ERROR_DEVICE_LOST)\n", 0, "Your graphics card stopped responding"},
      {"exception c0000005 accessing 0x10", lvp_address(), "Your graphics driver crashed"},
      {"exception c0000005 accessing 0x10", llvm, "Your graphics driver crashed"},
      // A fault inside the driver wins over a message that names Vulkan.
      {"Vulkan error in the driver\n", lvp_address(), "Your graphics driver crashed"},
      {"vkCreateDevice failed: VK_ERROR_INITIALIZATION_FAILED\n", libc, "Graphics driver error"},
      {"no Vulkan 1.3 device\n", 0, "Graphics driver error"},
      {"HLE heap out of memory\n", 0, "Out of memory"},
      {"cannot allocate 4096 bytes\n", 0, "Out of memory"},
      {"texture alloc failed\n", 0, "Out of memory"},
      // A fault in the runtime or a library that is no driver.
      {"exception c0000005 accessing 0", libc, "Vellmark Zazere stopped because of an error"},
      {"guest symbol x not found\n", 0, "Vellmark Zazere stopped because of an error"},
      {"", 0, "Vellmark Zazere stopped because of an error"},
  };
  for (const auto &c : cases) EXPECT_EQ(title_for(c.line, c.pc), c.title) << c.line;
}

// The title needs both an index (a file count of 0 or more) and at least one missing file. So 3
// missing with a count of -1 gives the general title, while 1 missing with a count of 0 is
// reported as damage.
TEST(CrashExplain, DamagedGameFilesCountOnceTheRomfsWasIndexed) {
  const struct {
    int32_t files, missing;
    const char *title;
  } cases[] = {
      {-1, 3, "Vellmark Zazere stopped because of an error"},  // never indexed
      {120, 0, "Vellmark Zazere stopped because of an error"},
      {120, 2, "Your game files are damaged or changed"},
      {0, 1, "Your game files are damaged or changed"},
  };
  for (const auto &c : cases) {
    rt_romfs_files = c.files;
    rt_romfs_missing = c.missing;
    EXPECT_EQ(title_for("nn::fs read failed\n", 0), c.title) << c.files << " " << c.missing;
  }
  // The rows before it still win.
  rt_romfs_files = 5;
  rt_romfs_missing = 5;
  EXPECT_EQ(title_for("no font for the game's text\n", 0), "No font for the game's text");
  // Puts the globals back to "never indexed". Tests share one process, and a leftover missing
  // count would turn the general title expected elsewhere into the damaged files one. The checks
  // above are EXPECT, not ASSERT, so a failure still reaches this reset.
  rt_romfs_files = -1;
  rt_romfs_missing = 0;
}

TEST(CrashExplain, WritesTheCrashLineAndTheDialogText) {
  // The messages come with and without a final newline, yet each crash line ends in exactly one.
  // An empty log name and a null one both leave out the "Log file:" part.
  const struct {
    const char *line;
    const char *log;
    std::string crash_line, text;
  } cases[] = {
      {"out of memory\n", "/data/game-backup-1-2.log", "[crash] Out of memory: out of memory\n",
       "Out of memory\n\nClose other programs and try again.\n\nLog file:\n/data/game-backup-1-2.log"},
      {"exception c0000005 accessing 0", "", "[crash] Vellmark Zazere stopped because of an error: exception c0000005 accessing 0\n",
       "Vellmark Zazere stopped because of an error\n\nPlease report it as a GitHub issue and attach the log file "
       "below. Your progress up to your last save or autosave is safe."},
      {"uncaught C++ exception X\n", nullptr, "[crash] The game ran into an error it couldn't recover from: uncaught C++ exception X\n",
       "The game ran into an error it couldn't recover from\n\nThis is a bug in Vellmark Zazere, not a problem with "
       "your game files or PC. Please report it as a GitHub issue and attach the log file below. Your progress up "
       "to your last save or autosave is safe."},
  };
  for (const auto &c : cases) {
    char out[1600];
    // Only one capture of standard error may be active at a time, so each one is closed by
    // GetCapturedStderr before the next begins.
    testing::internal::CaptureStderr();
    int n = rt_crash_explain_for(c.line, 0, out, sizeof out, c.log);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.crash_line);
    EXPECT_EQ(std::string(out), c.text);
    // The return value is the text's length without its terminator.
    EXPECT_EQ(n, (int)c.text.size());
  }
  // A short buffer keeps a terminated prefix.
  char small[12];
  testing::internal::CaptureStderr();
  int n = rt_crash_explain_for("out of memory\n", 0, small, sizeof small, "");
  testing::internal::GetCapturedStderr();
  // 12 bytes hold 11 characters and the terminator. The result counts what was written, unlike
  // snprintf, which would return the full length.
  EXPECT_EQ(n, 11);
  EXPECT_STREQ(small, "Out of memo");
}

// Letter case is ignored for some names but not all: "LIBNVIDIA-glcore.so.535" is a driver, while
// "Vulkan.intel.so" is not, though "vulkan.intel.so" is. The Vulkan loader, libvulkan.so.1, must
// not count, since it is not itself a driver.
TEST(CrashExplain, DriverModulesByFileName) {
  const struct {
    const char *name;
    bool driver;
  } cases[] = {
      {"libvulkan_lvp.so", true},     {"libvulkan_radeon.so", true}, {"libLLVM-15.so.1", true},
      {"LIBNVIDIA-glcore.so.535", true}, {"nvoglv64.dll", true},     {"amdvlk64.dll", true},
      {"vulkan.intel.so", true},      {"Vulkan.intel.so", false},    {"libvulkan.so.1", false},
      {"libamdvlk64.so", true},       {"libnvidia-eglcore.so.550.54", true}, {"libLLVM.so.18.1", true},
      {"libc.so.6", false},           {"corvgame.dll", false},       {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(rt_crash_driver_name(c.name), c.driver) << c.name;
  // The same decision starting from an address, which must first be traced to its module. 0 and
  // 0x10, as left by a call through a null or nearly null pointer, belong to no module and so to
  // no driver.
  EXPECT_TRUE(in_gpu_driver(lvp_address()));
  EXPECT_FALSE(in_gpu_driver(reinterpret_cast<uint64_t>(&strlen)));
  EXPECT_FALSE(in_gpu_driver(0));
  EXPECT_FALSE(in_gpu_driver(0x10));
}

TEST(CrashExplain, NoDialogWithoutALogOfItsOwn) {
  // Under ctest standard error is collected: the run owns no log file.
  EXPECT_FALSE(rt_crash_dialog_wanted());
}

}  // namespace
