// Boot-loop pieces that need no game: the program description's main-thread
// values and the scripted reboot list of the present path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "rt_npdm.h"
#include "rt_reboot.h"
#include "support/test_tmp.h"

namespace {

// The folder is a function static, so it is made on the first call and shared by later ones; a
// reused name overwrites the earlier file. The stream is a temporary, closed at the end of its
// statement, so the bytes are on disk before the path is returned.
std::string write_file(const std::string &name, const std::string &bytes) {
  static test_tmp_dir dir("rt-boot-test-");
  std::string path = dir.path + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Zero bytes fill whatever is not set, and a field is written when it fits: the stack size ends at
// 0x1C + 4 = 0x20. len must be at least 4 for the magic.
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
  const Case cases[] = {
      {"good", npdm("META", 49, 0x80000, 128), false, true, 49, 0x80000},
      {"longer", npdm("META", 59, 0x100000, 4096), false, true, 59, 0x100000},
      {"short", npdm("META", 49, 0x80000, 127), false, false, 44, 0x100000},
      {"magic", npdm("ATEM", 49, 0x80000, 128), false, false, 44, 0x100000},
      {"missing", "", true, false, 44, 0x100000},
  };
  for (const Case &c : cases) {
    std::string path = c.missing ? "/nonexistent/main.npdm" : write_file(c.name, c.bytes);
    // Neither start value is an expected result, so the refused cases prove that the defaults are
    // stored on failure too.
    int prio = -1;
    uint32_t stack = 0;
    EXPECT_EQ(npdm_main_thread(path.c_str(), &prio, &stack), c.ok) << c.name;
    EXPECT_EQ(prio, c.prio) << c.name;
    EXPECT_EQ(stack, c.stack) << c.name;
    if (!c.missing) unlink(path.c_str());
  }
}

TEST(RtBoot, ScriptedRebootsFireInOrderAsFramesPass) {
  // The list has to be in the environment before the first frame is reported.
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
  // A third firing would add a line to the captured text compared below.
  reboot_test_frame(5000);  // the list is used up
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[reboot] requested (boot)\n[reboot] requested (start screen)\n");
}

}  // namespace
