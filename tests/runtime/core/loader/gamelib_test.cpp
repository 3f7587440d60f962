// Release identification and the game library checks, with fixture module
// headers and real libraries loaded by the system loader. The library is
// searched once per process, so each library case runs in its own child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/loader/game_version.h"
#include "core/loader/gamelib.h"
#include "core/loader/rt_dispatch.h"
#include "support/test_tmp.h"

// The test game library's calls into the runtime resolve against this
// program; nothing here dispatches.
extern "C" void rt_dispatch(guest_context *) {}
extern "C" {
__thread dcache_entry dcache[DCACHE_SIZE];
}

namespace fs = std::filesystem;

namespace {

const std::string kBuildId = "3C51E0A9B7724D16F08E2A95C4D7310BE6A2F958";
#if defined(__x86_64__)
constexpr int kOtherMachine = EM_AARCH64;
#else
constexpr int kOtherMachine = EM_X86_64;
#endif
std::string env(const char *k) { return getenv(k) ? getenv(k) : ""; }
std::string lib_dir() { return env("VELL_GAMELIB_FX_DIR"); }
std::string testgame() { return env("VELL_TESTGAME_DIR") + "/corvgame.dll"; }
std::string id() { return env("VELL_TESTGAME_ID"); }

void write(const fs::path &p, const std::string &s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string header(uint32_t magic, const std::string &build_hex, size_t len = 96) {
  std::string h(len, '\0');
  if (len >= 4) memcpy(h.data(), &magic, 4);
  for (size_t i = 0; i + 1 < build_hex.size() && 0x40 + i / 2 < len; i += 2)
    h[0x40 + i / 2] = static_cast<char>(strtoul(build_hex.substr(i, 2).c_str(), nullptr, 16));
  return h;
}

struct TempDir {
  fs::path p;
  TempDir() {
    std::string t = test_tmp_template("vell_gamelib_");
    p = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(p); }
};

// Runs f in a child process and returns what it printed to the pipe.
std::string in_child(const std::function<std::string()> &f) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // A check that waits forever (an open of a FIFO) fails the case instead
    // of holding up the test.
    alarm(60);
    std::string s = f();
    (void)!::write(fds[1], s.data(), s.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  return out;
}

TEST(GameVersion, SelectsTheReleaseOrSaysWhy) {
  struct Case {
    const char *what;
    bool present;
    std::string file;
    bool ok;
    std::string err;
  };
  const Case cases[] = {
      {"missing", false, "", false, "the game files' exefs/main is missing or unreadable"},
      {"95 bytes", true, header(GAME_NSO_MAGIC, kBuildId, 95), false,
       "the game files' exefs/main isn't a program (no NSO0 header)"},
      {"wrong magic", true, header(0x314F534E, kBuildId), false,
       "the game files' exefs/main isn't a program (no NSO0 header)"},
      {"other build", true, header(GAME_NSO_MAGIC, "0123456789ABCDEF0000000000000000000000FF"), false,
       "these game files are an unsupported version of the game (main build ID 0123456789ABCDEF): no supported "
       "version"},
      {"one bit off in byte 19", true, header(GAME_NSO_MAGIC, kBuildId.substr(0, 38) + "59"), false,
       "these game files are an unsupported version of the game (main build ID 3C51E0A9B7724D16): no supported "
       "version"},
      {"the release", true, header(GAME_NSO_MAGIC, kBuildId) + std::string(4000, 'x'), true, ""},
  };
  for (const Case &c : cases) {
    TempDir d;
    if (c.present) write(d.p / "exefs/main", c.file);
    char err[512] = "untouched";
    bool ok = game_version_select(d.p.c_str(), err, sizeof err);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(err, c.err) << c.what;
    } else {
      ASSERT_NE(game_version(), nullptr);
      EXPECT_STREQ(game_version()->label, "1.0.0");
      EXPECT_EQ(game_version_of(d.p.c_str()), game_version());
      char label[16];
      EXPECT_STREQ(game_release_label((d.p / "exefs").c_str(), label, sizeof label), "1.0.0");
    }
  }
}

TEST(GameVersion, BuildIdLookups) {
  TempDir d;
  write(d.p / "main", header(GAME_NSO_MAGIC, kBuildId));
  write(d.p / "short", header(GAME_NSO_MAGIC, kBuildId, 50));
  char out[41] = "x";
  EXPECT_EQ(game_main_build_id((d.p / "main").c_str(), out), 0);
  EXPECT_EQ(std::string(out), kBuildId);
  EXPECT_EQ(game_main_build_id((d.p / "none").c_str(), out), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(game_main_build_id((d.p / "short").c_str(), out), 2);
  EXPECT_STREQ(out, "");

  EXPECT_EQ(game_version_by_build_prefix(kBuildId.substr(0, 15).c_str()), nullptr);
  EXPECT_NE(game_version_by_build_prefix(kBuildId.substr(0, 16).c_str()), nullptr);
  EXPECT_NE(game_version_by_build_prefix(kBuildId.c_str()), nullptr);
  EXPECT_EQ(game_version_by_build_prefix((kBuildId + "0").c_str()), nullptr);
  EXPECT_EQ(game_version_by_build_prefix("3c51e0a9b7724d16"), nullptr);  // exact case
  EXPECT_EQ(game_version_of_main((d.p / "none").c_str()), nullptr);
}

TEST(GameVersion, RomfsCopiesOfExefsFiles) {
  TempDir d;
  std::string big(200000, 'q');
  big[150000] = 'r';
  write(d.p / "exefs/sdk", big);
  write(d.p / "romfs/sdk", big);
  std::string other = big;
  other[150000] = 's';  // differs in the third 64 KiB block
  write(d.p / "exefs/subsdk0", big);
  write(d.p / "romfs/subsdk0", other);
  write(d.p / "exefs/data.bin", "ab");
  write(d.p / "romfs/data.bin", "ab");
  EXPECT_TRUE(game_romfs_exefs_copy(d.p.c_str(), "sdk", big.size()));
  EXPECT_FALSE(game_romfs_exefs_copy(d.p.c_str(), "sdk", big.size() - 1));
  EXPECT_FALSE(game_romfs_exefs_copy(d.p.c_str(), "subsdk0", big.size()));
  EXPECT_FALSE(game_romfs_exefs_copy(d.p.c_str(), "data.bin", 2));  // not an exefs name
  EXPECT_FALSE(game_romfs_exefs_copy(d.p.c_str(), "main", 0));      // absent

  uint64_t total = 5;
  EXPECT_EQ(game_romfs_bytes(nullptr), 0u);
  game_romfs_check *c = game_romfs_check_begin(nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_TRUE(game_romfs_check_file(c, "a", 10, &total));
  EXPECT_TRUE(game_romfs_check_file(c, "b", 1, nullptr));
  EXPECT_EQ(total, 15u);
  EXPECT_EQ(game_romfs_check_end(c), 0);
}

// A game folder whose main is the release; lib names what to put beside it
// as corvgame.dll ("" for nothing) and id_line the .id content (kNoId: none).
const char *const kNoId = "\x01";
struct Game {
  TempDir d;
  Game(const std::string &lib, const std::string &id_line) {
    write(d.p / "exefs/main", header(GAME_NSO_MAGIC, kBuildId));
    if (!lib.empty()) fs::copy_file(lib, d.p / "corvgame.dll");
    if (id_line != kNoId) write(d.p / "corvgame.dll.id", id_line);
  }
  std::string lib() const { return (d.p / "corvgame.dll").string(); }
};

std::string load_result(const std::string &folder, const std::string &override_lib) {
  return in_child([&] {
    if (override_lib.empty()) unsetenv("CORVHOST_GAME_LIB");
    else setenv("CORVHOST_GAME_LIB", override_lib.c_str(), 1);
    char err[512] = "";
    bool ok = gamelib_load(folder.c_str(), err, sizeof err);
    // A second call reports the first one's result.
    char err2[512] = "";
    bool ok2 = gamelib_load("/nonexistent", err2, sizeof err2);
    if (ok != ok2 || strcmp(err, err2) != 0) return std::string("second call differs");
    if (!ok) return std::string(err);
    const corvgame_tables_t *t = gamelib_tables();
    return std::string("ok ") + t->id;
  });
}

TEST(Gamelib, IdentityText) {
  Game g("", kNoId);
  char out[GAMELIB_ID_MAX];
  ASSERT_TRUE(gamelib_full_id(g.d.p.c_str(), out));
  EXPECT_STREQ(out, "638eb40b82156190-3C51E0A9B7724D16");
  EXPECT_EQ(out, id());
  TempDir empty;
  EXPECT_FALSE(gamelib_full_id(empty.p.c_str(), out));
}

TEST(Gamelib, LoadChecksGiveTheirTexts) {
  const std::string good = testgame(), fx = lib_dir();
  const std::string idl = id() + "\n";
  struct Case {
    const char *what;
    std::string lib;
    std::string id_line;
    std::string override_lib;  // "!" = the game folder's own library
    std::string want;          // "%s" = the candidate's path
  };
  const std::string noexport = fx + "/gamelib_fx_noexport.so", v1 = fx + "/gamelib_fx_v1.so",
                    otherid = fx + "/gamelib_fx_otherid.so", nulltab = fx + "/gamelib_fx_null.so";
  const Case cases[] = {
      {"nothing built", "", kNoId, "",
       "the game code hasn't been built: set up the game files on the start screen"},
      {"matching .id", good, idl, "", "ok " + id()},
      {".id with CRLF", good, id() + "\r\n", "", "ok " + id()},
      {".id with a trailing blank", good, id() + " \n", "", "%s was built for another version"},
      {"stale .id", good, "638eb40b82156190-0000000000000000\n", "", "%s was built for another version"},
      {"no .id", good, kNoId, "", "%s was built for another version"},
      {"override without .id", good, kNoId, "!", "ok " + id()},
      {"override, table of another identity", otherid, kNoId, "!", "%s was built for another version"},
      {"no export", noexport, idl, "", "%s: not game code"},
      {"version 1 table", v1, idl, "", "%s was built for another version"},
      {"null table", nulltab, idl, "", "%s was built for another version"},
  };
  for (const Case &c : cases) {
    Game g(c.lib, c.id_line);
    std::string override_lib = c.override_lib == "!" ? g.lib() : c.override_lib;
    std::string want = c.want;
    if (auto p = want.find("%s"); p != std::string::npos) want.replace(p, 2, g.lib());
    EXPECT_EQ(load_result(g.d.p.string(), override_lib), want) << c.what;
  }
}

// A library file that does not hold what its headers say is refused by name
// before the system loader maps it (a segment past the end of a file cut
// short is a bus error on first touch); one that passes and still cannot be
// loaded carries the system loader's error. gamelib_usable (what --status
// asks) refuses the same files with the same words.
TEST(Gamelib, DamagedFilesAreRefusedBeforeTheyAreMapped) {
  const std::string full = [] {
    std::ifstream f(testgame(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }();
  const std::string size = std::to_string(full.size());
  struct Case {
    const char *what;
    std::function<void(const fs::path &lib)> make;
    std::string want;  // after "can't load <path> (error"; "" = it loads
  };
  auto cut = [&](size_t n) { return [&full, n](const fs::path &lib) { write(lib, full.substr(0, n)); }; };
  auto changed = [&](size_t at, char byte) {
    return [&full, at, byte](const fs::path &lib) {
      std::string b = full;
      b[at] = byte;
      write(lib, b);
    };
  };
  // Without section headers (a stripped library ends with its segments), a
  // cut inside the last load segment but past the dynamic section that lies
  // in it: only the load segment's end tells that bytes are missing.
  Elf64_Ehdr eh;
  memcpy(&eh, full.data(), sizeof eh);
  uint64_t load_end = 0, dyn_end = 0;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    memcpy(&ph, full.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD) load_end = std::max<uint64_t>(load_end, ph.p_offset + ph.p_filesz);
    if (ph.p_type == PT_DYNAMIC) dyn_end = ph.p_offset + ph.p_filesz;
  }
  ASSERT_LT(dyn_end, load_end) << "the test game's dynamic section ends before its last load segment";
  const size_t past_dynamic = size_t(dyn_end + (load_end - dyn_end) / 2);
  auto stripped_cut = [&full, past_dynamic](const fs::path &lib) {
    std::string b = full.substr(0, past_dynamic);
    Elf64_Ehdr h;
    memcpy(&h, b.data(), sizeof h);
    h.e_shoff = 0;
    h.e_shnum = 0;
    h.e_shstrndx = 0;
    memcpy(b.data(), &h, sizeof h);
    write(lib, b);
  };
  const Case cases[] = {
      {"whole", cut(full.size()), ""},
      {"no section headers, cut in a load segment past its dynamic section", stripped_cut,
       ": cut short: " + std::to_string(past_dynamic) + " of " + std::to_string(load_end) + " bytes)"},
      {"cut to 5000 bytes", cut(5000), ": cut short: 5000 of " + size + " bytes)"},
      {"cut to 50000 bytes", cut(50000), ": cut short: 50000 of " + size + " bytes)"},
      {"one byte short", cut(full.size() - 1), ": cut short: " + std::to_string(full.size() - 1) + " of " + size + " bytes)"},
      {"cut inside its ELF header", cut(40), ": cut short: 40 bytes, not even its ELF header)"},
      {"text", [](const fs::path &lib) { write(lib, "this is not a shared object"); }, ": not a library (no ELF header))"},
      {"32-bit", changed(EI_CLASS, ELFCLASS32), ": not a 64-bit little-endian library)"},
      {"an executable", changed(16, ET_EXEC), ": not a shared library)"},
      {"for another processor", changed(18, char(kOtherMachine)),
       ": built for another processor (ELF machine "},
      {"a FIFO",
       [](const fs::path &lib) {
         fs::remove(lib);
         ASSERT_EQ(mkfifo(lib.c_str(), 0644), 0);
       },
       ": not a regular file)"},
      // Sound headers, but an ABI the system loader refuses.
      {"another OS ABI", changed(EI_OSABI, 97), " "},
  };
  for (const Case &c : cases) {
    Game g(testgame(), id() + "\n");
    c.make(g.lib());
    const std::string r = load_result(g.d.p.string(), "");
    if (c.want.empty()) {
      EXPECT_EQ(r, "ok " + id()) << c.what;
      continue;
    }
    const std::string want = "can't load " + g.lib() + " (error" + c.want;
    EXPECT_EQ(r.substr(0, want.size()), want) << c.what << ": " << r;
    EXPECT_EQ(r.back(), ')') << c.what;
    const std::string present = in_child([&] {
      unsetenv("CORVHOST_GAME_LIB");
      char why[512] = "";
      return std::string(gamelib_usable(g.d.p.c_str(), why, sizeof why) ? "yes" : why);
    });
    // The system loader's own refusals are met only when it runs.
    if (c.want != " ") EXPECT_EQ(present, r) << c.what;
  }
}

TEST(Gamelib, OverrideWithoutSlashLoadsTheFileInTheWorkingFolder) {
  Game g(testgame(), kNoId);
  TempDir wd;
  fs::copy_file(testgame(), wd.p / "corvgame.dll");
  std::string r = in_child([&] {
    if (chdir(wd.p.c_str()) != 0) return std::string("chdir");
    setenv("CORVHOST_GAME_LIB", "corvgame.dll", 1);
    char err[512] = "";
    return gamelib_load(g.d.p.c_str(), err, sizeof err) ? std::string("ok") : std::string(err);
  });
  EXPECT_EQ(r, "ok");
}

TEST(Gamelib, FallsBackToTheGameFolderAfterAStaleOverrideTable) {
  // The override's table is of another identity; the game folder's library
  // with a matching .id is accepted next.
  Game g(testgame(), id() + "\n");
  EXPECT_EQ(load_result(g.d.p.string(), lib_dir() + "/gamelib_fx_otherid.so"), "ok " + id());
}

TEST(Gamelib, PresentChecksTheIdFile) {
  struct Case {
    const char *what;
    std::string lib;
    std::string id_line;
    bool want;
  };
  const std::string idl = id() + "\n";
  const Case cases[] = {
      {"nothing", "", kNoId, false},
      {"matching .id", testgame(), idl, true},
      {"any file with a matching .id", lib_dir() + "/gamelib_fx_v1.so", idl, true},
      {"stale .id", testgame(), "x\n", false},
      {"an .id with more after a NUL", testgame(), id() + std::string(1, '\0') + "x\n", false},
      {"no .id", testgame(), kNoId, false},
  };
  for (const Case &c : cases) {
    Game g(c.lib, c.id_line);
    std::string r = in_child([&] {
      unsetenv("CORVHOST_GAME_LIB");
      return std::string(gamelib_present(g.d.p.c_str()) ? "yes" : "no");
    });
    EXPECT_EQ(r, c.want ? "yes" : "no") << c.what;
  }
  // The override needs its .id here too.
  Game g("", kNoId);
  std::string r = in_child([&] {
    setenv("CORVHOST_GAME_LIB", testgame().c_str(), 1);
    return std::string(gamelib_present(g.d.p.c_str()) ? "yes" : "no");
  });
  EXPECT_EQ(r, "yes");  // the test game's own .id matches
}

}  // namespace
