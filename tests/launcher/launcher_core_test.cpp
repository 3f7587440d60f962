// The launcher as a program: the start-up rules, and vellgate-core driven
// through its JSON lines while its setup run and game are real processes:
// closing it ends the setup's whole tree and leaves the game running, and
// killing it with SIGKILL takes its setup run with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <nlohmann/json.hpp>

#include "gate_fixture.h"
#include "gate_start.h"

using namespace gatetest;

namespace {

EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const char *name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || !utf8_valid(it->second)) return std::nullopt;
    return it->second;
  };
}

class StartTest : public GateTest {};

TEST_F(StartTest, Layouts) {
  // A Makefile is no checkout of this project; its own build entry is.
  fs::create_directories(repo + "/runtime");
  spit(repo + "/Makefile", "");
  EXPECT_EQ(launcher_start(repo + "/build/main/launcher/vellgate", env_of({})).layout.kind, LayoutKind::Packaged);
  spit(repo + "/scripts/build", "");
  // Started from the checkout's build tree, as a developer does.
  auto from_tree = launcher_start(repo + "/build/main/launcher/vellgate", env_of({}));
  EXPECT_EQ(from_tree.layout.kind, LayoutKind::Checkout);
  EXPECT_EQ(from_tree.layout.repo, repo);
  // A release folder inside a checkout: the generator decides.
  std::string release = repo + "/dist/rel";
  fs::create_directories(release);
  auto st = launcher_start(release + "/vellgate", env_of({}));
  EXPECT_EQ(st.layout.kind, LayoutKind::Checkout);
  EXPECT_EQ(st.layout.repo, repo);
  EXPECT_EQ(st.work, repo + "/../work/zpk") << "a work folder that does not exist stays as composed";
  EXPECT_FALSE(st.work_error);
  spit(release + "/corvgen/corvgen", "");
  st = launcher_start(release + "/vellgate", env_of({}));
  EXPECT_EQ(st.layout.kind, LayoutKind::Packaged);
  EXPECT_EQ(st.work, release);
  EXPECT_FALSE(st.work_error);
  fs::remove_all(release + "/corvgen");

  // ZPK_WORK, resolved when it exists; ZPK_REPO taken unchecked.
  fs::create_directories(root + "/w");
  fs::create_symlink(root + "/w", root + "/wlink");
  st = launcher_start(release + "/vellgate", env_of({{"ZPK_WORK", root + "/wlink"}}));
  EXPECT_EQ(st.work, root + "/w");
  st = launcher_start(root + "/elsewhere/vellgate", env_of({{"ZPK_REPO", "/no/such/repo"}}));
  EXPECT_EQ(st.layout.kind, LayoutKind::Checkout);
  EXPECT_EQ(st.layout.repo, "/no/such/repo");
  st = launcher_start(root + "/elsewhere/vellgate", env_of({{"ZPK_REPO", "/bad\xff"}}));
  EXPECT_EQ(st.layout.kind, LayoutKind::Packaged) << "a value that is not UTF-8 counts as unset";
  // Outside any checkout: packaged, in the launcher's own folder.
  st = launcher_start(work + "/vellgate", env_of({}));
  EXPECT_EQ(st.layout.kind, LayoutKind::Packaged);
  EXPECT_EQ(st.work, work);
}

TEST_F(StartTest, WorkFolderChecks) {
  auto start_in = [&](const std::string &folder) {
    fs::create_directories(folder);
    return launcher_start(folder + "/vellgate", env_of({}));
  };
  // Pad the path to exactly 200 UTF-16 units, then 201.
  std::string base = root + "/p";
  std::string name(200 - utf16_units(base) - 1, 'a');
  auto st = start_in(base + "/" + name);
  EXPECT_EQ(utf16_units(st.work), 200u);
  EXPECT_FALSE(st.work_error);
  st = start_in(base + "/" + name + "b");
  ASSERT_TRUE(st.work_error);
  EXPECT_EQ(*st.work_error,
            "The path of this folder is 201 characters long, and the system stops the build at about 200. Move the "
            "Vellmark Zazere folder to a shorter path, such as ~/Games/vellrun, and start it again.");
  // A character outside the Basic Multilingual Plane counts two.
  std::string emoji_name(200 - utf16_units(base) - 1 - 2, 'a');
  st = start_in(base + "/" + emoji_name + "\xf0\x9f\x98\x80");
  EXPECT_EQ(utf16_units(st.work), 200u);
  EXPECT_FALSE(st.work_error);
  st = start_in(base + "/" + emoji_name + "a\xf0\x9f\x98\x80");
  ASSERT_TRUE(st.work_error);
  EXPECT_NE(st.work_error->find(" 201 characters"), std::string::npos);

  // The write test leaves nothing behind; a folder that cannot take the
  // file gives the cannot-write text.
  st = start_in(root + "/ok");
  EXPECT_FALSE(st.work_error);
  EXPECT_FALSE(fs::exists(root + "/ok/.write-test"));
  fs::create_directories(root + "/ro/.write-test/x");
  st = start_in(root + "/ro");
  ASSERT_TRUE(st.work_error);
  EXPECT_EQ(*st.work_error,
            "The launcher cannot write to its folder. Move the Vellmark Zazere folder somewhere you can write to, "
            "such as Documents, and start it again.");
}

