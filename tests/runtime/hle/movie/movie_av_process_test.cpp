// FFmpeg is loaded when the first movie needs it, never at start: vellrun
// playing the test game under a private Xvfb has no libavcodec mapped once
// its first frame was presented, and the start screen, which decodes the
// title movie's picture, has it mapped before it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/vellrun_process.h"

namespace {

using testsupport::slurp;

bool maps_libavcodec(pid_t pid) {
  return slurp("/proc/" + std::to_string(pid) + "/maps").find("/libavcodec.so") != std::string::npos;
}

bool file_filled(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

class LazyFfmpeg : public vellrun_process_test {
 protected:
  LazyFfmpeg() : vellrun_process_test("movie-av-run-") {}
  pid_t start(std::vector<std::string> e, std::vector<std::string> args) {
    err_path_ = root_ + "/stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(root_.c_str()) != 0) _exit(99);
      const int out = open((root_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      e.push_back("PATH=/usr/bin:/bin");
      std::vector<char *> envp;
      for (auto &s : e) envp.push_back(s.data());
      envp.push_back(nullptr);
      args.insert(args.begin(), VELLRUN);
      std::vector<char *> argv;
      for (auto &s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      execve(VELLRUN, argv.data(), envp.data());
      _exit(98);
    }
    return pid;
  }
  // Reaps the child if it ended; -2 while it runs.
  static int ended(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) != pid) return -2;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  static void stop(pid_t pid) {
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
  }
  std::string err_path_;
};

TEST_F(LazyFfmpeg, TheGameReachesItsFirstFrameWithoutFfmpegMapped) {
  const std::string shot = root_ + "/first.png";
  // The first frame holds the scene (its pipeline is built inline), as in
  // the first-frame benchmark; the capture of that frame marks it.
  const pid_t pid = start(env({"TESTGAME_SCENARIO=scene", "CORVHOST_SYNC_SHADERS=1", "CORVHOST_WINDOW_SHOT=1",
                               "CORVHOST_SHOT_PATH=" + shot}),
                          {"--play"});
  ASSERT_GT(pid, 0);
  const std::string saved = "[vk] saved " + shot;
  bool presented = false;
  int code = -2;
  for (int i = 0; i < 12000 && !presented && (code = ended(pid)) == -2; i++) {
    presented = slurp(err_path_).find(saved) != std::string::npos;
    if (!presented) usleep(10000);
  }
  // The maps are read while the game still presents, after its first frame.
  const bool mapped = presented && maps_libavcodec(pid);
  const bool alive = code == -2;
  if (alive) stop(pid);
  ASSERT_TRUE(presented) << "exit " << code << "\n" << slurp(err_path_);
  ASSERT_TRUE(alive) << slurp(err_path_);
  EXPECT_FALSE(mapped) << slurp(err_path_);
}

TEST_F(LazyFfmpeg, TheStartScreenLoadsFfmpegForTheTitlePicture) {
  std::vector<std::string> e = env({"CORVHOST_NO_UPDATE_CHECK=1", "CORVHOST_LAUNCHER_SHOT=20",
                                    "CORVHOST_SHOT_PATH=" + root_ + "/menu.png"});
  std::erase_if(e, [](const std::string &v) { return v.rfind("CORVHOST_NO_LAUNCHER=", 0) == 0; });
  const pid_t pid = start(e, {});
  ASSERT_GT(pid, 0);
  bool mapped = false;
  int code = -2;
  for (int i = 0; i < 12000 && !mapped && (code = ended(pid)) == -2; i++) {
    mapped = maps_libavcodec(pid);
    if (!mapped) usleep(5000);
  }
  if (code == -2) {
    // Let the run end by itself: the screen's shot ends it with code 0.
    for (int i = 0; i < 12000 && (code = ended(pid)) == -2; i++) usleep(10000);
    if (code == -2) stop(pid);
  }
  EXPECT_TRUE(mapped) << slurp(err_path_);
  EXPECT_EQ(code, 0) << slurp(err_path_);
  EXPECT_TRUE(file_filled(root_ + "/menu.png"));
}

}  // namespace
