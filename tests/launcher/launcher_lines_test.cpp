// Reading the runtime's lines: the parser as a table, the player's texts of
// the verdict words, and the contract test that replays golden transcripts
// of the runtime's setup options through the launcher.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>

#include "gate_build_state.h"
#include "gate_fixture.h"
#include "gate_folder.h"
#include "gate_lines.h"
#include "gate_setup.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

using namespace gatetest;

namespace {

// Five phase names of the runtime fold into three launcher phases: looking and copying give files,
// reading gives translate, compiling and finishing give compile. An unknown name such as linking,
// or a number that doesn't parse to its end (0x10, 1e), makes the whole line Ignored. Case counts,
// so "OK" is not "ok". The words of the status answer (ready, build, none) mean nothing to this
// parser.
TEST(ParseSetupLine, Table) {
  struct Case {
    const char *line;
    ParsedLine::Kind kind;
    Phase phase;
    float fraction;
    const char *detail;  // null: none
    const char *word;
  } cases[] = {
      {"ok", ParsedLine::Done, Phase::idle, 0, nullptr, ""},
      {"done extra words", ParsedLine::Done, Phase::idle, 0, nullptr, ""},
      {"  done\r", ParsedLine::Done, Phase::idle, 0, nullptr, ""},
      {"failed copy", ParsedLine::Failed, Phase::idle, 0, nullptr, "copy"},
      {"failed", ParsedLine::Failed, Phase::idle, 0, nullptr, ""},
      {"failed not_found trailing", ParsedLine::Failed, Phase::idle, 0, nullptr, "not_found"},
      {"phase looking 0.000", ParsedLine::Progress, Phase::files, 0.0f, nullptr, ""},
      {"phase copying 0.250 12  of\t40 files", ParsedLine::Progress, Phase::files, 0.25f, "12 of 40 files", ""},
      {"phase reading 0.150", ParsedLine::Progress, Phase::translate, 0.15f, nullptr, ""},
      {"phase compiling 0.575 (main.c, 2 min)", ParsedLine::Progress, Phase::compile, 0.575f, "(main.c, 2 min)", ""},
      {"phase finishing 1.5", ParsedLine::Progress, Phase::compile, 1.5f, nullptr, ""},  // no range check
      {"phase copying -2e1", ParsedLine::Progress, Phase::files, -20.0f, nullptr, ""},
      {"phase copying .5", ParsedLine::Progress, Phase::files, 0.5f, nullptr, ""},
      {"phase copying INF", ParsedLine::Progress, Phase::files, INFINITY, nullptr, ""},
      {"phase copying x", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"phase copying 0x10", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"phase copying 1e", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"phase copying", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"phase linking 0.5", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"phase", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"progress 0.500 Copying the game files", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"ready", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"build", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"none", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"[setup] copying", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
      {"OK", ParsedLine::Ignored, Phase::idle, 0, nullptr, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    ParsedLine p = parse_setup_line(c.line);
    EXPECT_EQ(p.kind, c.kind);
    // Only a failed line carries a word, so the "" in the other rows is filler and is not
    // compared. "failed" alone must still be Failed, with an empty word.
    if (c.kind == ParsedLine::Failed) EXPECT_EQ(p.word, c.word);
    // The idle and 0 in rows of another kind are placeholders: what the parser leaves in those
    // fields is not part of the contract.
    if (c.kind != ParsedLine::Progress) continue;
    EXPECT_EQ(p.phase, c.phase);
    // The comparison is exact, so the parser must arrive at the same float as the literal, 0.575f
    // for "0.575". INFINITY equals itself and can stand in the table.
    EXPECT_EQ(p.fraction, c.fraction);
    // Presence is compared first, so a detail that is missing or unexpected fails here, and the
    // next line dereferences it only when both sides have one.
    EXPECT_EQ(p.detail.has_value(), c.detail != nullptr);
    if (c.detail && p.detail) EXPECT_EQ(*p.detail, c.detail);
  }
  // NaN is unequal even to itself, so a table row for it could never pass the EXPECT_EQ on the
  // fraction.
  EXPECT_TRUE(std::isnan(parse_setup_line("phase reading nan").fraction));
}

// The launcher runs in the player's locale (GTK takes it from the
// environment at start-up), and the runtime writes its numbers with a point
// in every locale: in one that writes a comma they read the same. The locale
// is compiled here from the system's locale sources, so the machine need not
// have it installed.
TEST(ParseSetupLine, NumbersReadTheSameInALocaleThatWritesAComma) {
  test_tmp_dir t("vell-locale-");
  ASSERT_FALSE(t.path.empty());
  // An output name with a slash in it makes localedef write a plain folder there, not an entry in
  // the system's locale archive.
  const testsupport::child_result made =
      testsupport::run_child("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", t.path + "/de_DE.UTF-8"}, {}, "/",
                             t.path);
  ASSERT_EQ(made.code, 0) << "localedef (Debian's locales) could not compile de_DE: " << made.err;
  // glibc searches LOCPATH when setlocale loads a locale, so it has to be set before the call
  // below.
  setenv("LOCPATH", t.path.c_str(), 1);
  ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // The locale belongs to the whole process, and a failing ASSERT returns early, so a destructor
  // puts it back for the tests that follow. It is declared after the temporary folder and so runs
  // before that folder is removed.
  struct restore {
    ~restore() {
      setlocale(LC_ALL, "C");
      unsetenv("LOCPATH");
    }
  } at_end;
  char shown[16];
  // Without this proof the cases below could pass in the C locale and show nothing.
  snprintf(shown, sizeof shown, "%.2f", 0.25);
  ASSERT_STREQ(shown, "0,25") << "the locale took effect";
  // A parser that followed the locale would get both forms wrong: it would stop at the point in
  // "0.250" and read 0, and it would accept "0,250" as a quarter.
  const struct {
    const char *line;
    ParsedLine::Kind kind;
    float fraction;
  } cases[] = {
      {"phase copying 0.250", ParsedLine::Progress, 0.25f},
      {"phase compiling 0.575 (main.c, 2 min)", ParsedLine::Progress, 0.575f},
      {"phase reading 2.5e-1", ParsedLine::Progress, 0.25f},
      {"phase copying 0,250", ParsedLine::Ignored, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    const ParsedLine p = parse_setup_line(c.line);
    EXPECT_EQ(p.kind, c.kind);
    if (c.kind == ParsedLine::Progress) EXPECT_EQ(p.fraction, c.fraction);
  }
}

TEST(VerdictMessage, WordsCompareExactly) {
  EXPECT_EQ(verdict_message("copy"), "The game files could not be copied. Check the free disk space and try again.");
  EXPECT_EQ(verdict_message("package"), "Those are packed game files (.xci, .nsp). Extract them first (exefs and romfs).");
  // The text for "build" doubles as the answer to any word the launcher doesn't know, the empty
  // one included. "Copy" and "copy " land here because neither case nor blanks are forgiven.
  const std::string fallback =
      "The game code did not build. Open the setup log for the details. If an antivirus is running, it may have "
      "blocked the compiler: allow this folder in it and build again.";
  for (const char *w : {"build", "", "Copy", "copy ", "anything"}) EXPECT_EQ(verdict_message(w), fallback) << w;
  // The set drops equal texts, so nine words leave nine entries only if no two share one. As
  // "build" is among them, this also shows that none of the other eight falls through to the
  // fallback.
  std::set<std::string> texts;
  for (const char *w : {"copy", "tools", "update", "package", "version", "not_found", "bad_image", "busy", "build"})
    texts.insert(verdict_message(w));
  EXPECT_EQ(texts.size(), 9u) << "each verdict word has its own text";
  // On Linux the compiler is the system's: its text names what to install,
  // and no text sends the player to a Windows place.
  EXPECT_NE(verdict_message("tools").find("sudo apt install clang lld"), std::string::npos);
  for (const std::string &t : texts)
    for (const char *windows : {"Program Files", "AppData", "C:\\", ".exe", "Unzip the release again and allow"})
      EXPECT_EQ(t.find(windows), std::string::npos) << t;
}

// The contract with the runtime's setup options: golden transcripts of its
// standard output, replayed by the fake runtime, and what the launcher
// makes of each.
class ContractTest : public GateTest {
 protected:
  // Turns a golden into a script for the fake runtime: a line "done" becomes "out done", and a
  // last "exit 0" or "exit 1" sets the exit code.
  void replay(const std::string &key, const std::string &golden, int exit_code) {
    std::string text = slurp(std::string(GATE_TEST_DATA) + "/" + golden), s;
    // An empty golden would replay as a runtime that prints nothing, and the test would no longer
    // be about the transcript.
    ASSERT_FALSE(text.empty()) << golden;
    for (auto line : text_lines(text)) s += "out " + std::string(line) + "\n";
    script(key, s + "exit " + std::to_string(exit_code) + "\n");
  }
};

TEST_F(ContractTest, SetupTranscripts) {
  struct Case {
    const char *golden;
    int exit_code;
    Phase phase;
    const char *word;  // failure word, null for success
    float progress;
    const char *detail;
  } cases[] = {
      {"setup_good.txt", 0, Phase::idle, nullptr, 0.991f, nullptr},
      {"setup_romfs_image.txt", 0, Phase::idle, nullptr, 0.999f, nullptr},
      {"setup_not_found.txt", 1, Phase::failed, "not_found", 0.0f, nullptr},
      {"setup_package.txt", 1, Phase::failed, "package", 0.0f, nullptr},
      {"setup_update.txt", 1, Phase::failed, "update", 0.0f, nullptr},
      {"setup_bad_image.txt", 1, Phase::failed, "bad_image", 0.0f, nullptr},
      {"setup_copy.txt", 1, Phase::failed, "copy", 0.09f, nullptr},
      {"setup_tools.txt", 1, Phase::failed, "tools", 0.15f, nullptr},
      {"setup_build.txt", 1, Phase::failed, "build", 0.7f, nullptr},
  };
  packaged_app();
  choose_game(root + "/game");
  // One app goes through all the rounds, so state left from the round before would show: not_found
  // expects progress 0.0 right after a run that ended at 0.999.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.golden);
    replay("setup", c.golden, c.exit_code);
    // nullopt means the setup was started; a refusal would come back as a text. The false asks for
    // the full setup, true for a rebuild of the code only.
    ASSERT_EQ(start_setup(app, false), std::nullopt);
    ASSERT_TRUE(setup_finished());
    auto s = app->setup.lock();
    EXPECT_EQ(s->phase, c.phase);
    EXPECT_EQ(s->error, c.word ? verdict_message(c.word) : "");
    ASSERT_TRUE(s->progress);
    // Progress is not rounded up or cleared at the end: success stays at 0.991, and a failed build
    // stays at 0.7.
    EXPECT_EQ(*s->progress, c.progress);
    EXPECT_FALSE(s->detail) << "the last phase line had no detail";
  }
  // The detail of a phase line is kept until a line without one clears it.
  std::string s;
  const std::string good = slurp(std::string(GATE_TEST_DATA) + "/setup_good.txt");
  // Only the "3 min" lines are replayed, and the script then hangs, so no later line can clear the
  // detail before the wait below sees it.
  for (auto line : text_lines(good))
    if (line.find("3 min") != std::string_view::npos) s += "out " + std::string(line) + "\n";
  script("setup", s + "hang\n");
  ASSERT_EQ(start_setup(app, false), std::nullopt);
  EXPECT_TRUE(wait_for([&] { return app->setup.lock()->detail == std::optional<std::string>("(main.c, 3 min)"); }));
  // The hanging script never ends by itself, so the setup has to be cancelled, and its end
  // awaited, before the fixture is torn down.
  cancel_setup(*app);
  ASSERT_TRUE(setup_finished());
}

TEST_F(ContractTest, RebuildCodeTranscripts) {
  packaged_app();
  // No game folder is chosen in this test: a code-only rebuild works from the files already
  // extracted in the launcher's folder.
  fs::create_directories(work + "/extracted/romfs");
  replay("rebuild_code", "rebuild_code_good.txt", 0);
  ASSERT_EQ(start_setup(app, true), std::nullopt);
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->phase, Phase::idle);
  EXPECT_EQ(*app->setup.lock()->progress, 0.99f);
  replay("rebuild_code", "rebuild_code_not_found.txt", 1);
  ASSERT_EQ(start_setup(app, true), std::nullopt);
  ASSERT_TRUE(setup_finished());
  EXPECT_EQ(app->setup.lock()->error, verdict_message("not_found"));
}

TEST_F(ContractTest, CheckTranscripts) {
  packaged_app();
  replay("check", "check_ok.txt", 0);
  // The verdict comes from the replayed check, so the path need not exist. An accepted folder is
  // written to game-folder.txt, which the refusals below must leave alone.
  EXPECT_EQ(apply_game_dir(*app, "/some/folder"), std::nullopt);
  EXPECT_EQ(slurp(work + "/game-folder.txt"), "/some/folder");
  replay("check", "check_version.txt", 1);
  EXPECT_EQ(apply_game_dir(*app, "/other"), verdict_message("version"));
  replay("check", "check_update.txt", 1);
  EXPECT_EQ(apply_game_dir(*app, "/other"), verdict_message("update"));
  EXPECT_EQ(slurp(work + "/game-folder.txt"), "/some/folder") << "a refused choice keeps the old folder";
}

TEST_F(ContractTest, StatusTranscripts) {
  packaged_app();
  // status_build and status_resumable give the same state and differ only in the flag, so the flag
  // has to be checked by itself.
  struct Case {
    const char *golden;
    BuildState state;
    bool resumable;
  } cases[] = {{"status_ready.txt", BuildState::ready, false},
               {"status_build.txt", BuildState::build, false},
               {"status_resumable.txt", BuildState::build, true},
               {"status_none.txt", BuildState::none, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.golden);
    replay("status", c.golden, 0);
    for (int asked = 0; asked < 2; asked++) {  // from the runtime, then from the cache
      // Emptying the cache also keeps the answer of the previous golden from being served for this
      // one.
      if (asked == 0) *app->build_cache.lock() = BuildCache{};
      // The flag starts as the opposite of what is expected, so a build_state that leaves it unset
      // fails, on the cached path too.
      bool resumable = !c.resumable;
      EXPECT_EQ(build_state(*app, &resumable), c.state);
      EXPECT_EQ(resumable, c.resumable);
    }
  }
}

}  // namespace
