// The real vellrun playing the test game after its files or its game code
// were damaged: each case ends through the fatal path (its FATAL line, the
// crash explanation's title, exit code 3, the crash dialog where the
// process owns its log), after the line that says how to repair it; and
// --status refuses the same files with the same reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/loader/module_bytes.h"
#include "support/child_run.h"
#include "support/test_tmp.h"
#include "support/xvfb.h"

namespace fs = std::filesystem;

namespace {

using testsupport::count;
using testsupport::slurp;
using testsupport::spit;
using Outcome = testsupport::child_result;

// The crash explanation's titles, one of which each case expects. The test looks for them as
// "[crash] <title>: <message>", so each must match the runtime's text to the letter.
const char kWrongCode[] = "The game code was built for other game files or another version of Vellmark Zazere";
const char kWrongVersion[] = "Wrong version of the game";
const char kStopped[] = "Vellmark Zazere stopped because of an error";
// The whole line with its newline; the first test finds its position to prove that it stands after
// the reason and before the FATAL line.
const char kHint[] = "[boot] set the game files up again: Set up on the start screen, or vellrun --setup <your game folder>\n";

std::string fx_lib(const char *kind) { return std::string(VELL_GAMELIB_FX_DIR) + "/gamelib_fx_" + kind + ".so"; }

// The module's image offset `at` as a file offset, in a module whose
// segments are all stored plainly.
size_t file_offset(const std::vector<uint8_t> &n, uint64_t at) {
  // An NSO header holds three segment records of 0x10 bytes from 0x10 on, each starting with file
  // offset, memory offset and size. For s = 1 the reads are at 0x20, 0x24 and 0x28.
  for (int s = 0; s < 3; s++) {
    const uint32_t foff = module_bytes::rd32(n, 0x10 + 0x10 * s), moff = module_bytes::rd32(n, 0x14 + 0x10 * s),
                   size = module_bytes::rd32(n, 0x18 + 0x10 * s);
    // The range is half-open, and the cast keeps the sum from wrapping at 32 bits. With foff
    // 0x1100, moff 0x1000 and size 0x200, image offset 0x1010 gives file offset 0x1110.
    if (at >= moff && at < uint64_t(moff) + size) return foff + (at - moff);
  }
  // ADD_FAILURE records the failure but does not return, so the caller goes on with offset 0 and
  // the test still ends as failed.
  ADD_FAILURE() << "image offset " << at << " lies in no segment";
  return 0;
}

// The module with the type of its first DT_RELA entry replaced.
std::vector<uint8_t> with_reloc_type(const std::vector<uint8_t> &module, uint32_t type) {
  // Works on a plain copy because file_offset only adds a distance within a segment, which means
  // nothing inside compressed data. The caller's bytes stay as they were.
  std::vector<uint8_t> n = module_bytes::plain(module);
  // Reads eight bytes at an image offset. memcpy is used because the resulting file position need
  // not be aligned for a uint64_t.
  auto u64 = [&](uint64_t at) {
    uint64_t v;
    memcpy(&v, n.data() + file_offset(n, at), 8);
    return v;
  };
  // The word at image offset 4 gives the place of the MOD0 header, and the word 4 bytes into that
  // header gives the dynamic table's distance from it. That distance is signed, so the table may
  // also lie before the header.
  const uint64_t mod0 = module_bytes::rd32(n, file_offset(n, 4));
  int32_t rel;
  memcpy(&rel, n.data() + file_offset(n, mod0 + 4), 4);
  uint64_t rela = 0;
  // Dynamic entries are 16 bytes, a tag and then its value. Tag 0 ends the table and tag 7 is
  // DT_RELA, whose value is the image offset of the relocation entries.
  for (uint64_t d = mod0 + int64_t(rel); u64(d) != 0; d += 16)
    if (u64(d) == 7) rela = u64(d + 8);
  EXPECT_NE(rela, 0u) << "the module has no DT_RELA";
  // A relocation entry is offset, info and addend, 8 bytes each. The type is the low half of info,
  // so writing 4 little-endian bytes at +8 changes the type and keeps the symbol index in the
  // upper half.
  const size_t info = file_offset(n, rela + 8);
  memcpy(n.data() + info, &type, 4);
  return n;
}

std::string bytes_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// Gives each test its own data root, removed afterwards. Cases within a test share that root:
// game() renews only the extracted folder, so whatever else a run leaves in the root is still
// there for the next case.
class Broken : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = test_tmp_template("boot-broken-");
    // mkdtemp replaces the template's trailing X characters in place, so it needs the writable
    // buffer of t and not a constant string.
    root_ = mkdtemp(t.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  // The test game set up and built in the data root.
  std::string game() {
    const std::string g = root_ + "/extracted";
    // Drops the previous case's damaged copy first, so that a file it added or removed can't carry
    // over. Damage is done to this copy and never to the shared folder it comes from.
    fs::remove_all(g);
    fs::copy(VELL_TESTGAME_GAME_DIR, g, fs::copy_options::recursive);
    return g;
  }
  // Runs vellrun against this test's data root. env is taken by value, so the variables added here
  // don't reach the caller's list.
  Outcome run(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
    env.push_back("CORVHOST_DATA_ROOT=" + root_);
    env.push_back("CORVHOST_NO_LAUNCHER=1");
    return testsupport::run_child(VELLRUN, args, env, root_, root_);
  }
  std::string root_;
};

// One kind of damage and what both commands must say about it. fatal and reason are separate
// because they can differ: a removed sdk gives "cannot load extracted/exefs/sdk" as the FATAL
// message but "extracted/exefs/sdk is missing" as the reason.
struct Case {
  const char *what;
  std::function<void(const std::string &game)> damage;
  std::string fatal;    // the FATAL line's message
  const char *title;    // of the crash explanation
  std::string reason;   // said by play before its FATAL line and by --status
  const char *status;   // --status's answer; null: --status does not look this deep
};

// Plays each damaged copy, checks the order and number of the lines on stderr, then asks --status
// about the same files. The expected texts are built from the undamaged files, so they follow the
// fixture when its sizes change.
TEST_F(Broken, EveryCaseEndsThroughTheFatalPathAndStatusSaysTheSame) {
  const std::string lib = "extracted/corvgame.dll";
  const std::string full = slurp(std::string(VELL_TESTGAME_GAME_DIR) + "/corvgame.dll");
  const std::string main = slurp(std::string(VELL_TESTGAME_GAME_DIR) + "/exefs/main");
  // The first segment's size in memory, the same header field file_offset reads for s = 0. The
  // case with a compressed segment of another size needs it for both its damage and its message.
  uint32_t text_size;
  memcpy(&text_size, main.data() + 0x18, 4);
  const std::string built_elsewhere = lib + " was built for another version";
  const std::string not_built = "the game code hasn't been built: set up the game files on the start screen";
  // The inner lambda copies n, since it runs long after cut_lib has returned.
  auto cut_lib = [&](size_t n) {
    return [n](const std::string &g) { fs::resize_file(g + "/corvgame.dll", n); };
  };
  // Swaps only the library. The .id file beside it stays as copied, so what these cases find wrong
  // lies in the library itself. overwrite_existing is needed because game() has already put a
  // library there.
  auto lib_from = [](const char *kind) {
    return [kind](const std::string &g) { fs::copy_file(fx_lib(kind), g + "/corvgame.dll", fs::copy_options::overwrite_existing); };
  };
  const std::string cut_5000 = "can't load " + lib + " (error: cut short: 5000 of " + std::to_string(full.size()) + " bytes)";
  const std::string cut_50000 = "can't load " + lib + " (error: cut short: 50000 of " + std::to_string(full.size()) + " bytes)";
  const std::string npdm_damaged = "extracted/exefs/main.npdm is damaged (no program description the runtime can read)";
  const Case cases[] = {
      {"a stale .id", [](const std::string &g) { spit(g + "/corvgame.dll.id", "638eb40b82156190-0000000000000000\n"); },
       built_elsewhere, kWrongCode, built_elsewhere, "build"},
      {"no .id", [](const std::string &g) { fs::remove(g + "/corvgame.dll.id"); }, built_elsewhere, kWrongCode,
       built_elsewhere, "build"},
      {"an .id that cannot be read",
       [](const std::string &g) {
         // A directory in the file's place still exists by name but can't be read as a file. The
         // file has to go first, as create_directory can't replace it.
         fs::remove(g + "/corvgame.dll.id");
         fs::create_directory(g + "/corvgame.dll.id");
       },
       built_elsewhere, kWrongCode, built_elsewhere, "build"},
      {"no library", [](const std::string &g) { fs::remove(g + "/corvgame.dll"); }, not_built, kStopped, not_built,
       "build"},
      {"a library cut to 5000 bytes", cut_lib(5000), cut_5000, kStopped, cut_5000, "build"},
      {"a library cut to 50000 bytes", cut_lib(50000), cut_50000, kStopped, cut_50000, "build"},
      {"a FIFO in the library's place",
       [](const std::string &g) {
         fs::remove(g + "/corvgame.dll");
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
         // the runtime has to refuse it by its file type. A failed ASSERT leaves only this lambda,
         // not the test.
         ASSERT_EQ(mkfifo((g + "/corvgame.dll").c_str(), 0644), 0);
       },
       "can't load " + lib + " (error: not a regular file)", kStopped,
       "can't load " + lib + " (error: not a regular file)", "build"},
      {"a library without the game's exports", lib_from("noexport"), lib + ": not game code", kStopped,
       lib + ": not game code", nullptr},
      {"a library with a version 1 table", lib_from("v1"), built_elsewhere, kWrongCode, built_elsewhere, nullptr},
      {"a library of other game files", lib_from("otherid"), built_elsewhere, kWrongCode, built_elsewhere, nullptr},
      {"a library with no table", lib_from("null"), built_elsewhere, kWrongCode, built_elsewhere, nullptr},
      {"an unsupported build id",
       [](const std::string &g) {
         std::string m = slurp(g + "/exefs/main");
         // The build ID starts at 0x40 in the header. These eight bytes come back in the message
         // in the same order, as 0011223344556677. The length is given explicitly because the
         // first byte is zero, where a string copy would stop.
         memcpy(&m[0x40], "\x00\x11\x22\x33\x44\x55\x66\x77", 8);
         spit(g + "/exefs/main", m);
       },
       "these game files are an unsupported version of the game (main build ID 0011223344556677): no supported "
       "version",
       kWrongVersion,
       "these game files are an unsupported version of the game (main build ID 0011223344556677): no supported "
       "version",
       "none"},
      {"exefs/main missing", [](const std::string &g) { fs::remove(g + "/exefs/main"); },
       "the game files' exefs/main is missing or unreadable", kStopped,
       "the game files' exefs/main is missing or unreadable", "none"},
      {"exefs/main not a program", [](const std::string &g) { spit(g + "/exefs/main", std::string(4000, 'x')); },
       "the game files' exefs/main isn't a program (no NSO0 header)", kStopped,
       "the game files' exefs/main isn't a program (no NSO0 header)", "none"},
      {"a module missing", [](const std::string &g) { fs::remove(g + "/exefs/sdk"); }, "cannot load extracted/exefs/sdk",
       kStopped, "extracted/exefs/sdk is missing", "none"},
      {"a module cut short",
       [](const std::string &g) { fs::resize_file(g + "/exefs/sdk", fs::file_size(g + "/exefs/sdk") / 2); },
       "cannot load extracted/exefs/sdk", kStopped, "extracted/exefs/sdk is damaged: it is cut short", "none"},
      {"a compressed segment of another size",
       [text_size](const std::string &g) {
         std::string m = slurp(g + "/exefs/main");
         // Only the header's size grows while the compressed data stays, so decompression still
         // yields text_size bytes. The message names that number first and then the 16 larger one
         // the header claims.
         const uint32_t bigger = text_size + 16;
         memcpy(&m[0x18], &bigger, 4);
         spit(g + "/exefs/main", m);
       },
       "lz4 extracted/exefs/main seg 0: " + std::to_string(text_size) + " != " + std::to_string(text_size + 16),
       kStopped, "extracted/exefs/main is damaged: a compressed segment is damaged", "none"},
      {"an unknown relocation type",
       [](const std::string &g) {
         // The type written here is the number the FATAL line must repeat, while the reason names
         // only the kind of damage.
         spit(g + "/exefs/sdk", bytes_of(with_reloc_type(module_bytes::slurp(g + "/exefs/sdk"), 1028)));
       },
       "sdk: reloc type 1028", kStopped, "extracted/exefs/sdk is damaged: an unknown relocation type", "none"},
      {"main.npdm replaced by random bytes",
       [](const std::string &g) {
         std::string noise(228, '\0');
         uint32_t x = 0x9E3779B9u;
         // A fixed seed makes the noise the same on every run, so a failure can be repeated. The
         // top byte of x is taken because the low bits of such a generator repeat after short
         // periods; the unsigned arithmetic wraps by definition.
         for (char &c : noise) c = char((x = x * 1664525u + 1013904223u) >> 24);
         spit(g + "/exefs/main.npdm", noise);
       },
       npdm_damaged, kStopped, npdm_damaged, "none"},
      {"the game data removed", [](const std::string &g) { fs::remove_all(g + "/romfs"); },
       "the game data (extracted/romfs) are missing", kStopped, "the game data (extracted/romfs) are missing", "none"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // game() is evaluated first, so each case damages a fresh copy. The play and status runs below
    // then both see that same damage.
    c.damage(game());
    const Outcome play = run({"--play"});
    EXPECT_FALSE(play.killed);
    EXPECT_EQ(play.code, 3) << play.err;
    // Counting the bare prefix as well as the full line rules out a second, different FATAL line.
    // The newline after c.fatal makes sure that nothing follows the expected message.
    EXPECT_EQ(count(play.err, "FATAL: "), 1) << play.err;
    EXPECT_EQ(count(play.err, "FATAL: " + c.fatal + "\n"), 1) << play.err;
    EXPECT_EQ(count(play.err, std::string("[crash] ") + c.title + ": " + c.fatal + "\n"), 1) << play.err;
    // What to repair stands before the report.
    const size_t reason_at = play.err.find("[boot] the game can't start: " + c.reason + "\n"),
                 hint_at = play.err.find(kHint), fatal_at = play.err.find("FATAL: ");
    EXPECT_NE(reason_at, std::string::npos) << play.err;
    // This also fails when the hint is missing: find then returns npos, the largest size_t, which
    // can't be less than fatal_at.
    EXPECT_TRUE(reason_at < hint_at && hint_at < fatal_at) << play.err;
    if (!c.status) continue;
    const Outcome status = run({"--status"});
    // --status succeeds even when it refuses the files: the answer is one word on stdout, and the
    // reason goes to stderr.
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(status.out, std::string(c.status) + "\n");
    EXPECT_NE(status.err.find(c.reason), std::string::npos) << status.err;
  }
  // The same game undamaged is ready and plays past every check.
  game();
  // Without this control, a fixture that was itself unfit to play could go unnoticed among the
  // expected refusals.
  EXPECT_EQ(run({"--status"}).out, "ready\n");
}

// A library that faults while the system loader runs its code (a
// constructor writing through a null pointer): the crash handlers report it
// with the exception line and the crash explanation, never a bare signal.
TEST_F(Broken, AFaultWhileTheLibraryLoadsIsACrashReport) {
  const std::string g = game();
  fs::copy_file(fx_lib("fault"), g + "/corvgame.dll", fs::copy_options::overwrite_existing);
  const Outcome play = run({"--play"});
  EXPECT_EQ(play.code, 3) << play.err;
  // The leading newline pins the text to the start of a line, and the count of one rules out a
  // second report of the same fault.
  EXPECT_EQ(count(play.err, "\n*** exception c0000005 accessing 0\n"), 1) << play.err;
  EXPECT_EQ(count(play.err, std::string("[crash] ") + kStopped + ": exception c0000005 accessing 0\n"), 1) << play.err;
  // Only the module name and the plus sign are checked, since the offset after them depends on how
  // the library was built.
  EXPECT_NE(play.err.find(" corvgame.dll+"), std::string::npos) << "the frame in the library is named\n" << play.err;
}

// Where the process owns its log, the crash dialog comes up with the
// explanation's title and text and the log's path; the process ends with
// code 3 once the player closes it.
TEST_F(Broken, TheCrashDialogExplainsItWhereTheProcessOwnsItsLog) {
  std::string err;
  // The dialog needs a display, so the test stops here if the X server doesn't start.
  ASSERT_TRUE(xvfb_start(err)) << err;
  struct Dialog {
    const char *what;
    std::function<void(const std::string &game)> damage;
    const char *title;
    const char *text;
  };
  const Dialog cases[] = {
      {"an unsupported build id",
       [](const std::string &g) {
         std::string m = slurp(g + "/exefs/main");
         // One flipped bit is enough to make the build ID unknown: a first byte of 3C becomes 3D.
         m[0x40] ^= 1;
         spit(g + "/exefs/main", m);
       },
       kWrongVersion,
       "Vellmark Zazere runs only the versions of Pompom and the Vellmark its README names. Set up those game files "
       "in the launcher."},
      {"a stale .id", [](const std::string &g) { spit(g + "/corvgame.dll.id", "638eb40b82156190-0000000000000000\n"); },
       kWrongCode, "Open the launcher and build the game code again for these game files."},
      {"a library cut short", [](const std::string &g) { fs::resize_file(g + "/corvgame.dll", 5000); }, kStopped,
       "Please report it as a GitHub issue and attach the log file below."},
  };
  for (const Dialog &c : cases) {
    SCOPED_TRACE(c.what);
    c.damage(game());
    const std::string log = root_ + "/game-backup-0000000000000001-1.log";
    // Emptied for each case, because the count of "[crash]" lines at the end must cover this run
    // alone.
    spit(log, "");
    // Started by hand rather than through run(), which returns the finished child's outcome: here
    // the test has to find and close the dialog while the process is still running.
    const pid_t pid = fork();
    if (pid == 0) {
      // _exit leaves the child without running the test program's exit handlers or flushing its
      // copied buffers. Codes 99 and 98 tell a failed chdir from a failed execve, and neither can
      // pass for the expected 3.
      if (chdir(root_.c_str()) != 0) _exit(99);
      const std::string vars[] = {"CORVHOST_DATA_ROOT=" + root_, "CORVHOST_NO_LAUNCHER=1", "ZUVADAZIZA_LOG_FILE=" + log,
                                  "DISPLAY=" + xvfb_display(), "PATH=/usr/bin:/bin", "TMPDIR=" + root_};
      std::vector<char *> envp;
      // envp only points into the strings of vars, which must therefore live until execve. The
      // child gets these variables and nothing from the test's own environment.
      for (const std::string &v : vars) envp.push_back(const_cast<char *>(v.c_str()));
      envp.push_back(nullptr);
      char *argv[] = {const_cast<char *>(VELLRUN), const_cast<char *>("--play"), nullptr};
      execve(VELLRUN, argv, envp.data());
      _exit(98);
    }
    ASSERT_GT(pid, 0);
    // The dialog's window, once the dialog process has mapped it.
    const std::string find = "DISPLAY=" + xvfb_display() + " timeout 120 xdotool search --sync --name '^Vellmark Zazere$'";
    FILE *p = popen(find.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char window[64] = "";
    const bool found = fgets(window, sizeof window, p) != nullptr;
    pclose(p);
    EXPECT_TRUE(found) << slurp(log);
    // The dialog is a child of the failing process; its text is what it
    // was started with.
    std::string text;
    pid_t dialog = 0;
    if (DIR *d = opendir("/proc")) {
      while (dirent *e = readdir(d)) {
        // atoi gives 0 for entries that aren't process numbers, such as "self", and they are
        // skipped.
        const pid_t q = atoi(e->d_name);
        if (q <= 0) continue;
        const std::string stat = slurp("/proc/" + std::string(e->d_name) + "/stat");
        // The process name stands in parentheses and may itself hold spaces or parentheses, so
        // parsing starts after the last one. From "412 (a) b) S 400" the scan skips the state S
        // and reads parent 400.
        const size_t paren = stat.rfind(')');
        int ppid = 0;
        if (paren == std::string::npos || sscanf(stat.c_str() + paren + 1, " %*c %d", &ppid) != 1 || ppid != pid) continue;
        const std::string env = slurp("/proc/" + std::string(e->d_name) + "/environ");
        const std::string key = std::string("ZUVADAZIZA_CRASH_DIALOG=");
        const size_t at = env.find(key);
        // A child without this variable is not the dialog, so the search goes on.
        if (at == std::string::npos) continue;
        dialog = q;
        // Entries in environ are separated by NUL bytes, so the value runs from behind the key to
        // the next NUL and keeps its own newlines.
        text = env.substr(at + key.size(), env.find('\0', at) - at - key.size());
      }
      closedir(d);
    }
    // The process is killed and reaped before the next case, so it can't linger in the shared data
    // root or on the display.
    if (dialog <= 0) {
      ADD_FAILURE() << "no dialog process\n" << slurp(log);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      continue;
    }
    // rfind from position 0 can match only at the start, so the text must begin with the title and
    // an empty line.
    EXPECT_EQ(text.rfind(std::string(c.title) + "\n\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    EXPECT_NE(text.find("\n\nLog file:\n" + log), std::string::npos) << text;
    // The player closes it with Return; the failing process then ends.
    if (found) {
      // The window number came with its newline, which would split the shell command below in two.
      window[strcspn(window, "\n")] = 0;
      const std::string x = "DISPLAY=" + xvfb_display() + " xdotool ";
      // The key goes to whichever window has the focus, so it is sent only after --sync has seen
      // the focus arrive and the command has succeeded.
      EXPECT_EQ(system((x + "windowfocus --sync " + window + " && " + x + "key Return").c_str()), 0);
    }
    // A limit that only catches a dialog the key never closed.
    int st = 0;
    bool ended = false;
    // 6000 tries of 10 ms make about 60 seconds. waitpid with WNOHANG returns 0 while the process
    // runs, and its pid once it has ended and st is filled in.
    for (int i = 0; i < 6000 && !ended; i++) {
      ended = waitpid(pid, &st, WNOHANG) == pid;
      if (!ended) usleep(10000);
    }
    if (!ended) {
      ADD_FAILURE() << "the dialog stayed up after Return";
      // The failing process waits for its dialog, so ending the dialog lets the blocking waitpid
      // return and fill st for the check below.
      kill(dialog, SIGKILL);
      waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 3) << st;
    const std::string logged = slurp(log);
    // Only the title is matched here, as the full message is covered by the first test.
    EXPECT_EQ(count(logged, std::string("[crash] ") + c.title + ": "), 1) << logged;
  }
}

}  // namespace
