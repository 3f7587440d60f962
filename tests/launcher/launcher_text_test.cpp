// The text helpers and the status record's form, judged by Python's json,
// struct and UTF-8 decoder over many random values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "gate_fixture.h"
#include "gate_status.h"
#include "gate_text.h"

using namespace gatetest;

namespace {

// Gives two digits per byte, high half first, so a space or newline in a sample cannot split its
// case line. The loop variable is unsigned because a byte such as 0xff would otherwise be negative
// and c >> 4 would index before the table.
std::string hex(std::string_view s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Copies the bit pattern instead of converting the number, so NaNs and subnormals can be made too:
// 0x3f000000 becomes 0.5, not 1056964608.0.
float from_bits(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}

uint32_t to_bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Pins the form itself: whole numbers keep ".0", the sign of zero survives, 1.5e-6 is still
// written out while 1e-7 and 1e30 take an exponent, and NaN and the infinities become null because
// JSON has no number for them.
TEST(FloatJson, KnownTexts) {
  struct Case {
    float v;
    const char *text;
  } cases[] = {
      {0.5f, "0.5"},   {1.0f, "1.0"},       {0.0f, "0.0"},        {-0.0f, "-0.0"},       {0.25f, "0.25"},
      {0.1f, "0.1"},   {1.5f, "1.5"},       {3.0f, "3.0"},        {0.575f, "0.575"},     {1e-7f, "1e-7"},
      {1.5e-6f, "0.0000015"}, {1e30f, "1e30"}, {123456.0f, "123456.0"}, {16777216.0f, "16777216.0"},
      {NAN, "null"},   {INFINITY, "null"},  {-INFINITY, "null"},
  };
  for (const auto &c : cases) EXPECT_EQ(float_json(c.v), c.text) << c.text;
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(utf8_clean("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_clean("\xe2\x82"), "\xEF\xBF\xBD");  // a character cut short is one U+FFFD
  EXPECT_EQ(utf8_clean("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  // A character above U+FFFF takes a surrogate pair in UTF-16, so these four bytes count as two
  // units.
  EXPECT_EQ(utf16_units("\xf0\x9f\x98\x80"), 2u);
  EXPECT_EQ(trim_unicode("\xe3\x80\x80 x \xc2\xa0\t"), "x");
}

// Random floats of every kind, random byte strings and whole status
// records, checked by Python.
TEST(TextForms, AgreeWithPython) {
  std::mt19937 rng(20240611);
  std::string cases;
  // Writes the exact bits beside the text, so the checker need not trust a second decimal form:
  // 0.5 gives "F 3f000000 0.5".
  auto add_float = [&](float f) {
    char b[16];
    snprintf(b, sizeof b, "%08x", to_bits(f));
    cases += std::string("F ") + b + " " + float_json(f) + "\n";
  };
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  // Raw bits spread over the whole exponent range; the next loop adds ordinary fractions from 0 to
  // 1, which raw bits seldom hit evenly.
  for (int i = 0; i < 20000; i++) add_float(from_bits(rng()));
  for (int i = 0; i < 20000; i++) add_float(unit(rng));
  for (int i = 0; i <= 1000; i++) add_float(static_cast<float>(i) / 1000.0f);  // the runtime's thousandths
  for (int i = 0; i < 200; i++) add_float(static_cast<float>(rng() % 100000));
  for (float f : {0.0f, -0.0f, 1.0f, 1e13f, 1e14f, 1e-5f, 1e-6f, 3.4028235e38f, 1.4e-45f, 1.17549435e-38f, NAN,
                  INFINITY})
    add_float(f);

  const char *pieces[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\x80", "\xc0\xaf",
                          "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\xf0\x9f", " ", "\n"};
  for (int i = 0; i < 5000; i++) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; k++) {
      // One step in four adds a raw byte, and neighbours may join: the cut "\xe2\x82" followed by
      // 0xac is a whole character again.
      if (rng() % 4 == 0)
        s += static_cast<char>(rng() & 0xFF);
      else
        s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    }
    std::string c = utf8_clean(s);
    // The units are counted on the cleaned text, not on the input.
    cases += "U " + hex(s) + " " + hex(c) + " " + std::to_string(utf16_units(c)) + "\n";
  }
  // The different divisors mix present and absent optional fields: i = 0 has a crash but no
  // game_dir, progress or notice, while i = 1 has those three and no crash.
  for (int i = 0; i < 200; i++) {
    Status st;
    st.work = "/w\"ork\\" + std::string(i % 2 ? "\xff" : "\xe2\x82\xac");
    if (i % 3) st.game_dir = "/g";
    st.tools_missing = {"a", "b \n"};
    st.phase = static_cast<Phase>(i % 6);
    if (i % 4) st.progress = from_bits(rng());
    st.settings = {{"fullscreen", "1"}, {"resolution", "a b"}, {"volume", ""}};
    if (i % 5 == 0) st.crash = Crash{"FATAL: x", "game.log"};
    st.start_screen = i % 7 == 0;
    if (i % 3 == 1) st.notice = "/w \"x\" did not open" + std::string(i % 2 ? "\xc3" : "");
    cases += "S " + status_json(st) + "\n";
  }

  std::string base = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/vellgate-text-XXXXXX";
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  spit(base + "/cases.txt", cases);
  // The script's exit code is the verdict. The folder is removed before the check, so a failure
  // leaves nothing behind.
  std::string cmd = std::string(PYTHON3) + " " + GATE_TEST_DATA + "/../text_check.py " + base + "/cases.txt";
  int rc = system(cmd.c_str());
  fs::remove_all(base);
  EXPECT_EQ(rc, 0) << cmd;
}

}  // namespace

// Writes of one file that overlap (two page commands, two launchers) each
// succeed and leave one whole version and no temporary file behind.
TEST(AtomicWrite, OverlappingWritesOfOneFileAllSucceed) {
  namespace fs = std::filesystem;
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellgate-atomic-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/game-folder.txt";
  constexpr int kWriters = 40;
  // Sized before the threads start, so each writer fills its own element without a lock.
  std::vector<std::string> texts, errors(kWriters);
  // The number keeps texts distinct where the filler letter repeats, as for writers 0 and 26, so a
  // mixture of two writers matches no entry.
  for (int i = 0; i < kWriters; i++) texts.push_back("/games/folder-" + std::to_string(i) + std::string(4000, 'a' + i % 26));
  for (int round = 0; round < 5; round++) {
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; i++) writers.emplace_back([&, i] { errors[i] = write_file_atomic(path, texts[i]); });
    for (std::thread &t : writers) t.join();
    for (int i = 0; i < kWriters; i++) EXPECT_EQ(errors[i], "") << "writer " << i;
    std::string got;
    ASSERT_TRUE(read_file(path, got));
    EXPECT_NE(std::find(texts.begin(), texts.end(), got), texts.end()) << "not one writer's whole text";
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"game-folder.txt"});
  }
  fs::remove_all(dir);
}
