// The pipeline-cache tag and the replacement of cache files, in a data root
// of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "nvn/shader/shader_cache_file.h"
#include "core/data/rt_version.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

namespace {

using testsupport::slurp;
using testsupport::spit;

// Runs each test inside a temporary folder of its own, so the relative "cache/" paths never reach
// a real cache. SetUp remembers the working directory and enters the folder; TearDown goes back
// before the fixture's members, and with them the folder object, are destroyed. The folder starts
// out empty, so the first write in a test also shows that the "cache" directory is created when
// needed.
class CacheFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path.empty());
    cwd_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(cwd_.c_str()), 0); }
  test_tmp_dir dir_{"cache_files."};
  std::string cwd_;
};

TEST_F(CacheFiles, TheTagNamesVersionTranslatorFormatAndDevice) {
  char tag[512];
  const int n = shader_cache_tag(tag, sizeof tag, "llvmpipe, vendor 10005 device 0, driver 1, cache 00ff");
  const std::string want =
      std::string(corvhost_version()) + " translator c41e07b2d95a cache 1 | llvmpipe, vendor 10005 device 0, driver 1, cache 00ff";
  EXPECT_EQ(tag, want);
  EXPECT_EQ(n, int(want.size()));
  char small[16];
  // The return value is the full length even when the text is cut, as with snprintf: 35 fixed
  // characters after the version plus the 1 of "x" make 36.
  EXPECT_EQ(shader_cache_tag(small, sizeof small, "x"), int(std::string(corvhost_version()).size()) + 36);
  EXPECT_EQ(strlen(small), 15u);
}

TEST_F(CacheFiles, ATagMatchesOnlyExactly) {
  EXPECT_FALSE(shader_cache_tag_ok("cache/t.tag", "abc")) << "no file";
  ASSERT_TRUE(shader_cache_tag_write("cache/t.tag", "abc"));
  EXPECT_EQ(slurp("cache/t.tag"), "abc");
  EXPECT_TRUE(shader_cache_tag_ok("cache/t.tag", "abc"));
  // A prefix of the stored tag and a longer text both have to fail, so lengths count as well as
  // bytes.
  EXPECT_FALSE(shader_cache_tag_ok("cache/t.tag", "ab"));
  EXPECT_FALSE(shader_cache_tag_ok("cache/t.tag", "abcd"));
  spit("cache/t.tag", "abc\n");
  EXPECT_FALSE(shader_cache_tag_ok("cache/t.tag", "abc")) << "a line end is a difference";
}

TEST_F(CacheFiles, AWriteReplacesTheFileOrLeavesTheOldOne) {
  ASSERT_TRUE(shader_cache_write("cache/f.bin", "old", 3));
  ASSERT_TRUE(shader_cache_write("cache/f.bin", "newer", 5));
  EXPECT_EQ(slurp("cache/f.bin"), "newer");
  // A rename that cannot happen (a folder stands where the file goes) and a
  // temporary that cannot be made (the folder is read-only) leave what was
  // there and nothing else.
  ASSERT_EQ(mkdir("cache/d.bin", 0755), 0);
  ASSERT_TRUE(shader_cache_write("cache/d.bin/inner", "x", 1));
  EXPECT_FALSE(shader_cache_write("cache/d.bin", "data", 4));
  EXPECT_TRUE(std::filesystem::is_directory("cache/d.bin"));
  // Root ignores the permission bits, so the read-only folder would stop nothing there.
  if (geteuid() != 0) {
    ASSERT_EQ(chmod("cache", 0555), 0);
    EXPECT_FALSE(shader_cache_write("cache/f.bin", "lost", 4));
    ASSERT_EQ(chmod("cache", 0755), 0);
    EXPECT_EQ(slurp("cache/f.bin"), "newer");
  }
  for (auto &e : std::filesystem::directory_iterator("cache"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(CacheFiles, TemporariesOfEndedWritersAreRemoved) {
  ASSERT_EQ(mkdir("cache", 0755), 0);
  // A pid that is not running (a child that has ended) and this process's own.
  const pid_t gone = fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  int st;
  // The child has to be reaped: until then its pid still exists as a zombie and could pass for a
  // running writer.
  waitpid(gone, &st, 0);
  const std::string dead = "cache/p.bin." + std::to_string(gone) + "-3.tmp";
  const std::string mine = "cache/p.bin." + std::to_string(getpid()) + "-1.tmp";
  spit(dead, "x");
  spit(mine, "y");
  spit("cache/p.bin.other", "z");
  // The writer has ended, but the temporary belongs to q.bin; cleaning up for p.bin must leave it
  // alone.
  spit("cache/q.bin." + std::to_string(gone) + "-1.tmp", "w");
  EXPECT_EQ(shader_cache_clean_temps("cache/p.bin"), 1);
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists("cache/p.bin.other"));
  EXPECT_TRUE(std::filesystem::exists("cache/q.bin." + std::to_string(gone) + "-1.tmp"));
}

}  // namespace
