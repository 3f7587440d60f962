// Every fixture program translates as its file expects, every translation
// that succeeds passes the compile gate, and shader_tool prints the same text.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "support/child_run.h"
#include "support/maxwell_fixture.h"
#include "support/shader_gate.h"

namespace {

// Collects the .mxw files of the fixture directory in sorted order, then loads, translates and
// checks each one against what it declares. Two more tests cover single cases: a scratch file that
// the loader has to reject, and the command-line tool's output and exit codes. Loading reports
// failure by returning false and filling a string, while a translation carries its error inside
// the result, which is released with maxwell_free only after its text has been read.
std::vector<std::string> fixture_files() {
  std::vector<std::string> out;
  DIR *d = opendir(VELL_SHADER_FIXTURES);
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    // The size test comes first because the subtraction is unsigned: for "." it would be 1 - 4,
    // which wraps to a huge position and makes compare throw.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mxw") == 0)
      out.push_back(std::string(VELL_SHADER_FIXTURES) + "/" + name);
  }
  closedir(d);
  // readdir promises no order, so sorting keeps runs comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ShaderFixtures, TranslateAsExpectedAndCompile) {
  const std::vector<std::string> files = fixture_files();
  // An unopenable directory also yields an empty list; without this check the loop would pass
  // having tested nothing.
  ASSERT_FALSE(files.empty()) << "no fixtures in " << VELL_SHADER_FIXTURES;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    maxwell_fixture f;
    std::string error;
    ASSERT_TRUE(maxwell_fixture_load(path, f, error)) << error;
    maxwell_result *r = maxwell_fixture_translate(f);
    if (f.expect_glsl) {
      EXPECT_NE(r->glsl, nullptr) << r->error;
      EXPECT_STREQ(r->error, "");
      EXPECT_TRUE(shader_gate(r, nullptr, error)) << error;
    } else {
      EXPECT_EQ(r->glsl, nullptr);
      EXPECT_EQ(std::string(r->error), f.expect_error);
    }
    maxwell_free(r);
  }
}

TEST(ShaderFixtures, EveryWordNeedsItsComment) {
  const char *tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so dir holds the
  // real name afterwards.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/mxw-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/bare.mxw";
  // The bare word is on the file's second line, hence the ":2:" in the expected message.
  testsupport::spit(path, "stage cs\n0x50b0000000070f00\nexpect glsl\n");
  maxwell_fixture f;
  std::string error;
  EXPECT_FALSE(maxwell_fixture_load(path, f, error));
  EXPECT_NE(error.find("bare.mxw:2: every word needs a comment"), std::string::npos) << error;
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(ShaderTool, PrintsTheTranslationOrItsFailure) {
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/shader-tool-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string ok = std::string(VELL_SHADER_FIXTURES) + "/fs_colour.mxw";
  maxwell_fixture f;
  std::string error;
  ASSERT_TRUE(maxwell_fixture_load(ok, f, error)) << error;
  maxwell_result *r = maxwell_fixture_translate(f);
  ASSERT_NE(r->glsl, nullptr);
  testsupport::child_result c = testsupport::run_child(VELL_SHADER_TOOL, {"translate", ok}, {}, dir, dir);
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(c.out, r->glsl);
  maxwell_free(r);

  const std::string bad = std::string(VELL_SHADER_FIXTURES) + "/vs_unknown_load.mxw";
  c = testsupport::run_child(VELL_SHADER_TOOL, {"translate", bad}, {}, dir, dir);
  // A failed translation exits with 1 and prints nothing to stdout; a wrong command or absent file
  // exits with 2.
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "shader_tool: " + bad + ": unknown instruction 8000000000070000 at 0x10\n");

  c = testsupport::run_child(VELL_SHADER_TOOL, {"disassemble", ok}, {}, dir, dir);
  EXPECT_EQ(c.code, 2);
  EXPECT_EQ(c.err, "usage: shader_tool translate FILE\n");
  c = testsupport::run_child(VELL_SHADER_TOOL, {"translate", dir + "/missing.mxw"}, {}, dir, dir);
  EXPECT_EQ(c.code, 2);
  // rmdir removes only empty directories, so the captured output files go first.
  unlink((dir + "/child-stdout.txt").c_str());
  unlink((dir + "/child-stderr.txt").c_str());
  rmdir(dir.c_str());
}

}  // namespace
