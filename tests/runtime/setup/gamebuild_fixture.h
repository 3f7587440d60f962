// The fixture of the in-process build tests: a data root made and entered
// once per test process, a synthetic game folder "extracted" in it, and builds
// with the test generator and the recording compiler (see fake_corvgen.cpp and
// cc_recorder.cpp), whose record each build returns.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "build_test_util.h"
#include "core/data/rt_paths.h"
#include "setup/gamebuild.h"

namespace setup_test {

// The data root of this test process: made and entered once, before any test.
inline std::string g_root;

class data_root : public ::testing::Environment {
 public:
  void SetUp() override {
    const char *t = getenv("TMPDIR");
    std::string templ = std::string(t && *t ? t : "/tmp") + "/vell-gamebuild-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    g_root = templ;
    setenv("CORVHOST_DATA_ROOT", g_root.c_str(), 1);
    rt_paths_init();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
};
inline const auto *const g_env = ::testing::AddGlobalTestEnvironment(new data_root);

inline bool eventually(const std::function<bool()> &ok, int seconds = 30) {
  for (int i = 0; i < seconds * 200; i++) {
    if (ok()) return true;
    usleep(5000);
  }
  return ok();
}

// One build of "extracted" with the test tools.
struct build_run {
  std::string record_path;
  std::vector<std::pair<double, std::string>> reports;
  char message[256] = "";
  bool ok = false;
  std::vector<event> record;
};

inline build_run *g_current = nullptr;
inline std::function<bool()> g_cancel;
inline std::function<void()> g_on_progress;

inline void on_progress(double f, const char *text) {
  g_current->reports.emplace_back(f, text);
  if (g_on_progress) g_on_progress();
}
inline bool on_cancel() { return g_cancel && g_cancel(); }

class GamebuildRun : public ::testing::Test {
 protected:
  std::string game = "extracted";
  int run_number = 0;

  void SetUp() override {
    fs::remove_all(g_root + "/extracted");
    make_game(g_root + "/extracted");
    setenv("CORVHOST_GEN", FAKE_CORVGEN, 1);
    setenv("CORVHOST_CC", CC_RECORDER, 1);
    for (const char *v : {"FAKEGEN_CHUNKS", "FAKEGEN_FAIL", "FAKEGEN_WAIT_COMPILE", "FAKEGEN_SALT",
                          "REC_FAKE", "REC_FAIL", "REC_HOLD", "REC_HOLD_INDEX", "REC_WAIT_STARTS",
                          "REC_FIRST_WAITS_GEN", "REC_LINK_STATUS"})
      unsetenv(v);
  }
  void TearDown() override {
    g_cancel = nullptr;
    g_on_progress = nullptr;
  }

  build_run build(int jobs, int mode = 0) {
    build_run r;
    r.record_path = g_root + "/record-" + std::to_string(++run_number) + ".txt";
    // The tools append to the record, and the data root outlives the test:
    // an earlier test's build with the same number left its lines there.
    std::error_code gone;
    fs::remove(r.record_path, gone);
    setenv("REC_LOG", r.record_path.c_str(), 1);
    setenv("FAKEGEN_RECORD", r.record_path.c_str(), 1);
    g_current = &r;
    gamebuild_progress p = {on_progress, jobs, on_cancel, mode};
    r.ok = gamebuild_run(game.c_str(), &p, r.message, sizeof r.message);
    g_current = nullptr;
    r.record = parse_record(get(r.record_path));
    return r;
  }

  static void expect_monotonic(const build_run &r) {
    for (size_t i = 1; i < r.reports.size(); i++)
      EXPECT_GE(r.reports[i].first, r.reports[i - 1].first) << "report " << i << ": " << r.reports[i].second;
  }
  std::string cache() const { return g_root + "/extracted/.gamebuild"; }
};

}  // namespace setup_test
