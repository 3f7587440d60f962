// The start screen's process-test fixture: vellrun started without --play
// under the private Xvfb on lavapipe with validation on, its screenshots
// read back, and the pixel counts the screen tests check.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"

namespace start_screen {


using testsupport::child_result;
using testsupport::run_child;
using testsupport::slurp;

struct rgb {
  int r, g, b;
};

// Pixels within `tol` of `c` in the rectangle (fractions of the picture).
inline int count_near(const test_png &p, rgb c, int tol, float x0, float y0, float x1, float y1) {
  int n = 0;
  for (int y = int(y0 * p.h); y < int(y1 * p.h); y++)
    for (int x = int(x0 * p.w); x < int(x1 * p.w); x++) {
      const uint8_t *q = p.at(x, y);
      if (abs(q[0] - c.r) <= tol && abs(q[1] - c.g) <= tol && abs(q[2] - c.b) <= tol) n++;
    }
  return n;
}

inline float mean_luma(const test_png &p, float x0, float y0, float x1, float y1) {
  double sum = 0;
  int n = 0;
  for (int y = int(y0 * p.h); y < int(y1 * p.h); y++)
    for (int x = int(x0 * p.w); x < int(x1 * p.w); x++, n++) {
      const uint8_t *q = p.at(x, y);
      sum += 0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2];
    }
  return n ? float(sum / n) : 0;
}

// Every validation message but the performance note on the ImGui texture
// upload, which leaves its images in the GENERAL layout on purpose.
inline std::string validation_messages(const std::string &log) {
  std::string out, line;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    line = log.substr(at, end - at);
    if (line.find("Validation") != std::string::npos && line.find("InvalidImageLayout") == std::string::npos)
      out += line + "\n";
    at = end + 1;
  }
  return out;
}

class StartScreen : public vellrun_process_test {
 protected:
  StartScreen() : vellrun_process_test("start-screen-") {}
  // The shared environment without its CORVHOST_NO_LAUNCHER: the start
  // screen is what these tests are about.
  std::vector<std::string> env(std::vector<std::string> more) const {
    more.insert(more.begin(), "CORVHOST_NO_UPDATE_CHECK=1");
    std::vector<std::string> e = vellrun_process_test::env(more);
    std::erase_if(e, [](const std::string &v) { return v.rfind("CORVHOST_NO_LAUNCHER=", 0) == 0; });
    return e;
  }
  child_result run(std::vector<std::string> more, int limit = 120) {
    return run_child(VELLRUN, {}, env(more), root_, root_, limit);
  }
  // A screenshot of frame `frame` in `state` (keys optional).
  test_png shot(const std::string &state, const std::string &keys = "", child_result *out = nullptr) {
    const std::string path = root_ + "/shot-" + std::to_string(++shots_) + ".png";
    std::vector<std::string> e = {"CORVHOST_LAUNCHER_SHOT=" + state, "CORVHOST_SHOT_PATH=" + path};
    if (!keys.empty()) e.push_back("CORVHOST_LAUNCHER_KEYS=" + keys);
    child_result r = run(e);
    EXPECT_EQ(r.code, 0) << r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    EXPECT_EQ(validation_messages(r.err), "");
    test_png p;
    EXPECT_TRUE(test_png_load(path, p)) << path;
    if (out) *out = r;
    return p;
  }
  // An empty game folder in place of the link to the test game (or of what
  // an earlier run left there).
  void unset_up() {
    std::error_code ec;
    std::filesystem::remove_all(root_ + "/extracted", ec);
    ASSERT_EQ(mkdir((root_ + "/extracted").c_str(), 0755), 0);
  }
  int shots_ = 0;
};

}  // namespace start_screen
