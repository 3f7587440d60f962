// The start screen's process-test fixture: vellrun started without --play
// under the private Xvfb on lavapipe with validation on, its screenshots
// read back, and the pixel counts the screen tests check.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_log_follow.h"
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

// --- driving a running start screen through the X server -----------------

// A shell command with the private display; true when it ended with 0.
inline bool x_sh(const std::string &cmd) { return system(("DISPLAY=" + xvfb_display() + " " + cmd).c_str()) == 0; }

// What a shell command with the private display prints (its last line feed cut).
inline std::string x_out(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(("DISPLAY=" + xvfb_display() + " " + cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Waits (a minute at most, only a hang takes that long) until `done` holds.
template <class F>
bool eventually(F done, int limit_s = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The first visible window of a process, or empty while it has none.
inline std::string x_window(pid_t pid) {
  const std::string w = x_out("xdotool search --onlyvisible --pid " + std::to_string(pid));
  return w.substr(0, w.find('\n'));
}

// A key pressed and let go in a window that took the keyboard focus first.
inline bool x_key(const std::string &window, const std::string &key) {
  return x_sh("xdotool windowfocus --sync " + window + " key --clearmodifiers " + key + " >/dev/null 2>&1");
}

// The pointer onto a point of a window (its own pixels), and a click there.
inline bool x_point(const std::string &window, int x, int y) {
  return x_sh("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y));
}
inline bool x_click(const std::string &window, int x, int y) {
  return x_point(window, x, y) && x_sh("xdotool click 1");
}

// The window as the X server shows it now, read back through ffmpeg's
// screen grabber; false when it could not be read.
inline bool x_capture(const std::string &window, const std::string &path, test_png &out) {
  const std::string geo = x_out("xdotool getwindowgeometry --shell " + window);
  int x = -1, y = -1, w = 0, h = 0;
  for (size_t at = 0; at < geo.size();) {
    const size_t end = geo.find('\n', at);
    const std::string line = geo.substr(at, end == std::string::npos ? std::string::npos : end - at);
    sscanf(line.c_str(), "X=%d", &x);
    sscanf(line.c_str(), "Y=%d", &y);
    sscanf(line.c_str(), "WIDTH=%d", &w);
    sscanf(line.c_str(), "HEIGHT=%d", &h);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (x < 0 || y < 0 || w <= 0 || h <= 0) return false;
  char cmd[512];
  snprintf(cmd, sizeof cmd,
           "ffmpeg -loglevel error -y -draw_mouse 0 -f x11grab -video_size %dx%d -i %s+%d,%d -frames:v 1 '%s'", w, h,
           xvfb_display().c_str(), x, y, path.c_str());
  return system(cmd) == 0 && test_png_load(path, out);
}

// The living children of a process that run the program `comm`.
inline std::vector<pid_t> children_of(pid_t parent, const std::string &comm) {
  std::vector<pid_t> found;
  DIR *d = opendir("/proc");
  if (!d) return found;
  while (const dirent *e = readdir(d)) {
    const pid_t pid = pid_t(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(" + comm + ")") == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z')
      found.push_back(pid);
  }
  closedir(d);
  return found;
}

// The zenity windows a process opened (its zenity children).
inline std::vector<pid_t> zenity_of(pid_t parent) { return children_of(parent, "zenity"); }

// A process's arguments, one to a line.
inline std::string command_line(pid_t pid) {
  std::string a = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  for (char &c : a)
    if (c == '\0') c = '\n';
  return a;
}

inline bool process_gone(pid_t pid) { return kill(pid, 0) != 0; }


// The zenity children of `parent` that show a window now.
inline std::vector<pid_t> zenity_shown(pid_t parent) {
  std::vector<pid_t> shown;
  for (pid_t z : zenity_of(parent))
    if (!x_window(z).empty()) shown.push_back(z);
  return shown;
}

// Answers a zenity folder window with `folder` (typed into its location
// field) or cancels it (an empty folder). GTK takes typing only once its
// window is up, which the X server does not tell: the answer is typed again
// until the window has ended.
inline bool zenity_answer(pid_t zenity, const std::string &folder) {
  for (int attempt = 0; attempt < 20 && !process_gone(zenity); attempt++) {
    const std::string w = x_window(zenity);
    if (w.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (folder.empty()) {
      x_key(w, "Escape");
    } else {
      x_key(w, "ctrl+l");
      x_sh("xdotool key --clearmodifiers ctrl+a BackSpace");
      // A closing slash makes GTK take the folder itself on Return.
      x_sh("xdotool type --clearmodifiers --delay 5 '" + folder + "/'");
      x_key(w, "Return");
    }
    if (eventually([&] { return process_gone(zenity); }, 3)) return true;
  }
  return process_gone(zenity);
}

// vellrun's start screen running on its own while a test drives it: its
// log (standard error, CORVHOST_FRAME_LOG on) followed as it grows; stop()
// ends the windows it opened and then the screen (SIGTERM is the window's
// close) and gives its wait status.
// Starts vellrun (the start screen: no arguments) in the background in
// `cwd` with exactly `env`, its standard error in `log` and its standard
// output dropped; the caller waits for it or stops it.
inline pid_t start_screen_spawn(std::vector<std::string> env, const std::string &cwd, const std::string &log) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0 || !freopen(log.c_str(), "w", stderr) || !freopen("/dev/null", "w", stdout))
      _exit(99);
    std::vector<char *> envp;
    for (auto &v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(VELLRUN), nullptr};
    execve(VELLRUN, argv, envp.data());
    _exit(98);
  }
  return pid;
}

class live_screen {
 public:
  live_screen(const std::string &cwd, const std::string &log_path, std::vector<std::string> env)
      : path_(log_path), follow_(log_path, ended_) {
    env.push_back("CORVHOST_FRAME_LOG=1");
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(99);
      if (!freopen(log_path.c_str(), "w", stderr)) _exit(97);
      std::vector<char *> envp;
      for (auto &v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      char *argv[] = {const_cast<char *>(VELLRUN), nullptr};
      execve(VELLRUN, argv, envp.data());
      _exit(98);
    }
    watch_ = std::thread([this] {
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = st;
      ended_ = true;
    });
  }
  ~live_screen() { stop(); }
  pid_t pid() const { return pid_; }
  testsupport::log_follow &log() { return follow_; }
  std::string text() const { return slurp(path_); }
  // Waits until the log holds `line` anywhere (a line that may come before
  // or after the key that set it off is told).
  bool logged(const std::string &line) {
    return eventually([&] { return ended_ || text().find(line) != std::string::npos; }) &&
           text().find(line) != std::string::npos;
  }
  bool ended() const { return ended_; }
  // The screen's window, once mapped.
  const std::string &window() {
    if (window_.empty()) eventually([&] { return ended_ || !(window_ = x_window(pid_)).empty(); });
    return window_;
  }
  int stop() {
    if (watch_.joinable()) {
      for (pid_t z : zenity_of(pid_)) kill(z, SIGKILL);
      if (!ended_) kill(pid_, SIGTERM);
      watch_.join();
    }
    return status_;
  }

 private:
  std::string path_;
  std::atomic<bool> ended_{false};
  testsupport::log_follow follow_;
  pid_t pid_ = -1;
  std::thread watch_;
  int status_ = -1;
  std::string window_;
};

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
  // The start screen running while the test drives it; its log in the data root.
  std::unique_ptr<live_screen> live(std::vector<std::string> more, const std::string &log = "live.txt") {
    return std::make_unique<live_screen>(root_, root_ + "/" + log, env(std::move(more)));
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
