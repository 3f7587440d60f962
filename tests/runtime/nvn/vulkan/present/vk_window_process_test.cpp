// vellrun as a real child process under a private Xvfb, playing the test
// game with validation on: SIGTERM and SIGINT end it cleanly with code 0 and
// the whole log; a window capture with CORVHOST_EXIT_AFTER_SHOT writes the
// frame the game presented (its scene, letterboxed in a 4:3 window) and ends
// with code 0; neither sees a validation message but the two named driver
// warnings the translated programs and their uploads bring. A frame whose
// texture the runtime uploads from game memory shows its colour in the 16:9
// picture between black bars.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/test_png.h"
#include "support/vellrun_process.h"
#include "support/vk_run_log.h"

namespace {

using testsupport::count;
using testsupport::slurp;

class Vellrun : public vellrun_process_test {
 protected:
  Vellrun() : vellrun_process_test("window-run-", true) {}
  std::vector<std::string> env(std::vector<std::string> more) {
    more.insert(more.begin(), {"CORVHOST_VK_TRACE=1", "PATH=/usr/bin:/bin"});
    return vellrun_process_test::env(more);
  }
  // Starts vellrun --play; its standard error goes to `err_path_`, a new
  // file for each run.
  pid_t start(std::vector<std::string> e) {
    err_path_ = root_ + "/stderr-" + std::to_string(++runs_) + ".txt";
    const pid_t pid = fork();
    if (pid == 0) {
      // The signals the cases send act as from a terminal. A test program
      // started in the background by a shell has SIGINT ignored, and the
      // runtime, as any program, keeps a signal ignored that it inherits.
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      if (chdir(root_.c_str()) != 0) _exit(99);
      const int out = open((root_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char *> envp;
      for (auto &s : e) envp.push_back(s.data());
      envp.push_back(nullptr);
      char *argv[] = {const_cast<char *>(VELLRUN), const_cast<char *>("--play"), nullptr};
      execve(VELLRUN, argv, envp.data());
      _exit(98);
    }
    return pid;
  }
  // Waits for the line in the child's standard error, at most 600 s: a limit
  // for a hang only, since a start under the validation layer on a loaded
  // machine can take minutes.
  bool wait_for(const std::string &line) {
    for (int i = 0; i < 60000; i++) {
      if (slurp(err_path_).find(line) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  // Waits for the child's end (at most 600 s, a limit for a hang only: the
  // quit waits for the GPU under synchronization validation; killed after
  // that).
  int finish(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 60000; i++) {
      if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }
  std::string err_path_;
  int runs_ = 0;
};

TEST_F(Vellrun, TermAndIntEndTheRunCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    const pid_t pid = start(env({"TESTGAME_SCENARIO=frames"}));
    ASSERT_TRUE(wait_for("[guest] testgame: nvn: presenting until the runtime ends\n")) << slurp(err_path_);
    ASSERT_EQ(kill(pid, sig), 0);
    EXPECT_EQ(finish(pid), 0) << slurp(err_path_);
    const std::string log = slurp(err_path_);
    // The end of the log, in order: the window loop saw the quit, the back
    // end shut down step by step, the validation summary came last.
    const std::vector<std::string> tail = {"window closed\n",
                                           "[vk] quit: stopping the render thread\n",
                                           "[vk] quit: stopping the recorder\n",
                                           "[vk] quit: waiting for the GPU\n",
                                           "[vk] quit: saving the pipeline cache\n",
                                           "[vk] validation: 0 distinct messages\n"};
    size_t at = 0;
    for (const std::string &l : tail) {
      const size_t found = log.find(l, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << l << "\n" << log;
      at = found + l.size();
    }
    EXPECT_EQ(count(log, "window closed\n"), 1) << log;
    EXPECT_EQ(count(log, "FATAL"), 0) << log;
    EXPECT_EQ(count(log, "*** exception"), 0) << log;
  }
}

TEST_F(Vellrun, AWindowCaptureEndsTheRun) {
  const std::string shot = root_ + "/shots/window.png";
  // The test game presents two frames per boot: the third present is the
  // second boot's first. Its programs are built before its draws go on, so
  // the build hold keeps none of these frames off the window.
  const pid_t pid = start(env({"CORVHOST_SYNC_SHADERS=1", "CORVHOST_WINDOW_SHOT=3", "CORVHOST_SHOT_PATH=" + shot, "CORVHOST_EXIT_AFTER_SHOT=1",
                               "CORVHOST_WINDOW=640x480"}));
  EXPECT_EQ(finish(pid), 0) << slurp(err_path_);
  const std::string log = slurp(err_path_);
  EXPECT_EQ(count(log, "[vk] saved " + shot + " (640x480)\n"), 1) << log;
  EXPECT_EQ(count(log, "[guest] testgame: boot 2 (marker 0 at start)\n"), 1) << log;
  EXPECT_EQ(count(log, "testgame: boot 2: guest memory was cleared"), 0) << "the run ended at the capture";
  EXPECT_TRUE(testsupport::validation_only_known_warnings(log)) << log;
  EXPECT_EQ(count(log, "FATAL"), 0) << log;
  test_png png;
  ASSERT_TRUE(test_png_load(shot, png));
  EXPECT_EQ(png.w, 640);
  EXPECT_EQ(png.h, 480);
  // The 16:9 frame fills the width; the bars above and below it are black,
  // its corners the scene's clear colour.
  struct point {
    int x, y;
    uint32_t rgba;
  } points[] = {{320, 0, 0xFF000000u}, {320, 479, 0xFF000000u}, {2, 62, 0xFF603010u}, {637, 417, 0xFF603010u}};
  for (const point &q : points) EXPECT_EQ(png.word(q.x, q.y), q.rgba) << q.x << "," << q.y;
}

// The test game's window texture is a 16 x 12 texture of one colour in game
// memory: the runtime uploads it and the present draw scales it into the
// 16:9 picture, 640 x 360 in the middle of a 640 x 480 window.
TEST_F(Vellrun, AnUploadedFrameShowsItsColour) {
  const std::string shot = root_ + "/shots/colour.png";
  const pid_t pid = start(env({"TESTGAME_COLOUR=1", "CORVHOST_WINDOW_SHOT=1", "CORVHOST_SHOT_PATH=" + shot,
                               "CORVHOST_EXIT_AFTER_SHOT=1", "CORVHOST_WINDOW=640x480"}));
  EXPECT_EQ(finish(pid), 0) << slurp(err_path_);
  const std::string log = slurp(err_path_);
  EXPECT_EQ(count(log, "[guest] testgame: nvn: the window's texture is 16x12 of colour ffd28c2a\n"), 1) << log;
  EXPECT_EQ(count(log, "[vk] saved " + shot + " (640x480)\n"), 1) << log;
  // The texture code keeps its images in the general layout, and the
  // validation layer notes each upload into one as a performance warning.
  // That is the one message this run may see; any other fails it.
  const std::string upload_note = "warning UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout\n";
  size_t at = 0;
  while ((at = log.find("[vk] validation: ", at)) != std::string::npos) {
    const size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end - at + 1);
    at = end;
    if (line.find(" x ") == std::string::npos) continue;
    EXPECT_NE(line.find(upload_note), std::string::npos) << line;
  }
  EXPECT_EQ(count(log, "FATAL"), 0) << log;
  test_png png;
  ASSERT_TRUE(test_png_load(shot, png));
  ASSERT_EQ(png.w, 640);
  ASSERT_EQ(png.h, 480);
  const struct {
    int y;
    bool picture;
  } rows[] = {{0, false}, {59, false}, {60, true}, {240, true}, {419, true}, {420, false}, {479, false}};
  for (const auto &row : rows)
    for (int x : {0, 320, 639}) {
      const uint8_t *p = png.at(x, row.y);
      const uint8_t want[4] = {uint8_t(row.picture ? 0x2A : 0), uint8_t(row.picture ? 0x8C : 0),
                               uint8_t(row.picture ? 0xD2 : 0), 255};
      EXPECT_TRUE(memcmp(p, want, 4) == 0) << x << "," << row.y << ": " << int(p[0]) << " " << int(p[1]) << " "
                                           << int(p[2]) << " " << int(p[3]);
    }
}

}  // namespace
