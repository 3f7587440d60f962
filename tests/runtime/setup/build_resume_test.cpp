// The build cache as the build uses it, in this process: a cancelled build
// resumes with only what has no receipt, a failed link keeps everything for
// the next build, and changed tools invalidate what depends on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "gamebuild_fixture.h"
#include "setup/build_cache.h"

using namespace setup_test;

namespace {

using BuildResume = GamebuildRun;

TEST_F(BuildResume, CancelKeepsObjectsAndResumes) {
  setenv("FAKEGEN_CHUNKS", "main=4,sdk=3,subsdk0=2", 1);
  std::string rec;
  g_cancel = [&] { return count_kind(parse_record(get(rec)), "cc-end") >= 5; };
  rec = g_root + "/record-1.txt";
  build_run first = build(2);
  EXPECT_FALSE(first.ok);
  EXPECT_STREQ(first.message, "Compilation cancelled. Completed files are kept for Resume.");
  EXPECT_TRUE(build_cache_resumable(game.c_str()));
  // What the cache took in before the cancel: a compile that ended after the
  // build's last poll of it is not among these and is compiled again.
  std::set<std::string> done;
  for (const std::string &e : entries(cache()))
    if (e.size() > 8 && e.compare(e.size() - 8, 8, ".receipt") == 0) done.insert(e.substr(0, e.size() - 8));

  g_cancel = nullptr;
  build_run second = build(2);
  ASSERT_TRUE(second.ok) << second.message;
  bool resuming = false;
  for (const auto &[f, text] : second.reports) resuming = resuming || text == "Resuming compilation...";
  EXPECT_TRUE(resuming);
  // Only what the first build did not finish, and the entry, are compiled.
  std::set<std::string> all = {"gamelib_entry", "main_000",    "main_001", "main_002",    "main_003",
                               "main_table",    "sdk_000",     "sdk_001",  "sdk_002",     "sdk_table",
                               "subsdk0_000",   "subsdk0_001", "subsdk0_table"};
  std::set<std::string> expected;
  for (const std::string &u : all)
    if (!done.count(u) || u == "gamelib_entry") expected.insert(u);
  std::vector<std::string> c = compiles(second.record);
  EXPECT_EQ(std::set<std::string>(c.begin(), c.end()), expected);
  EXPECT_EQ(c.size(), expected.size());
  EXPECT_GE(done.size(), 3u);
  EXPECT_LT(done.size(), all.size());
}

TEST_F(BuildResume, FailedLinkThenEverythingReused) {
  setenv("FAKEGEN_CHUNKS", "main=3,sdk=2,subsdk0=1", 1);
  setenv("REC_LINK_STATUS", "1", 1);
  build_run first = build(3);
  EXPECT_FALSE(first.ok);
  EXPECT_STREQ(first.message, "the game code didn't link");
  EXPECT_FALSE(build_cache_resumable(game.c_str()));
  // The response file lists every object, relative to the working folder as
  // the game folder was given.
  const std::string rsp = get(cache() + "/link.rsp");
  EXPECT_NE(rsp.find("\"extracted/.gamebuild/gamelib_entry.o\"\n"), std::string::npos) << rsp;
  EXPECT_EQ(std::count(rsp.begin(), rsp.end(), '\n'), 10);
  for (const event &e : first.record)
    if (e.kind == "cc-start" && e.name == "main_001")
      EXPECT_NE(std::find(e.args.begin(), e.args.end(), "extracted/.gamebuild/main/main_001.c"), e.args.end());

  unsetenv("REC_LINK_STATUS");
  build_run second = build(3);
  ASSERT_TRUE(second.ok) << second.message;
  EXPECT_EQ(count_kind(second.record, "gen-start"), 0);
  EXPECT_EQ(compiles(second.record), (std::vector<std::string>{"gamelib_entry"}));
  // Not resumable, the entry's receipt there: the weights of a rebuild, so the
  // first round already reports at least 0.85.
  ASSERT_GE(second.reports.size(), 2u);
  EXPECT_GE(second.reports[1].first, 0.85) << second.reports[1].second;
  expect_monotonic(second);
}

// A changed generator drops the generation records; a changed compiler the
// whole cache. Set up by a build whose link failed, which keeps the records.
TEST_F(BuildResume, ChangedToolsInvalidateTheirWork) {
  const struct {
    const char *what;
    bool new_generator, new_compiler;
    int generators;
    size_t compiled;
  } cases[] = {
      {"nothing changed", false, false, 0, 1},
      {"the generator changed", true, false, 3, 1},
      {"the compiler changed", false, true, 3, 8},
  };
  for (const auto &c : cases) {
    SetUp();
    const std::string gen = g_root + "/gen-copy", cc = g_root + "/cc-copy";
    fs::copy_file(FAKE_CORVGEN, gen, fs::copy_options::overwrite_existing);
    fs::copy_file(CC_RECORDER, cc, fs::copy_options::overwrite_existing);
    setenv("CORVHOST_GEN", gen.c_str(), 1);
    setenv("CORVHOST_CC", cc.c_str(), 1);
    setenv("FAKEGEN_CHUNKS", "main=2,sdk=1,subsdk0=1", 1);
    setenv("REC_LINK_STATUS", "1", 1);
    build_run first = build(4);
    ASSERT_FALSE(first.ok);
    unsetenv("REC_LINK_STATUS");
    // A byte appended to a program keeps it running but changes its digest.
    if (c.new_generator) put(gen, get(gen) + "x");
    if (c.new_compiler) put(cc, get(cc) + "x");
    fs::permissions(gen, fs::perms::owner_all);
    fs::permissions(cc, fs::perms::owner_all);
    build_run second = build(4);
    ASSERT_TRUE(second.ok) << c.what << ": " << second.message;
    EXPECT_EQ(count_kind(second.record, "gen-start"), c.generators) << c.what;
    EXPECT_EQ(compiles(second.record).size(), c.compiled) << c.what;
  }
}


}  // namespace
