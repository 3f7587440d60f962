// The arithmetic fixture programs (tests/fixtures/shaders/alu): each
// translates, passes the compile gate and, run once on lavapipe, leaves the
// registers its result lines name with the values they give.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvn/shader/maxwell.h"
#include "support/maxwell_fixture.h"
#include "support/shader_gate.h"
#include "support/shader_kit.h"
#include "support/vk_harness.h"

namespace {

// Runs each .mxw fixture program of the alu directory on one shared Vulkan context and compares
// registers with the values listed in the fixture. The directory listing feeds the test, which
// loads, translates, gates and executes each file in turn. A failed ASSERT ends the whole test,
// while a wrong register value or a gate failure lets it go on.
std::vector<std::string> alu_fixtures() {
  const std::string dir = std::string(VELL_SHADER_FIXTURES) + "/alu";
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mxw") == 0) out.push_back(dir + "/" + name);
    }
    closedir(d);
  }
  // readdir gives no fixed order, so sorting keeps the run order the same everywhere.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AluFixtures, RunToTheirResults) {
  const std::vector<std::string> files = alu_fixtures();
  // Without this an unreadable or empty directory would pass with nothing tested.
  ASSERT_FALSE(files.empty());
  vkh_context vk;
  std::string err;
  ASSERT_TRUE(vkh_init(vk, err)) << err;
  for (const std::string &path : files) {
    SCOPED_TRACE(path);
    maxwell_fixture f;
    ASSERT_TRUE(maxwell_fixture_load(path, f, err)) << err;
    ASSERT_EQ(f.stage, MAXWELL_STAGE_CS);
    ASSERT_TRUE(f.expect_glsl);
    ASSERT_FALSE(f.results.empty()) << "a fixture here says what it computes";
    maxwell_result *r = maxwell_fixture_translate(f);
    ASSERT_NE(r->glsl, nullptr) << r->error;
    EXPECT_TRUE(shader_gate(r, nullptr, err)) << err;
    shk_compute c;
    c.cs.result = r;
    // Captured in the order of f.results, so index i below refers to the same register in both
    // lists.
    for (auto &[reg, value] : f.results) c.capture.push_back(reg);
    const bool ran = shk_run_compute(vk, c, err);
    maxwell_free(r);
    ASSERT_TRUE(ran) << err;
    for (size_t i = 0; i < f.results.size(); i++)
      EXPECT_EQ(c.captured[i], f.results[i].second) << std::hex << "r" << std::dec << f.results[i].first << " holds 0x"
                                                    << std::hex << c.captured[i];
  }
  vkh_shutdown(vk);
}

}  // namespace
