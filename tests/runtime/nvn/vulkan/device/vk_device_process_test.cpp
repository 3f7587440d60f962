// The paths of device creation that end the process, watched from outside:
// a real child process (vk_device_child) on lavapipe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_run.h"

namespace {

using testsupport::child_result;
using testsupport::count;
using testsupport::run_child;

// Runs vk_device_child as a real process for each case and judges it only by its exit code,
// standard output and standard error. SetUp gives each test its own temporary directory with an
// empty no_layers folder in it; the tests that need the validation layer to be missing point
// VK_LAYER_PATH there. Each child starts through run, which adds the lavapipe driver and a
// settings file inside that directory to the test's own variables. TearDown deletes the directory
// with whatever the child left in it.
class DeviceProcess : public testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, so the template must be a writable string. An empty
    // TMPDIR counts as unset.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vk_device_process.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    std::filesystem::create_directory(dir_ + "/no_layers");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  child_result run(const std::vector<std::string> &args, std::vector<std::string> env) {
    // The two literals are joined by the compiler, so VKH_LAVAPIPE_ICD must be defined as a string
    // literal.
    env.push_back("VK_ICD_FILENAMES=" VKH_LAVAPIPE_ICD);
    env.push_back("CORVHOST_SETTINGS=" + dir_ + "/corvhost.ini");
    return run_child(VK_DEVICE_CHILD, args, env, dir_, dir_);
  }

  std::string dir_;
};

TEST_F(DeviceProcess, RequiredValidationWithoutTheLayerExits1) {
  // -6 is VK_ERROR_LAYER_NOT_PRESENT. Required validation makes it fatal before the child prints
  // "created", hence the empty output below.
  const child_result r = run({"create"}, {"CORVHOST_VK_VALIDATION_STOP=1", "VK_LAYER_PATH=" + dir_ + "/no_layers"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("[vk] cannot create an instance with required validation (-6)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
}

TEST_F(DeviceProcess, WantedValidationWithoutTheLayerContinues) {
  const child_result r = run({"create"}, {"CORVHOST_VK_VALIDATION=1", "VK_LAYER_PATH=" + dir_ + "/no_layers"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(count(r.err, "[vk] validation layer unavailable (-6); continuing without\n"), 1) << r.err;
  EXPECT_EQ(count(r.err, "[vk] validation enabled"), 0) << r.err;
  EXPECT_NE(r.err.find("[vk] using llvmpipe"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "created\n");
}

TEST_F(DeviceProcess, StopsAtTheFirstValidationError) {
  // Without the stop, the child would go on to print "after" and return 0.
  const child_result r = run({"invalid"}, {"CORVHOST_VK_VALIDATION_STOP=1"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("[vk] validation enabled (stop on error)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("VUID-VkBufferCreateInfo-size-00912"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[vk] stopping at the first validation error\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "created\n");  // never returned from the call
}

// The exit handler prints the validation summary and keeps the status.
TEST_F(DeviceProcess, ExitHandlerKeepsTheStatus) {
  // The codes 7 and 5 are ones the child returns only when told to, so a handler that replaced the
  // status would show. The last row leaves validation off and expects no summary.
  const struct {
    const char *mode, *code;
    std::vector<std::string> env;
    int want;
    const char *summary;
  } rows[] = {
      {"invalid", "7", {"CORVHOST_VK_VALIDATION=1"}, 7,
       "[vk] validation: 1 distinct messages\n"
       "[vk] validation:      1 x error   VUID-VkBufferCreateInfo-size-00912\n"
       "[vk] validation run: ending without GPU teardown\n"},
      {"create", "0", {"CORVHOST_VK_VALIDATION=1"}, 0,
       "[vk] validation: 0 distinct messages\n[vk] validation run: ending without GPU teardown\n"},
      {"create", "5", {}, 5, nullptr},
  };
  for (const auto &row : rows) {
    const child_result r = run({row.mode, row.code}, row.env);
    EXPECT_EQ(r.code, row.want) << row.mode << " " << row.code << "\n" << r.err;
    if (row.summary) {
      const size_t at = r.err.find("[vk] validation: ");
      ASSERT_NE(at, std::string::npos) << r.err;
      // Comparing everything from the first summary line to the end also proves that nothing is
      // written after it.
      EXPECT_EQ(r.err.substr(at), row.summary);
    } else {
      EXPECT_EQ(r.err.find("[vk] validation"), std::string::npos) << r.err;
    }
  }
}

// A checked call that reports a lost device writes the fault report, then
// the fatal line naming the call and where it is, and ends with code 3.
TEST_F(DeviceProcess, DeviceLostWritesTheFaultReportThenTheFatalLine) {
  const child_result r = run({"devlost"}, {});
  EXPECT_EQ(r.code, 3) << r.err;
  const size_t nl = r.out.find("line ");
  ASSERT_NE(nl, std::string::npos) << r.out;
  // The child prints the line number of its own VK_CHECK, so edits to that program don't break
  // this test. The 5 skips "line ".
  const int line = atoi(r.out.c_str() + nl + 5);
  const std::string fatal = "FATAL: lost_submit() failed: -4 (tests/runtime/nvn/vulkan/device/vk_device_child:" +
                            std::to_string(line) + ")\n";
  // The report's lines come in order; a line of another thread (the
  // recorder's start-up) may fall between them.
  const size_t report = r.err.find("[vk] device fault: a test fault\n");
  ASSERT_NE(report, std::string::npos) << r.err;
  // The search starts at the report, so the address line can only be found after it. The leading
  // newline may be the one that ends the report line.
  const size_t address = r.err.find("\n[vk]   address execute invalid 0xdead000 (precision 0xfff)\n", report);
  const size_t at = r.err.find(fatal);
  ASSERT_NE(address, std::string::npos) << r.err;
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_LT(address, at);
  EXPECT_NE(r.err.find("host backtrace"), std::string::npos) << r.err;
}

}  // namespace
