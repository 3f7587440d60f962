// Log lines reach standard error whole: one write per line with its tag, no
// cut at the line buffer, and capped sites stop after their count. Standard
// error is replaced by a SOCK_SEQPACKET socket, which keeps write boundaries,
// so each received message is exactly one write.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/rt_log.h"
#include "support/own_process.h"

RT_LOG_DEFINE(tlog, "[test] ")

namespace {

class StderrCapture {
 public:
  StderrCapture() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    int big = 1 << 20;
    setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  ~StderrCapture() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    close(fds_[1]);
    saved_ = -1;
  }
  // Every message written so far, one per write.
  std::vector<std::string> messages() {
    restore();
    std::vector<std::string> out;
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = recv(fds_[0], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf.data(), (size_t)n);
    }
    close(fds_[0]);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(RtLog, LinesCarryTheTagAndArriveInOneWriteAtAnyLength) {
  struct Case {
    size_t len;
  };
  const Case cases[] = {{0}, {10}, {2047 - 7}, {2048 - 7}, {2048}, {5000}, {40000}};
  for (const Case &c : cases) {
    StderrCapture cap;
    std::string body(c.len, 'x');
    tlog("%s\n", body.c_str());
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 1u) << "length " << c.len;
    EXPECT_EQ(msgs[0], "[test] " + body + "\n") << "length " << c.len;
  }
}

// Caps and once-only lines count per call site for the whole process: the
// case runs in a process of its own.
TEST(RtLog, CappedSitesStopAfterTheirCount) {
  testsupport::in_own_process([] {
    StderrCapture cap;
    for (int i = 0; i < 25; i++) RT_LOG_CAPPED(10, tlog, "repeat %d\n", i);
    for (int i = 0; i < 3; i++) RT_LOG_ONCE(tlog, "once\n");
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 11u);
    EXPECT_EQ(msgs[0], "[test] repeat 0\n");
    EXPECT_EQ(msgs[9], "[test] repeat 9\n");
    EXPECT_EQ(msgs[10], "[test] once\n");
  });
}

TEST(RtLog, ConcurrentLinesNeverInterleave) {
  StderrCapture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([t] {
      std::string body(300 + t, (char)('a' + t));
      for (int i = 0; i < 50; i++) tlog("%d %s\n", t, body.c_str());
    });
  for (auto &t : ts) t.join();
  auto msgs = cap.messages();
  ASSERT_EQ(msgs.size(), 400u);
  for (const auto &m : msgs) {
    int t = m[7] - '0';
    EXPECT_EQ(m, "[test] " + std::to_string(t) + " " + std::string(300 + t, (char)('a' + t)) + "\n");
  }
}

}  // namespace
