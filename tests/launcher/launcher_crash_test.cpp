// Crash detection: the rules as a table of (how the game ended, log tail,
// seconds) to the player's message, the log tail's bounds, and the crash
// copies of which the newest five stay.
#include <gtest/gtest.h>

#include "gate_crash.h"
#include "gate_fixture.h"

using namespace gatetest;

namespace {

ExitStatus code(int c) { return ExitStatus{false, c}; }
ExitStatus sig(int s) { return ExitStatus{true, s}; }

TEST(CrashReason, Rules) {
  const std::string vulkan_hint =
      "Your graphics card or its driver may not support Vulkan 1.3. Update the graphics driver and try again. (";
  std::string long_line = "FATAL: " + std::string(1000, 'x');
  struct Case {
    std::string tail;
    ExitStatus status;
    uint64_t seconds;
    std::optional<std::string> reason;
  } cases[] = {
      // 1: the first crash line, trimmed, whatever the exit.
      {"[boot] hi\n   FATAL: no game library\t\r\n*** exception c0000005\n", code(0), 600,
       "FATAL: no game library"},
      {"x\n*** exception c0000005 accessing 0x10\nFATAL: later\n", sig(11), 1,
       "*** exception c0000005 accessing 0x10"},
      {long_line + "\n", code(3), 100, long_line.substr(0, 300)},
      {"fatal: lower case\nFATAL:x", code(0), 100, "FATAL:x"},
      // 2: the runtime's own fatal code without a line.
      {"[boot] bye\n", code(3), 600, "The game aborted without a report (exit code 3)."},
      // 3: ended by a signal.
      {"", sig(11), 600, "The system ended the game with signal 11 (SIGSEGV)."},
      {"", sig(9), 2, "The system ended the game with signal 9 (SIGKILL)."},
      {"", sig(6), 2, "The system ended the game with signal 6 (SIGABRT)."},
      // 4: a short run.
      {"", code(1), 3, "The game closed 3 seconds after it started (exit code 1). The game log says why."},
      {"", code(0), 14, "The game closed 14 seconds after it started (exit code 0). The game log says why."},
      {"", code(255), 0, "The game closed 0 seconds after it started (exit code 255). The game log says why."},
      // 5: no crash.
      {"", code(1), 15, std::nullopt},
      {"", code(0), 3600, std::nullopt},
      // The driver hint wraps a reason that names Vulkan or the window.
      {"FATAL: vkCreateDevice failed: Vulkan 1.3 missing\n", code(3), 1,
       vulkan_hint + "FATAL: vkCreateDevice failed: Vulkan 1.3 missing)"},
      {"FATAL: SDL_CreateWindow: no display\n", code(3), 100, vulkan_hint + "FATAL: SDL_CreateWindow: no display)"},
      {"FATAL: vulkan lower case\n", code(3), 100, "FATAL: vulkan lower case"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tail.substr(0, 60));
    EXPECT_EQ(crash_reason(c.tail, c.status, c.seconds), c.reason);
  }
  // 300 characters, not bytes.
  std::string wide = "FATAL: ";
  for (int i = 0; i < 400; i++) wide += "\xc3\xa9";
  auto r = crash_reason(wide, code(0), 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(utf16_units(*r), 300u);
  EXPECT_TRUE(utf8_valid(*r));
}

TEST(CrashLogNames, Pattern) {
  for (const char *n : {"crash-20240611-093000.log", "crash-00000000-000000.log"}) EXPECT_TRUE(is_crash_log_name(n)) << n;
  for (const char *n : {"crash-2024061-093000.log", "crash-202406111-093000.log", "crash-20240611-09300.log",
                        "crash-20240611-093000.txt", "Crash-20240611-093000.log", "crash-20240611_093000.log",
                        "crash-2024O611-093000.log", "crash-20240611-093000.log.bak", "game.log"})
    EXPECT_FALSE(is_crash_log_name(n)) << n;
}

TEST(CrashLogNames, MatchDate) {
  const time_t when = 1718098200;  // a fixed instant; local time as `date` gives it
  FILE *p = popen("date -d @1718098200 +crash-%Y%m%d-%H%M%S.log", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  std::string want = buf;
  want.erase(want.find_last_not_of("\n") + 1);
  EXPECT_EQ(crash_log_name(when), want);
}

class CrashTest : public GateTest {};

TEST_F(CrashTest, TailIsTheLast64KiB) {
  packaged_app();
  // A crash line just outside the tail is not found; one starting inside is.
  std::string body(70000, 'x');
  body[0] = '\n';
  std::string log = "FATAL: too early\n" + body + "\n";
  spit(work + "/game.log", log);
  EXPECT_EQ(find_crash_line(read_log_tail(work + "/game.log")), std::nullopt);
  // A multi-byte character cut by the seek becomes U+FFFD.
  spit(work + "/game.log", "\xe2\x82\xac" + std::string(65521, 'a') + "\nFATAL: kept\n");
  std::string tail = read_log_tail(work + "/game.log");
  EXPECT_EQ(tail.rfind("\xEF\xBF\xBD", 0), 0u);
  EXPECT_EQ(find_crash_line(tail), "FATAL: kept");
  EXPECT_EQ(read_log_tail(work + "/missing.log"), "");
}

TEST_F(CrashTest, CopiesKeepTheNewestFive) {
  packaged_app();
  spit(work + "/game.log", "FATAL: boom\n");
  for (const char *n : {"crash-2001-1.log", "crash-99999999-999999.txt", "crash-19990101-000000.LOG"})
    spit(work + "/" + n, "other");
  const time_t base = 1718098200;
  std::vector<std::string> names;
  for (int i = 0; i < 7; i++) {
    detect_crash(*app, code(3), 100, base + i * 60);
    names.push_back(crash_log_name(base + i * 60));
    auto crash = app->crash.lock();
    ASSERT_TRUE(*crash);
    EXPECT_EQ((*crash)->reason, "FATAL: boom");
    EXPECT_EQ((*crash)->log, names.back());
    EXPECT_EQ(slurp(work + "/" + names.back()), "FATAL: boom\n");
  }
  auto kept = list_crash_logs(work);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, std::vector<std::string>(names.begin() + 2, names.end()));
  for (const char *n : {"crash-2001-1.log", "crash-99999999-999999.txt", "crash-19990101-000000.LOG"})
    EXPECT_TRUE(fs::exists(work + "/" + n)) << "names of another form are never deleted";

  // Two crashes in one second share the name: the second copy replaces the first.
  spit(work + "/game.log", "FATAL: second\n");
  detect_crash(*app, code(3), 100, base + 6 * 60);
  EXPECT_EQ(slurp(work + "/" + names.back()), "FATAL: second\n");
  EXPECT_EQ(list_crash_logs(work).size(), 5u);

  // No crash: nothing stored, nothing copied.
  app->crash.lock()->reset();
  spit(work + "/game.log", "[boot] bye\n");
  detect_crash(*app, code(0), 100, base + 3600);
  EXPECT_FALSE(*app->crash.lock());
  EXPECT_FALSE(fs::exists(work + "/" + crash_log_name(base + 3600)));
}

TEST_F(CrashTest, AFailedCopyNamesTheGameLog) {
  packaged_app();
  const time_t when = 1718098200;
  fs::create_directories(work + "/" + crash_log_name(when) + "/x");  // the name is taken by a folder
  spit(work + "/game.log", "");
  detect_crash(*app, sig(11), 100, when);
  auto crash = app->crash.lock();
  ASSERT_TRUE(*crash);
  EXPECT_EQ((*crash)->log, "game.log");
  EXPECT_EQ((*crash)->reason, "The system ended the game with signal 11 (SIGSEGV).");
}

}  // namespace
