// The update check: the tag order and labels as tables, the list scan, the
// test input, and the real thread body running the system's curl against a
// release list served by this test on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data/rt_paths.h"
#include "setup/update_check.h"
#include "support/test_tmp.h"
#include "support/own_process.h"

namespace {

const int64_t V1 = int64_t(1) << 48;

TEST(TagRank, EveryFormAndBound) {
  struct Case {
    const char *tag;
    int64_t rank;
  } cases[] = {
      // beta_N
      {"beta_1", 4096},
      {"beta_3", 3 * 4096},
      {"beta_1048575", 1048575LL * 4096},
      {"beta_1048576", -1},
      {"beta_0", -1},
      {"beta_-3", -1},
      {"beta_", -1},
      {"beta_ 3", 3 * 4096},  // "%d" skips leading blanks
      {"beta_\t+3", 3 * 4096},
      {"beta_+", -1},
      {"beta_3 ", -1},  // nothing may follow the last number
      {"beta_3x", -1},
      {"Beta_3", -1},
      // beta_N.M
      {"beta_3.1", 3 * 4096 + 1},
      {"beta_3.4095", 3 * 4096 + 4095},
      {"beta_3.4096", -1},
      {"beta_3.0", -1},
      {"beta_0.5", -1},
      {"beta_3.", -1},
      {"beta_3.1.2", -1},
      {"beta_3. 1", 3 * 4096 + 1},
      // v0.Y.Z
      {"v0.3.0", 3 * 4096},
      {"v0.3.2", 3 * 4096 + 2},
      {"v0.1048575.4095", 1048575LL * 4096 + 4095},
      {"v0.1048576.0", -1},
      {"v0.3.4096", -1},
      {"v0.0.5", -1},
      {"v0.3.-1", -1},
      {"v0.3", -1},
      {"v00.3.0", -1},
      // vX.Y.Z
      {"v1.0.0", V1 + (1 << 24)},
      {"v2.1.3", V1 + 2 * (1 << 24) + 1 * 4096 + 3},
      {"v1048575.4095.4095", V1 + 1048575LL * (1 << 24) + 4095 * 4096 + 4095},
      {"v1048576.0.0", -1},
      {"v1.4096.0", -1},
      {"v1.0.4096", -1},
      {"v-1.0.0", -1},
      {"v+1.0.0", V1 + (1 << 24)},
      {"v1.0.0-rc1", -1},
      {"v1.0", -1},
      {"1.0.0", -1},
      // Numbers beyond int's range are not numbers: they must not wrap into range.
      {"beta_4294967297", -1},
      {"v4294967297.0.0", -1},
      {"v1.4294967296.0", -1},
      {"beta_99999999999999999999999", -1},
      // Anything else.
      {"", -1},
      {"nightly", -1},
      {"experimental", -1},
  };
  for (const Case &c : cases) EXPECT_EQ(tag_rank(c.tag), c.rank) << c.tag;
  // The scales meet where the text says they do.
  EXPECT_EQ(tag_rank("v0.3.0"), tag_rank("beta_3"));
  EXPECT_GT(tag_rank("beta_3.1"), tag_rank("v0.3.0"));
  EXPECT_GT(tag_rank("v1.0.0"), tag_rank("v0.1048575.4095"));
}

TEST(TagLabel, EveryForm) {
  struct Case {
    const char *tag;
    bool flag;
    const char *label;
  } cases[] = {
      {"beta_3", false, "Beta 3"},
      {"beta_3", true, "Beta 3"},
      {"beta_ 7", false, "Beta 7"},  // printed as the number, not the text
      {"beta_0", false, "Beta 0"},
      {"beta_12.4", false, "Beta 12.4"},
      {"beta_12.04", false, "Beta 12.4"},
      {"beta_3.0", false, "beta_3.0"},
      {"beta_3.0", true, "Version beta_3.0"},
      {"v0.3.0", true, "Beta 3"},
      {"v0.3.2", false, "Beta 3.2"},
      {"v0.0.5", false, "0.0.5"},
      {"v0.3", false, "0.3"},
      {"test-", false, "Test build "},
      {"test-abc", true, "Test build abc"},
      {"test", false, "test"},
      {"experimental", true, "Experimental build"},
      {"experimental-20260131", false, "Experimental build 2026-01-31"},
      {"experimental-20260131-2", false, "Experimental build 2026-01-31"},
      {"experimental-2026013", false, "experimental-2026013"},
      {"v2.1.0", true, "Version 2.1.0"},
      {"v2.1.0", false, "2.1.0"},
      {"v1.0.0-rc1", false, "1.0.0-rc1"},
      {"nightly", true, "Version nightly"},
      {"v", false, "v"},
      {"v", true, "Version v"},
      {"", false, ""},
      {"beta_4294967297", false, "beta_4294967297"},
  };
  for (const Case &c : cases) EXPECT_EQ(tag_label(c.tag, c.flag), c.label) << c.tag << " " << c.flag;
}

TEST(UpdateList, ScanPicksTheFirstNewestAndStopsInsideACutEntry) {
  struct Case {
    const char *what;
    std::string text;
    const char *best;
  } cases[] = {
      {"newest of several", R"([{"tag_name": "v0.4.0"}, {"tag_name": "v1.2.0"}, {"tag_name": "beta_9"}])",
       "v1.2.0"},
      {"equal ranks: the first stays", R"({"tag_name":"beta_4"},{"tag_name":"v0.4.0"})", "beta_4"},
      {"equal ranks, other order", R"({"tag_name":"v0.4.0"},{"tag_name":"beta_4"})", "v0.4.0"},
      {"this build's own tag is not newer", R"({"tag_name": "v0.3.0"})", ""},
      {"older only", R"({"tag_name": "beta_2"}, {"tag_name": "v0.2.9"})", ""},
      {"unknown forms never win", R"({"tag_name": "v9.0.0-rc1"}, {"tag_name": "nightly"})", ""},
      {"other keys are ignored", R"({"name": "v9.0.0", "tag": "v9.0.0"})", ""},
      {"blanks and lines between key and value", "\"tag_name\"\n :\n  \"beta_5\"", "beta_5"},
      // The value ends at the backslash-quote: "v1.0.0\" is what ranks (-1).
      {"escaped quote", R"({"tag_name": "v1.0.0\"x"})", ""},
      {"cut after the key", R"({"tag_name": "beta_5"}, {"tag_name")", "beta_5"},
      {"cut after the colon", R"({"tag_name": "beta_5"}, {"tag_name": )", "beta_5"},
      {"cut inside the value", R"({"tag_name": "beta_5"}, {"tag_name": "v9.0.0)", "beta_5"},
      {"not JSON", "<html>502 Bad Gateway</html>", ""},
      {"empty", "", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(update_best_tag(c.text), c.best) << c.what;
}

// The data root of this test program: a fresh folder, the working folder.
class DataRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<test_tmp_dir>("update-check-");
    ASSERT_FALSE(dir_->path.empty());
    setenv("CORVHOST_DATA_ROOT", dir_->path.c_str(), 1);
    // curl must reach the test's own server, never a proxy of the machine.
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    rt_paths_init();
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<test_tmp_dir> dir_;
};
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new DataRoot);

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}
std::string cache_dir() { return std::string(rt_data_root()) + "/cache"; }
std::string list_file() { return cache_dir() + "/releases.json"; }

