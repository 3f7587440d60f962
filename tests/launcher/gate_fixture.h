// A scratch launcher for tests: a work folder under TMPDIR with the fake
// runtime (tests/launcher/fake_vellrun.c) in place of vellrun, make and
// xdg-open, the App on top, and helpers to script the fake and read what it
// recorded. Everything is removed again after the test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gate_app.h"
#include "gate_proc.h"
#include "gate_setup.h"
#include "gate_text.h"

namespace gatetest {

namespace fs = std::filesystem;

inline std::string slurp(const std::string &path) {
  std::string s;
  read_file(path, s);
  return s;
}

inline void spit(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Waits for a condition with a generous bound; false when it never held.
inline bool wait_for(const std::function<bool()> &done, double seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A process that is gone or only a zombie waiting for its reaper.
inline bool process_gone(pid_t pid) {
  char s = proc_state(pid);
  return s == 0 || s == 'Z' || s == 'X';
}

inline uint64_t g_free_bytes = 100000000000ull;
inline bool fake_space(const std::string &, uint64_t &bytes) {
  bytes = g_free_bytes;
  return true;
}

class GateTest : public ::testing::Test {
 protected:
  std::string root, work, fake, bin, repo;
  AppRef app;

  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellgate-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    work = root + "/work";
    fake = root + "/fake";
    bin = root + "/bin";
    repo = root + "/repo";
    fs::create_directories(work);
    fs::create_directories(fake);
    fs::create_directories(bin);
    // Only while no launcher thread runs: the environment is read by every spawn.
    setenv("FAKE_DIR", fake.c_str(), 1);
    static const std::string system_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bin + ":" + system_path).c_str(), 1);
    fs::create_symlink(FAKE_VELLRUN, bin + "/make");
    fs::create_symlink(FAKE_VELLRUN, bin + "/xdg-open");
    g_free_bytes = 100000000000ull;
  }

  void TearDown() override {
    if (app) {
      cancel_setup(*app);
      EXPECT_TRUE(wait_for([&] { return !phase_running(app->setup.lock()->phase); }));
      auto game = app->game.lock();
      if (*game) {
        kill_tree((*game)->pid, (*game)->pid);
        ExitStatus st;
        proc_wait((*game)->pid, st);
      }
    }
    for (pid_t p : recorded_pids())
      if (ours_alive(p)) kill(p, SIGKILL);
    // A program the launcher does not wait for (xdg-open) may still be
    // writing its record: retry until the folder is gone.
    EXPECT_TRUE(wait_for([&] {
      std::error_code ec;
      fs::remove_all(root, ec);
      return !ec;
    }, 30));
  }

  // The installed layout with every build tool in place.
  AppRef packaged_app() {
    fs::create_symlink(FAKE_VELLRUN, work + "/vellrun");
    spit(work + "/corvgen/corvgen", "");
    fs::permissions(work + "/corvgen/corvgen", fs::perms::owner_all);
    spit(work + "/gamelib-src/cpu.h", "");
    app = std::make_shared<App>(work, Layout{LayoutKind::Packaged, ""}, std::nullopt);
    app->space_query = fake_space;
    return app;
  }

  // A source checkout: its scripts/setup and scripts/build, cmake and ninja
  // on PATH (all the fake), the runtime where the checkout's build puts it.
  AppRef checkout_app() {
    fs::create_directories(repo + "/runtime");
    fs::create_directories(repo + "/scripts");
    for (const char *s : {"setup", "build"}) fs::create_symlink(FAKE_VELLRUN, repo + "/scripts/" + s);
    for (const char *t : {"cmake", "ninja"}) fs::create_symlink(FAKE_VELLRUN, bin + "/" + t);
    fs::create_directories(work + "/build/runtime");
    fs::create_symlink(FAKE_VELLRUN, work + "/build/runtime/vellrun");
    app = std::make_shared<App>(work, Layout{LayoutKind::Checkout, repo}, std::nullopt);
    app->space_query = fake_space;
    return app;
  }

  void script(const std::string &key, const std::string &text) { spit(fake + "/" + key + ".script", text); }

  void go(const std::string &name) { spit(fake + "/" + name, ""); }
  bool reached(const std::string &name, double seconds = 60) {
    return wait_for([&] { return fs::exists(fake + "/" + name); }, seconds);
  }

  // A recorded process that still runs; its environment proves it is one of
  // this test's and not a later process that got the same number.
  bool ours_alive(pid_t pid) {
    if (process_gone(pid)) return false;
    std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    return env.find("FAKE_DIR=" + fake + std::string(1, '\0')) != std::string::npos;
  }

  bool tree_gone(double seconds = 60) {
    return wait_for([&] {
      for (pid_t p : recorded_pids())
        if (ours_alive(p)) return false;
      return true;
    }, seconds);
  }

  // The recorded processes of this test that still run, one line each with
  // their /proc stat and command line, for the message of a failed check.
  std::string tree_left() {
    std::string out;
    for (pid_t p : recorded_pids()) {
      if (!ours_alive(p)) continue;
      std::string cmd = slurp("/proc/" + std::to_string(p) + "/cmdline");
      for (char &c : cmd)
        if (c == '\0') c = ' ';
      out += "still running: " + slurp("/proc/" + std::to_string(p) + "/stat") + "  cmdline: " + cmd + "\n";
    }
    return out;
  }

  std::vector<pid_t> recorded_pids() {
    std::vector<pid_t> pids;
    std::istringstream in(slurp(fake + "/pids.txt"));
    std::string word;
    int pid;
    while (in >> word >> pid) pids.push_back(pid);
    return pids;
  }

  // The records of every run of a key, oldest first (each begins with its
  // start time, zero-padded).
  std::vector<std::string> runs(const std::string &key) {
    std::vector<std::string> out;
    if (!fs::exists(fake)) return out;
    for (auto &e : fs::directory_iterator(fake)) {
      std::string n = e.path().filename();
      if (n.rfind("run-" + key + "-", 0) == 0) out.push_back(slurp(e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<std::string> record_lines(const std::string &record, const std::string &tag) {
    std::vector<std::string> out;
    std::istringstream in(record);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(tag + " ", 0) == 0) out.push_back(line.substr(tag.size() + 1));
    return out;
  }

  bool setup_finished(double seconds = 60) {
    return wait_for([&] { return !phase_running(app->setup.lock()->phase); }, seconds);
  }

  void choose_game(const std::string &folder) { spit(work + "/game-folder.txt", folder); }
};

}  // namespace gatetest