// vellgate-core copied into a release folder and driven by JSON lines.
class CoreTest : public GateTest {
 protected:
  pid_t core = -1;
  int to_core = -1, from_core = -1;
  std::string pending;

  void start_core() {
    packaged_app();
    fs::copy_file(VELLGATE_CORE, work + "/vellgate-core");
    fs::permissions(work + "/vellgate-core", fs::perms::owner_all);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    core = fork();
    if (core == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl((work + "/vellgate-core").c_str(), "vellgate-core", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_core = in[1];
    from_core = out[0];
  }

  void TearDown() override {
    if (to_core >= 0) close(to_core);
    if (core > 0) {
      kill(core, SIGKILL);
      waitpid(core, nullptr, 0);
    }
    if (from_core >= 0) close(from_core);
    GateTest::TearDown();
  }

  nlohmann::json send(int id, const std::string &cmd, nlohmann::json args = nlohmann::json::object()) {
    std::string line = nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    EXPECT_EQ(write(to_core, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        auto answer = nlohmann::json::parse(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        if (answer["id"] == id) return answer;
        continue;
      }
      char buf[4096];
      ssize_t n = read(from_core, buf, sizeof buf);
      if (n <= 0) return nullptr;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  int wait_core() {
    int st = 0;
    waitpid(core, &st, 0);
    core = -1;
    return st;
  }
};

TEST_F(CoreTest, ClosingEndsTheSetupTreeButNotTheGame) {
  start_core();
  script("status", "out ready\n");
  script("play", "touch playing\nhang\n");
  script("setup", "child same\nchild group\ntouch ready\nhang\n");
  choose_game(root + "/game");
  auto s = send(1, "status");
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["value"]["packaged"], true);
  EXPECT_EQ(s["value"]["work"], work);
  EXPECT_EQ(send(2, "play")["ok"], true);
  ASSERT_TRUE(reached("playing"));
  auto started = send(3, "start_setup", {{"codeOnly", false}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(reached("ready"));
  EXPECT_EQ(send(4, "nonsense")["value"], "unknown command nonsense");

  pid_t game = std::stoi(record_lines(runs("play")[0], "pid")[0]);
  std::vector<pid_t> setup_tree;
  ASSERT_TRUE(wait_for([&] { return record_lines(runs("setup")[0], "child").size() == 2; }));
  setup_tree.push_back(std::stoi(record_lines(runs("setup")[0], "pid")[0]));
  for (const auto &c : record_lines(runs("setup")[0], "child")) setup_tree.push_back(std::stoi(c));

  close(to_core);  // the window closes
  to_core = -1;
  int st = wait_core();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(wait_for([&] {
    for (pid_t p : setup_tree)
      if (ours_alive(p)) return false;
    return true;
  }));
  EXPECT_TRUE(ours_alive(game)) << "the game outlives the launcher";
  kill(game, SIGKILL);
}

TEST_F(CoreTest, SigkillTakesTheSetupRunWithIt) {
  start_core();
  // The runtime starts its build tools with their own parent-death signal.
  script("setup", "out phase reading 0.3\nchild group_pdeath\ntouch ready\nhang\n");
  choose_game(root + "/game");
  auto started = send(1, "start_setup");
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(reached("ready"));
  ASSERT_TRUE(wait_for([&] { return send(2, "status")["value"]["phase"] == "translate"; }));
  ASSERT_EQ(record_lines(runs("setup")[0], "child").size(), 1u);
  kill(core, SIGKILL);
  wait_core();
  EXPECT_TRUE(tree_gone()) << tree_left();
}

}  // namespace