void set_tag(const std::string &t) {
  std::lock_guard<std::mutex> hold(g_update_lock);
  g_update_tag = t;
}
std::string get_tag() {
  std::lock_guard<std::mutex> hold(g_update_lock);
  return g_update_tag;
}

TEST(UpdateList, TestInputStartsNoChildAndTouchesNoFile) {
  struct Case {
    const char *items;
    const char *tag;
  } cases[] = {
      {"v0.3.0", ""},
      {"beta_3.1", "beta_3.1"},
      {"v1.0.0,v0.9.0", "v1.0.0"},
      {"CORV.Zazere-v9.0.0", ""},  // a "name" line, not a tag
      {",,beta_4,", "beta_4"},
      {"", ""},
  };
  std::filesystem::remove_all(cache_dir());
  for (const Case &c : cases) {
    setenv("CORVHOST_UPDATE_TAGS", c.items, 1);
    set_tag("unset");
    // The host can't answer: only the test input may give a result.
    update_check_run("http://127.0.0.1:1");
    EXPECT_EQ(get_tag(), c.tag) << c.items;
  }
  unsetenv("CORVHOST_UPDATE_TAGS");
  EXPECT_FALSE(exists(cache_dir()));
  EXPECT_EQ(update_tags_text("a,CORV.Zazere-x,"),
            "\"tag_name\": \"a\"\n\"name\": \"CORV.Zazere-x\"\n\"tag_name\": \"\"\n");
}

// A one-connection-at-a-time HTTP server on an ephemeral loopback port that
// answers every request with the same raw bytes, or never answers.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply, bool answer = true) : reply_(std::move(reply)), answer_(answer) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, (sockaddr *)&a, sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, (sockaddr *)&a, &len) != 0) {
      ADD_FAILURE() << "loopback server: " << strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, (size_t)n);
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_ += req;
      }
      if (!answer_) {
        held_.push_back(c);  // accepted, never answered, closed at the end
        continue;
      }
      size_t at = 0;
      while (at < reply_.size()) {
        ssize_t n = send(c, reply_.data() + at, reply_.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += (size_t)n;
      }
      shutdown(c, SHUT_WR);
      // Let the client read to the end before the socket goes.
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    }
  }

  std::string reply_;
  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
  std::mutex lock_;
  std::string requests_;
};

std::string http(int status, const std::string &body, size_t declared = std::string::npos) {
  const char *reason = status == 200 ? "OK" : "Not Found";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(declared == std::string::npos ? body.size() : declared) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A list of exactly `size` bytes that names v1.0.0 first and ends with the
// closing quote of the value v2.0.0, so the last byte decides whether v2.0.0
// is seen.
std::string big_list(size_t size) {
  std::string head = R"([{"tag_name": "v1.0.0"}, )";
  std::string tail = R"({"tag_name": "v2.0.0")";
  std::string pad = R"({"tag_name": "beta_1", "body": "x"}, )";
  std::string s = head;
  while (s.size() + pad.size() + tail.size() <= size) s += pad;
  s.append(size - s.size() - tail.size(), ' ');
  return s + tail;
}

TEST(UpdateThread, AgainstALoopbackReleaseHost) {
  const std::string sentinel = "untouched";
  struct Case {
    const char *what;
    std::string reply;
    std::string tag;  // sentinel: the thread leaves the tag alone
  } cases[] = {
      {"a newer tag", http(200, R"([{"tag_name": "v0.2.0"}, {"tag_name": "v1.2.0"}, {"tag_name": "beta_9.1"}])"),
       "v1.2.0"},
      {"older and equal tags only", http(200, R"([{"tag_name": "v0.3.0"}, {"tag_name": "beta_2"}])"), ""},
      {"an empty list", http(200, "[]"), ""},
      {"not found", http(404, R"({"message": "Not Found", "tag_name": "v9.0.0"})"), sentinel},
      {"a whole answer cut inside an entry", http(200, R"([{"tag_name": "beta_5"}, {"tag_name": "v9.0.)"),
       "beta_5"},
      {"a transfer that ends early", http(200, R"([{"tag_name": "v1.0.0"}, {"tag_)", 4000), sentinel},
      {"8 MiB + 1: the last byte is not read", http(200, big_list(8388609)), "v1.0.0"},
      {"8 MiB: read to the end", http(200, big_list(8388608)), "v2.0.0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(c.reply);
    set_tag(sentinel);
    update_check_run(server.base().c_str());
    EXPECT_EQ(get_tag(), c.tag);
    EXPECT_FALSE(exists(list_file()));
    EXPECT_TRUE(exists(cache_dir()));
    std::string req = server.requests();
    EXPECT_EQ(req.rfind("GET /repos/brackenfold/pompom-vellmark-vodivurozo/releases?per_page=100 HTTP/1.1\r\n", 0), 0u)
        << req;
    EXPECT_NE(req.find("\r\nAccept: application/vnd.github+json\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nUser-Agent: ZUVADaziza/v0.3.0\r\n"), std::string::npos) << req;
  }
}

TEST(UpdateThread, ReplacesAnOldListAndLeavesNoneWhenTheHostIsGone) {
  // A stale list from an earlier run must neither be read nor survive.
  std::filesystem::create_directories(cache_dir());
  FILE *f = fopen(list_file().c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(R"({"tag_name": "v9.9.9"})", f);
  fclose(f);
  int port;
  {
    LoopbackServer closed(http(200, "[]"));  // a port that was free a moment ago
    port = std::stoi(closed.base().substr(17));
  }
  set_tag("untouched");
  update_check_run(("http://127.0.0.1:" + std::to_string(port)).c_str());
  EXPECT_EQ(get_tag(), "untouched");
  EXPECT_FALSE(exists(list_file()));
}

TEST(UpdateThread, AHostThatNeverAnswersEndsByCurlsOwnTimeLimit) {
  LoopbackServer server("", false);
  set_tag("untouched");
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  auto t0 = std::chrono::steady_clock::now();
  std::string base = server.base();
  std::thread([done, base] {
    update_check_run(base.c_str());
    done->set_value();
  }).detach();
  // curl's 15 s limit ends it; well past that the check counts as hung.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(40)), std::future_status::ready) << "the check did not end";
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(secs, 14.0) << "ended before the time limit: the child failed for another reason";
  EXPECT_EQ(get_tag(), "untouched");
  EXPECT_FALSE(exists(list_file()));
  EXPECT_NE(server.requests().find("GET /repos/"), std::string::npos);
}

// The check starts once per process: the case runs in a process of its own,
// which also keeps its switches from the other cases.
TEST(UpdateStart, OncePerProcessAndNotWhenSwitchedOff) {
  testsupport::in_own_process([] {
    // The process ends at _exit, past the environment that removes its data
    // root.
    struct leave {
      ~leave() { std::filesystem::remove_all(rt_data_root()); }
    } leave;
    setenv("CORVHOST_UPDATE_TAGS", "v1.0.0", 1);
    set_tag("");
    setenv("CORVHOST_NO_UPDATE_CHECK", "1", 1);
    EXPECT_FALSE(update_check_start());
    unsetenv("CORVHOST_NO_UPDATE_CHECK");
    ASSERT_TRUE(update_check_start());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (get_tag().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(get_tag(), "v1.0.0");
    set_tag("");
    EXPECT_FALSE(update_check_start());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(get_tag(), "");
    unsetenv("CORVHOST_UPDATE_TAGS");
  });
}

}  // namespace
