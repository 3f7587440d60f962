// The build cache on a real file system: its folder, lock and records, the
// generation records, object receipts, the library installation with its
// recovery, and resuming and clearing. Digests are checked against sha256sum
// and the NIST vectors; the lock against a second process.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/loader/gamelib.h"
#include "setup/build_cache.h"
#include "setup_test_util.h"
#include "support/child_run.h"
#include "support/test_mount.h"

using namespace setup_test;

// POSIX leaves the declaration of environ to the program; the posix_spawn call below passes it on
// so the child gets this process's environment.
extern char **environ;

namespace {

// Must stay equal to the text build_cache_probe opens with. A different identity discards the
// objects and sources in the cache, so a probe run would empty what a test had prepared.
const char *const IDENTITY = "CORVBUILD3\ntest identity\n";

// Owns one opened cache and with it the folder's lock, which is held until the destructor closes
// it. That is why many tests open inside a block of their own: the next open would be refused
// otherwise. A failed open leaves cache null and the message in err. A test that closes early must
// set cache to null, or the destructor closes it a second time.
struct open_cache {
  BuildCache *cache = nullptr;
  char err[512] = "";
  open_cache(const std::string &game, const char *identity = IDENTITY, std::vector<std::string> inputs = {}) {
    // These pointers refer to the strings of the by-value parameter and are good until the
    // constructor returns.
    std::vector<const char *> in;
    for (const std::string &s : inputs) in.push_back(s.c_str());
    cache = build_cache_open(game.c_str(), identity, in.data(), int(in.size()), err, sizeof err);
  }
  ~open_cache() { build_cache_close(cache); }
};

// An independent reference for the digests: the tool prints 64 hex digits first, and the rest of
// its line is cut. A failed run gives a text that equals no digest, and also differs from
// file_sha's failure text, so two failures cannot compare as equal.
std::string sha256sum(const std::string &path, const std::string &scratch_dir) {
  testsupport::child_result r = testsupport::run_child("/usr/bin/sha256sum", {path}, {}, "/", scratch_dir);
  return r.code == 0 ? r.out.substr(0, 64) : "sha256sum failed";
}

std::string file_sha(const std::string &path) {
  char out[65] = "";
  return build_cache_file_sha256(path.c_str(), out) ? std::string(out) : "no digest";
}

// ---- digests ----

TEST(BuildCacheSha256, NistVectors) {
  // The messages are 0, 3, 56, 112 and 1000000 bytes long. At 56 bytes the padding no longer fits
  // beside the message in one 64-byte block, so the digest needs a second block.
  scratch s("sha");
  const struct {
    std::string message;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    put(s / "m", c.message);
    EXPECT_EQ(file_sha(s / "m"), c.digest) << c.message.size() << " bytes";
  }
}

TEST(BuildCacheSha256, AgreesWithSha256sumAtBlockEdges) {
  scratch s("sha");
  // Padding edges of one compression block, and the 64 KiB read blocks.
  for (size_t size : {size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65), size_t(65535),
                      size_t(65536), size_t(65537), size_t(3 * 65536 + 17)}) {
    // SHA-256 appends one marker byte and an 8-byte length. With 55 bytes that makes 55 + 1 + 8 =
    // 64, exactly one block; with 56 it is 65 and a second block begins. The sizes around 65536 do
    // the same for the reader, and 3 * 65536 + 17 ends in a short read after three full ones.
    put(s / "f", bytes(size, uint32_t(size)));
    EXPECT_EQ(file_sha(s / "f"), sha256sum(s / "f", s.path())) << size << " bytes";
  }
  EXPECT_EQ(file_sha(s / "missing"), "no digest");
}

// ---- opening ----

TEST(BuildCacheOpen, FreshFolderGetsItsRecordsAndNothingElse) {
  scratch s("bc");
  open_cache c(s / "game");
  ASSERT_NE(c.cache, nullptr) << c.err;
  const std::string gb = s / "game/.gamebuild";
  // The whole set is compared, so one extra file fails as well. The cache is still open here,
  // which is why in-progress belongs to it.
  EXPECT_EQ(entries(gb), (std::set<std::string>{".lock", "owner", "identity", "in-progress"}));
  EXPECT_EQ(get(gb + "/owner"), "CORVBUILD3\n");
  EXPECT_EQ(get(gb + "/in-progress"), "CORVBUILD3\n");
  // The identity record is the magic and the hash over the text, its zero
  // byte and the input digests (none here).
  std::string text(IDENTITY);
  // The zero byte is part of what is hashed. It is appended to the string itself, so it counts in
  // its size and is written to the file that sha256sum reads.
  text.push_back('\0');
  put(s / "expected", text);
  EXPECT_EQ(get(gb + "/identity"), "CORVBUILD3\n" + sha256sum(s / "expected", s.path()) + "\n");
}

// Each step starts from a cache recorded for the current inputs, plants an object and a generated
// source, makes one change and opens again. Whether the planted files survive tells whether the
// cache was kept. Inputs count by their content, since their paths stay the same throughout.
TEST(BuildCacheOpen, ChangedIdentityOrInputDiscardsTheCache) {
  scratch s("bc");
  const std::string game = s / "game", gb = game + "/.gamebuild";
  put(s / "cpu.h", "int a;\n");
  put(s / "cc", "compiler");
  const std::vector<std::string> inputs = {s / "cpu.h", s / "cc"};
  { open_cache c(game, IDENTITY, inputs); ASSERT_NE(c.cache, nullptr) << c.err; }
  const struct {
    const char *what;
    const char *identity;
    const char *change_input;  // file to change, or null
    bool kept;
  } steps[] = {
      {"same identity and inputs", IDENTITY, nullptr, true},
      {"one byte of the identity text", "CORVBUILD3\ntest identitY\n", nullptr, false},
      {"one byte of an input", IDENTITY, "cpu.h", false},
  };
  // The first open in the loop brings the identity record back to IDENTITY and the present inputs.
  // Without it, the third step would follow the altered identity of the second and differ in two
  // ways at once.
  for (const auto &st : steps) {
    { open_cache c(game, IDENTITY, inputs); ASSERT_NE(c.cache, nullptr) << c.err; }
    put(gb + "/main_000.o", "object");
    put(gb + "/main/main_000.c", "source");
    // The change comes after the first open recorded the input's digest and before the second open
    // computes it again.
    if (st.change_input) put(s / st.change_input, get(s / st.change_input) + "x");
    open_cache c(game, st.identity, inputs);
    ASSERT_NE(c.cache, nullptr) << st.what << ": " << c.err;
    EXPECT_EQ(present(gb + "/main_000.o"), st.kept) << st.what;
    EXPECT_EQ(present(gb + "/main"), st.kept) << st.what;
    // The three records exist after a reset as well, because an open that discards the cache
    // writes them anew.
    EXPECT_TRUE(present(gb + "/owner") && present(gb + "/identity") && present(gb + "/in-progress")) << st.what;
  }
}

// A folder whose records do not check out may belong to something else, so the open must fail with
// its message and neither delete nor add anything. The planted object shows the first, the absent
// in-progress marker the second.
TEST(BuildCacheOpen, RefusesWhatItDoesNotKnowAndChangesNothing) {
  const struct {
    const char *what;
    const char *owner;     // content of owner, or null to leave it
    // 129 is one byte over the limit for this record, so the size alone refuses it.
    size_t identity_size;  // a planted identity of this size, 0 for none
    const char *message;
  } cases[] = {
      {"owner with a trailing byte", "CORVBUILD3\nx", 0, "Unknown build cache; clear it from System and retry."},
      {"another owner", "SOMEONE ELSE\n", 0, "Unknown build cache; clear it from System and retry."},
      {"owner over 64 bytes", "CORVBUILD3\n                                                             \n", 0,
       "Invalid build cache record."},
      {"identity over 128 bytes", "CORVBUILD3\n", 129, "Invalid build cache record."},
  };
  for (const auto &c : cases) {
    scratch s("bc");
    const std::string gb = s / "game/.gamebuild";
    // The folder is laid out by hand with no earlier open, so the refusal rests on these records
    // alone.
    put(gb + "/owner", c.owner);
    if (c.identity_size) put(gb + "/identity", std::string(c.identity_size, 'i'));
    put(gb + "/keepme.o", "object");
    open_cache oc(s / "game");
    EXPECT_EQ(oc.cache, nullptr) << c.what;
    EXPECT_STREQ(oc.err, c.message) << c.what;
    EXPECT_TRUE(present(gb + "/keepme.o")) << c.what;
    EXPECT_FALSE(present(gb + "/in-progress")) << c.what;
  }
}

TEST(BuildCacheOpen, InputErrorsAndMessageBuffer) {
  scratch s("bc");
  fs::create_directories(s / "a-folder");
  {
    // A folder exists but is no regular file; it gets the cache's own sentence, while a path that
    // does not exist gets the system's error text in the next block.
    open_cache c(s / "g1", IDENTITY, {s / "a-folder"});
    EXPECT_EQ(c.cache, nullptr);
    EXPECT_STREQ(c.err, "A build input is missing.");
  }
  {
    open_cache c(s / "g2", IDENTITY, {s / "no-such-file"});
    EXPECT_EQ(c.cache, nullptr);
    EXPECT_NE(strstr(c.err, "No such file or directory"), nullptr) << c.err;
  }
  const char *in[] = {"/no/such/input"};
  char err[8] = "keep";
  // With size 0 the buffer must not be touched, not even for a terminator, so "keep" survives.
  EXPECT_EQ(build_cache_open((s / "g3").c_str(), IDENTITY, in, 1, err, 0), nullptr);
  EXPECT_STREQ(err, "keep");
  // A message longer than the buffer is cut, terminated.
  EXPECT_EQ(build_cache_open((s / "g4").c_str(), IDENTITY, in, 1, err, sizeof err), nullptr);
  // Seven characters and the terminator fill the 8-byte buffer exactly.
  EXPECT_EQ(strlen(err), sizeof err - 1);
  // Closing null is allowed. The destructor of open_cache depends on it after each failed open.
  build_cache_close(nullptr);
  open_cache c(s / "g5");
  ASSERT_NE(c.cache, nullptr);
  // Marks the build as failed by removing in-progress; the cache stays open and still has to be
  // closed by its owner.
  build_cache_failed(c.cache);
  build_cache_failed(c.cache);  // already gone: silent
  EXPECT_FALSE(present(s / "g5/.gamebuild/in-progress"));
}

// Two places for a link are tried: the cache folder itself, then an entry inside an otherwise good
// cache. The two have different messages, and in both cases the link's target must stay empty,
// which shows that no record or lock was created through it.
TEST(BuildCacheOpen, NeverWorksThroughALink) {
  scratch s("bc");
  fs::create_directories(s / "elsewhere");
  fs::create_directories(s / "game");
  fs::create_directory_symlink(s / "elsewhere", s / "game/.gamebuild");
  {
    open_cache c(s / "game");
    EXPECT_EQ(c.cache, nullptr);
    EXPECT_STREQ(c.err, "The build cache cannot contain symlinks or junctions.");
  }
  EXPECT_TRUE(entries(s / "elsewhere").empty());
  // A link inside the cache folder.
  fs::remove(s / "game/.gamebuild");
  { open_cache c(s / "game"); ASSERT_NE(c.cache, nullptr) << c.err; }
  // The link takes the name a module's source folder would have, so generated files would land in
  // its target if the open let it pass.
  fs::create_symlink(s / "elsewhere", s / "game/.gamebuild/main");
  open_cache c(s / "game");
  EXPECT_EQ(c.cache, nullptr);
  EXPECT_STREQ(c.err, "Unsafe build cache entry.");
  EXPECT_TRUE(entries(s / "elsewhere").empty());
}

// A build that stopped drops what it left under temporary names: at the
// cache's top and in the generator's module folders one level down, never
// through a link or in a mount point, and nothing else.
TEST(BuildCacheOpen, DroppingAStoppedBuildsPartsGoesThroughNoLinkOrMount) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root (CI runs as root)";
  scratch s("bcdrop");
  const std::string gb = s / "game/.gamebuild";
  open_cache c(s / "game");
  ASSERT_NE(c.cache, nullptr) << c.err;
  // Both temporary endings, .tmp and .writing, appear at the top and one level down; these six
  // must go.
  for (const char *name : {"corvgame.dll.tmp", "main.o.tmp", "identity.writing", "main/main_000.c.tmp",
                           "sdk/sdk_000.c.tmp", "main/gen.writing"})
    put(gb + "/" + name, "half");
  // These two must stay: one has a finished name, and the other has a temporary ending but lies
  // two levels down, deeper than the dropping looks.
  for (const char *name : {"main/main_000.c", "main/deeper/x.tmp"}) put(gb + "/" + name, "whole");
  fs::create_directories(gb + "/mnt");
  put(s / "outside/z.tmp", "the player's");
  put(s / "player/w.tmp", "the player's");
  fs::create_directory_symlink(s / "outside", gb + "/linked");
  ASSERT_EQ(mount((s / "player").c_str(), (gb + "/mnt").c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  // Declared after the scratch folder and the cache, so it is destroyed before them, and the mount
  // is gone by the time they are taken down.
  test_unmount unmount_at_end{gb + "/mnt"};
  build_cache_drop_partial(c.cache);
  std::set<std::string> left;
  // Links and the mount point are stepped over, not entered. Otherwise w.tmp, which belongs to the
  // mounted folder, would be listed as if it lay in the cache.
  for (auto it = fs::recursive_directory_iterator(gb); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || it->path() == gb + "/mnt") {
      it.disable_recursion_pending();
      continue;
    }
    // Cuts the cache folder and the slash after it, so main/main_000.c is compared instead of a
    // path that changes with each scratch folder.
    if (it->is_regular_file()) left.insert(it->path().string().substr(gb.size() + 1));
  }
  // in-progress is expected to stay: dropping the partial files does not mark the build as failed,
  // so it can still be resumed.
  std::set<std::string> want = {".lock", "owner", "identity", "in-progress", "main/main_000.c", "main/deeper/x.tmp"};
  EXPECT_EQ(left, want);
  EXPECT_EQ(get(s / "outside/z.tmp"), "the player's");
  EXPECT_EQ(get(s / "player/w.tmp"), "the player's");
}

// A mount point in the cache: the failure's sentence names it, and the
// runtime's screens read its path back.
TEST(BuildCacheOpen, AMountInsideIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root (CI runs as root)";
  for (const bool file : {false, true}) {
    SCOPED_TRACE(file ? "a bind mount of one file" : "a bind mount of a folder");
    scratch s("bcmount");
    { open_cache c(s / "game"); ASSERT_NE(c.cache, nullptr) << c.err; }
    fs::create_directories(s / "game/.gamebuild/main");
    fs::create_directories(s / "player");
    const std::string at = s / (file ? "game/.gamebuild/main/big.o" : "game/.gamebuild/main/big");
    const std::string source = s / (file ? "player/own.txt" : "player");
    // A bind mount needs a target of the same type as its source, so the file case puts a file at
    // both ends and the folder case a folder.
    if (file) {
      std::ofstream(at) << "under the mount";
      std::ofstream(source) << "the player's";
    } else {
      fs::create_directories(at);
    }
    ASSERT_EQ(mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    test_unmount unmount_at_end{at};
    // The message carries the resolved path. Resolving it here as well keeps the comparison right
    // when the scratch folder is itself reached through a link.
    const std::string named = fs::weakly_canonical(at).string();
    {
      open_cache c(s / "game");
      EXPECT_EQ(c.cache, nullptr);
      EXPECT_EQ(std::string(c.err),
                "Unsafe build cache entry: " + named + " is a mount point (another disk or a bind mount).");
      EXPECT_EQ(build_cache_refused_mount(), named);
    }
    // Unmounted here instead of waiting for the guard at the end of the scope, because the next
    // open has to find the entry free of the mount.
    umount2(at.c_str(), MNT_DETACH);
    open_cache c(s / "game");
    EXPECT_NE(c.cache, nullptr) << c.err;
    // The name of the refused mount outlives the failed open, so a later success must reset it to
    // an empty string.
    EXPECT_STREQ(build_cache_refused_mount(), "") << "a later opening that went well names no mount";
    if (file) EXPECT_TRUE(fs::exists(source));
  }
}

// The second open is refused with a message; it does not wait for the first. Both run in one
// process, so the lock must belong to each open and not to the process, as a classic fcntl record
// lock would.
TEST(BuildCacheLock, SecondOpenWaitsForClose) {
  scratch s("bc");
  open_cache first(s / "game");
  ASSERT_NE(first.cache, nullptr);
  {
    open_cache second(s / "game");
    EXPECT_EQ(second.cache, nullptr);
    EXPECT_STREQ(second.err, "This game folder is already being compiled by another process.");
  }
  build_cache_close(first.cache);
  // The cache is closed already; null keeps the destructor from closing it again.
  first.cache = nullptr;
  open_cache third(s / "game");
  EXPECT_NE(third.cache, nullptr) << third.err;
}

// A program started while the cache is open (without closing descriptors
// itself, as posix_spawn does not) must not keep the folder locked after the
// build closed it.
TEST(BuildCacheLock, ChildrenNeverInheritIt) {
  scratch s("bc");
  open_cache first(s / "game");
  ASSERT_NE(first.cache, nullptr);
  pid_t child = 0;
  char *argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("30"), nullptr};
  // With no file actions and no attributes, the child receives each descriptor that is not marked
  // close-on-exec. A lock descriptor without that mark would stay open in the sleeping child.
  ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  build_cache_close(first.cache);
  first.cache = nullptr;
  // Opened while the child is still running; after its death the lock would be free either way and
  // the test would prove nothing. The check is an EXPECT, so the child is killed and reaped even
  // when it fails.
  open_cache again(s / "game");
  EXPECT_NE(again.cache, nullptr) << again.err;
  kill(child, SIGKILL);
  int st;
  waitpid(child, &st, 0);
}

// A probe process holds the lock; another process is refused until the holder
// is killed, and the lock is free again afterwards.
TEST(BuildCacheLock, TwoProcesses) {
  scratch s("bc");
  const std::string game = s / "game";
  // The probe's hold command keeps the cache until its standard input ends. This process therefore
  // keeps the write end of to_child open for as long as the lock has to be held.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  pid_t holder = fork();
  if (holder == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // The child's own copy of the write end must go, or its standard input could not end while it
    // runs.
    close(to_child[1]);
    close(from_child[0]);
    execl(BUILD_CACHE_PROBE, BUILD_CACHE_PROBE, "hold", game.c_str(), (char *)nullptr);
    _exit(127);
  }
  // Dropping the child's ends here matters for the read below: if the holder dies without
  // printing, the read then returns 0 and the test fails instead of blocking.
  close(to_child[0]);
  close(from_child[1]);
  char line[16] = "";
  // At most 7 bytes go into a zeroed 16-byte buffer, so the text stays terminated.
  ASSERT_GT(read(from_child[0], line, 7), 0);  // "locked\n" once it holds the cache
  EXPECT_STREQ(line, "locked\n");

  testsupport::child_result r = testsupport::run_child(BUILD_CACHE_PROBE, {"open", game}, {}, "/", s.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "This game folder is already being compiled by another process.\n");
  r = testsupport::run_child(BUILD_CACHE_PROBE, {"clear", game}, {}, "/", s.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "This game folder is already being compiled by another process.\n");
  EXPECT_TRUE(present(game + "/.gamebuild/identity"));  // the refused clear removed nothing

  // SIGKILL gives the holder no chance to release anything itself. Waiting for it makes sure its
  // descriptors are closed, and with them the lock, before the next probe opens the cache.
  kill(holder, SIGKILL);
  int st;
  waitpid(holder, &st, 0);
  close(to_child[1]);
  close(from_child[0]);
  r = testsupport::run_child(BUILD_CACHE_PROBE, {"open", game}, {}, "/", s.path());
  EXPECT_EQ(r.code, 0) << r.out;
}

// ---- generation records ----

struct gen_fixture {
  // The order of the members matters: game and gb are built from s. The cache is a pointer because
  // it can be opened only after the constructor has written the inputs, and it is deleted before s
  // goes away.
  scratch s{"bcgen"};
  std::string game = s / "game", gb = game + "/.gamebuild";
  open_cache *c = nullptr;
  std::vector<std::string> inputs;
  gen_fixture() {
    put(s / "main.nso", "main module");
    put(s / "gen", "generator");
    inputs = {s / "main.nso", s / "gen"};
    c = new open_cache(game);
  }
  ~gen_fixture() { delete c; }
  // Makes the generation key from a fixed text and the content of the inputs as they are now. A
  // test changes the key by rewriting one of the input files and calling this again; the same
  // content gives the same key.
  bool prepare(char *err = nullptr, size_t size = 0) {
    std::vector<const char *> in;
    for (const std::string &p : inputs) in.push_back(p.c_str());
    return build_cache_prepare_generation(c->cache, "638eb40b82156190", in.data(), int(in.size()), err, size);
  }
  // Writes n numbered chunks and the table file of a module; for main and 2 these are main_000.c,
  // main_001.c and main_table.c. The content depends on the arguments alone, so a second call puts
  // back changed or deleted files byte for byte. It writes no record.
  void sources(const std::string &module, int n) {
    for (int i = 0; i < n; i++) {
      char name[64];
      snprintf(name, sizeof name, "%s_%03d.c", module.c_str(), i);
      put(gb + "/" + module + "/" + name, "int f" + std::to_string(i) + ";\n");
    }
    put(gb + "/" + module + "/" + module + "_table.c", "int table;\n");
  }
};

TEST(BuildCacheGeneration, RecordDescribesEverySource) {
  gen_fixture f;
  ASSERT_TRUE(f.prepare());
  f.sources("main", 3);
  char err[256] = "";
  ASSERT_TRUE(build_cache_save_generation(f.c->cache, "main", 3, err, sizeof err)) << err;
  // The expected record is the magic, the chunk count, then a name and digest for each source,
  // with the chunks in order and the table last. The digests come from sha256sum, not from the
  // code under test.
  std::string expected = "CORVGEN1\n3\n";
  for (const char *n : {"main_000.c", "main_001.c", "main_002.c", "main_table.c"})
    expected += std::string(n) + " " + sha256sum(f.gb + "/main/" + n, f.s.path()) + "\n";
  EXPECT_EQ(get(f.gb + "/main.generation"), expected);
  int chunks = 0;
  EXPECT_TRUE(build_cache_generation(f.c->cache, "main", &chunks));
  EXPECT_EQ(chunks, 3);
  // Any change to the sources or the record makes the module generate again.
  const struct {
    // The altered records are cut from the good one: substr(8) drops the word CORVGEN1, and
    // substr(11) drops both header lines (9 + 2 bytes) and keeps the source lines. Each altered
    // record therefore differs from a valid one in a single point.
    const char *what;
    std::string record;  // replaces the record when not empty
    const char *remove;  // source to delete, or null
    const char *touch;   // source to change, or null
  } changes[] = {
      {"first word", "CORVGEN2" + expected.substr(8), nullptr, nullptr},
      {"count not a number", "CORVGEN1\nthree\n" + expected.substr(11), nullptr, nullptr},
      {"one extra byte", expected + "\n", nullptr, nullptr},
      {"a different count", "CORVGEN1\n2\n" + expected.substr(11), nullptr, nullptr},
      {"a changed chunk", "", nullptr, "main_001.c"},
      {"the table file deleted", "", "main_table.c", nullptr},
  };
  for (const auto &ch : changes) {
    // Sources and record are both put back first, so that each refusal has one cause and not the
    // remains of the case before it.
    f.sources("main", 3);
    put(f.gb + "/main.generation", ch.record.empty() ? expected : ch.record);
    if (ch.remove) fs::remove(f.gb + "/main/" + ch.remove);
    if (ch.touch) put(f.gb + "/main/" + ch.touch, "changed\n");
    // A start value no record could give: a refused record must leave the caller's count as it
    // was.
    int n = -7;
    EXPECT_FALSE(build_cache_generation(f.c->cache, "main", &n)) << ch.what;
    EXPECT_EQ(n, -7) << ch.what;
  }
}

TEST(BuildCacheGeneration, SaveRefusesBadModulesAndCounts) {
  gen_fixture f;
  ASSERT_TRUE(f.prepare());
  // Sources exist under both spellings, so the refusals below come from the name or the count and
  // not from a missing file.
  f.sources("main", 1);
  f.sources("Main", 1);
  for (const auto &[module, n] : std::vector<std::pair<std::string, int>>{
           {"main", 0}, {"main", 10001}, {"Main", 1}, {"ma-in", 1}, {std::string(64, 'm'), 1}}) {
    char err[128] = "";
    EXPECT_FALSE(build_cache_save_generation(f.c->cache, module.c_str(), n, err, sizeof err)) << module << " " << n;
    EXPECT_STREQ(err, "Invalid generated module.") << module << " " << n;
  }
  char err[128] = "";
  // Name and count are acceptable here, but only main_000.c was written. The missing main_001.c is
  // noticed while the record is being made.
  EXPECT_FALSE(build_cache_save_generation(f.c->cache, "main", 2, err, sizeof err));
  EXPECT_STREQ(err, "A build input is missing.");
}

// A changed key means that the generator or its input changed, so recorded modules are dropped
// with their sources. Objects and receipts stay, because a receipt is checked against the digest
// of its source: an object remains usable if the new generator writes the same text.
TEST(BuildCacheGeneration, KeyChangeDropsRecordsAndSourcesOnly) {
  gen_fixture f;
  ASSERT_TRUE(f.prepare());
  f.sources("main", 2);
  f.sources("sdk", 1);
  ASSERT_TRUE(build_cache_save_generation(f.c->cache, "main", 2, nullptr, 0));
  fs::remove(f.gb + "/sdk.generation");  // sdk's folder has no record
  put(f.gb + "/main_000.o", "object");
  put(f.gb + "/main_000.receipt", "receipt");
  ASSERT_TRUE(f.prepare());  // same key: everything stays
  EXPECT_TRUE(present(f.gb + "/main.generation") && present(f.gb + "/main/main_000.c"));
  // A planted record whose stem is ".." must not reach outside the cache.
  put(f.gb + "/...generation", "planted");
  // Without its ending, the planted record's name leaves "..", and that folder inside the cache
  // would be the game folder. This file is what a deletion going there would destroy.
  put(f.game + "/exefs/main", "player's module");
  // inputs[1] is the generator. Its new content gives the next prepare a different key.
  put(f.inputs[1], "generator, changed");
  ASSERT_TRUE(f.prepare());
  EXPECT_FALSE(present(f.gb + "/main.generation"));
  EXPECT_FALSE(present(f.gb + "/main"));
  EXPECT_FALSE(present(f.gb + "/...generation"));
  // Modules are found by their records. sdk has none, so its folder is left in place.
  EXPECT_TRUE(present(f.gb + "/sdk/sdk_000.c"));
  EXPECT_TRUE(present(f.gb + "/main_000.o") && present(f.gb + "/main_000.receipt"));
  EXPECT_EQ(get(f.game + "/exefs/main"), "player's module");
  EXPECT_TRUE(present(f.gb + "/.lock") && present(f.gb + "/owner"));
  // An oversized key record fails instead of resetting.
  put(f.gb + "/generation-identity", std::string(129, 'k'));
  // The key change removed main, so it is made and recorded again; the check after the failing
  // prepare can then show that a failure drops nothing.
  f.sources("main", 1);
  ASSERT_TRUE(build_cache_save_generation(f.c->cache, "main", 1, nullptr, 0));
  char err[128] = "";
  EXPECT_FALSE(f.prepare(err, sizeof err));
  EXPECT_STREQ(err, "Invalid build cache record.");
  EXPECT_TRUE(present(f.gb + "/main.generation"));
}

// ---- object receipts ----

TEST(BuildCacheObject, ReceiptDecidesReuse) {
  // Follows one unit through the calls a build makes, then disturbs source, object and receipt in
  // turn. The lookup answers 1 for reuse, 0 for compile and -1 when the source cannot be read.
  scratch s("bcobj");
  open_cache c(s / "game");
  ASSERT_NE(c.cache, nullptr);
  const std::string gb = s / "game/.gamebuild", src = s / "unit.c";
  // The order a compile has to keep: ask first, which yields the source's digest; write the object
  // under its temporary name; then save with that same digest. It expects the answer 0, so it
  // suits units that have no valid receipt yet.
  auto compile = [&](const char *name, const std::string &obj) {
    char d[65] = "";
    EXPECT_EQ(build_cache_object(c.cache, name, src.c_str(), d), 0) << name;
    put(gb + "/" + name + ".o.tmp", obj);
    char err[256] = "";
    EXPECT_TRUE(build_cache_save_object(c.cache, name, src.c_str(), d, err, sizeof err)) << err;
    return std::string(d);
  };
  put(src, "int unit;\n");
  const std::string d = compile("unit", "object bytes");
  EXPECT_EQ(d, sha256sum(src, s.path()));
  // Saving moved the object to its final name, so nothing is left under the temporary one.
  EXPECT_FALSE(present(gb + "/unit.o.tmp"));
  EXPECT_EQ(get(gb + "/unit.receipt"),
            "CORVOBJ1\n" + d + "\n" + sha256sum(gb + "/unit.o", s.path()) + "\n");
  char digest[65] = "";
  EXPECT_EQ(build_cache_object(c.cache, "unit", src.c_str(), digest), 1);

  // The good state, from which each case below departs in one file.
  const std::string receipt = get(gb + "/unit.receipt"), object = get(gb + "/unit.o");
  const struct {
    const char *what;
    std::string source, object, receipt;
  } cases[] = {
      {"source grew a byte", "int unit;\n\n", object, receipt},
      {"object grew a byte", "int unit;\n", object + "x", receipt},
      {"receipt names another object", "int unit;\n", object,
       "CORVOBJ1\n" + d + "\n" + std::string(64, '0') + "\n"},
      {"receipt with an extra byte", "int unit;\n", object, receipt + " "},
      {"receipt over 256 bytes", "int unit;\n", object, receipt + std::string(200, ' ')},
  };
  // The three files are all rewritten for each case, so no change carries over. The good receipt
  // is 9 + 65 + 65 = 139 bytes; with 200 spaces added it reaches 339 and passes the 256-byte
  // limit.
  for (const auto &cs : cases) {
    put(src, cs.source);
    put(gb + "/unit.o", cs.object);
    put(gb + "/unit.receipt", cs.receipt);
    EXPECT_EQ(build_cache_object(c.cache, "unit", src.c_str(), digest), 0) << cs.what;
    // The digest is delivered with the answer 0 as well, since the compile that follows needs it
    // for the save.
    EXPECT_EQ(std::string(digest), sha256sum(src, s.path())) << cs.what;
  }
  fs::remove(gb + "/unit.receipt");
  EXPECT_EQ(build_cache_object(c.cache, "unit", src.c_str(), digest), 0);

  // A missing source: -1, digest untouched.
  char untouched[65] = "untouched";
  EXPECT_EQ(build_cache_object(c.cache, "unit", (s / "gone.c").c_str(), untouched), -1);
  EXPECT_STREQ(untouched, "untouched");
}

TEST(BuildCacheObject, SaveRefusals) {
  // The refusals follow the order of a build: a name that cannot be stored, an object that was not
  // produced, and a source edited while the compiler ran. None of them may leave a receipt,
  // because a receipt would let a later build reuse the object.
  scratch s("bcobj");
  open_cache c(s / "game");
  ASSERT_NE(c.cache, nullptr);
  const std::string gb = s / "game/.gamebuild", src = s / "unit.c";
  put(src, "int unit;\n");
  char d[65] = "";
  for (const std::string &bad : {std::string("Unit"), std::string(64, 'u')}) {
    // The lookup takes a bad name and answers "compile"; it is the save that refuses it.
    EXPECT_EQ(build_cache_object(c.cache, bad.c_str(), src.c_str(), d), 0);
    EXPECT_EQ(std::string(d), sha256sum(src, s.path()));
    char err[128] = "";
    EXPECT_FALSE(build_cache_save_object(c.cache, bad.c_str(), src.c_str(), d, err, sizeof err));
    EXPECT_STREQ(err, "Invalid object name.");
  }
  ASSERT_EQ(build_cache_object(c.cache, "unit", src.c_str(), d), 0);
  // An empty object file counts as no object at all, as a compiler that stopped early might leave
  // one.
  put(gb + "/unit.o.tmp", "");
  char err[128] = "";
  EXPECT_FALSE(build_cache_save_object(c.cache, "unit", src.c_str(), d, err, sizeof err));
  EXPECT_STREQ(err, "The compiler did not produce an object.");
  EXPECT_FALSE(present(gb + "/unit.receipt"));
  put(gb + "/unit.o.tmp", "object");
  // d still describes the earlier text. A receipt written now would tie an object to a source it
  // may not have been compiled from, so the save computes the digest again and compares.
  put(src, "int unit; /* edited during the compile */\n");
  EXPECT_FALSE(build_cache_save_object(c.cache, "unit", src.c_str(), d, err, sizeof err));
  EXPECT_STREQ(err, "Generated source changed while being compiled.");
  // The refusal comes before the rename: the temporary object is still there and no final one
  // exists.
  EXPECT_TRUE(present(gb + "/unit.o.tmp"));
  EXPECT_FALSE(present(gb + "/unit.o"));
}

// ---- installing the library ----

struct install_fixture {
  // Each publish opens the cache, installs and closes again on return, so a test can inspect the
  // folder or start a probe in between without meeting the lock. A failed open reports through the
  // same buffer as a failed installation.
  scratch s{"bcinst"};
  std::string game = s / "game", gb = game + "/.gamebuild";
  bool publish(const std::string &library, const std::string &id, char *err, size_t size,
               const char *name = "corvgame.dll") {
    open_cache c(game);
    if (!c.cache) {
      snprintf(err, size, "%s", c.err);
      return false;
    }
    // The linker's output has this name whatever library name is asked for, so the refusals of
    // other names do not come from a missing file.
    put(gb + "/corvgame.dll.tmp", library);
    return build_cache_publish(c.cache, name, id.c_str(), err, size);
  }
};

TEST(BuildCacheInstall, FirstInstallAndReinstall) {
  install_fixture f;
  char err[256] = "";
  ASSERT_TRUE(f.publish("library one", "id-one", err, sizeof err)) << err;
  EXPECT_EQ(get(f.game + "/corvgame.dll"), "library one");
  EXPECT_EQ(get(f.game + "/corvgame.dll.id"), "id-one\n");
  // Only what later builds reuse stays in the cache.
  put(f.gb + "/main_000.o", "o");
  put(f.gb + "/main_000.receipt", "r");
  // Differs from the object that is kept by its capital letter, which object names do not allow.
  put(f.gb + "/Main_000.o", "bad name");
  put(f.gb + "/main.generation", "g");
  put(f.gb + "/main/main_000.c", "c");
  put(f.gb + "/link.log", "l");
  put(f.gb + "/x.o.tmp", "t");
  put(f.gb + "/zig-cache/a", "z");
  put(f.game + "/.zigcache/old", "z");
  ASSERT_TRUE(f.publish("library two", "id-two", err, sizeof err)) << err;
  EXPECT_EQ(get(f.game + "/corvgame.dll"), "library two");
  EXPECT_EQ(get(f.game + "/corvgame.dll.id"), "id-two\n");
  // What stays is chosen by name, as the one-letter contents show. The generation record goes
  // together with its sources, and in-progress is gone because the build is finished.
  EXPECT_EQ(entries(f.gb), (std::set<std::string>{".lock", "owner", "identity", "main_000.o", "main_000.receipt"}));
  EXPECT_FALSE(present(f.game + "/.zigcache"));
}

// A refusal has to come before anything is moved: the old pair stays as it was and no journal
// remains for the next open to act on. The names tried differ from the accepted one in case, in
// the name itself, or by a path in front.
TEST(BuildCacheInstall, RefusalsLeaveTheGameFolderAlone) {
  install_fixture f;
  char err[256] = "";
  ASSERT_TRUE(f.publish("old library", "old-id", err, sizeof err)) << err;
  for (const char *name : {"Corvgame.dll", "corvgame.DLL", "game.dll", "../corvgame.dll"}) {
    EXPECT_FALSE(f.publish("new library", "new-id", err, sizeof err, name)) << name;
    EXPECT_STREQ(err, "Invalid game library filename.") << name;
  }
  EXPECT_FALSE(f.publish("", "new-id", err, sizeof err));
  EXPECT_STREQ(err, "The linker did not produce a game library.");
  EXPECT_EQ(get(f.game + "/corvgame.dll"), "old library");
  EXPECT_EQ(get(f.game + "/corvgame.dll.id"), "old-id\n");
  EXPECT_FALSE(present(f.gb + "/install-journal"));
  // A library that is a link in the game folder is never replaced through it.
  put(f.s / "players-file", "player's bytes");
  // The real library is removed first so that the link can take its place.
  fs::remove(f.game + "/corvgame.dll");
  fs::create_symlink(f.s / "players-file", f.game + "/corvgame.dll");
  EXPECT_FALSE(f.publish("new library", "new-id", err, sizeof err));
  EXPECT_STREQ(err, "Build files cannot be symlinks or junctions.");
  // Writing through the link would have changed this file, which lies outside the game folder.
  EXPECT_EQ(get(f.s / "players-file"), "player's bytes");
}

// What recovery makes of a journal left behind, found by the next open.
TEST(BuildCacheInstall, RecoveryFromJournal) {
  const struct {
    const char *what;
    // The third line's digits say whether an old library and an old id were saved, in that order.
    // With "1 0" the library comes back from previous-library, while the new id is deleted, since
    // there was none before. A file without a saved copy must not survive the rollback, or it
    // would stand without its partner.
    const char *journal;
    bool saved_library, saved_id;      // previous-library / previous-id exist
    const char *after_library, *after_id;  // null: absent afterwards
    const char *message;                   // null: the open succeeds
  } cases[] = {
      {"digits 0 0 remove both new files", "CORVINSTALL1\ncorvgame.dll\n0 0\n", false, false, nullptr, nullptr,
       nullptr},
      {"digits 1 0 restore the library, drop the id", "CORVINSTALL1\ncorvgame.dll\n1 0\n", true, false, "old",
       nullptr, nullptr},
      {"digits 1 1 restore both", "CORVINSTALL1\ncorvgame.dll\n1 1\n", true, true, "old", "old-id\n", nullptr},
      {"a digit 2", "CORVINSTALL1\ncorvgame.dll\n1 2\n", true, true, "new", "new-id\n",
       "Invalid interrupted library installation."},
      {"another magic", "CORVINSTALL2\ncorvgame.dll\n1 1\n", true, true, "new", "new-id\n",
       "Invalid interrupted library installation."},
      {"a name not accepted", "CORVINSTALL1\nCORVGAME.DLL\n1 1\n", true, true, "new", "new-id\n",
       "Invalid interrupted library installation."},
      {"a saved copy gone", "CORVINSTALL1\ncorvgame.dll\n1 1\n", false, true, "new", "new-id\n", "any"},
  };
  for (const auto &c : cases) {
    // The first open lays out a valid cache and closes it. The files written next imitate an
    // installation that stopped with both new files in place.
    install_fixture f;
    { open_cache oc(f.game); ASSERT_NE(oc.cache, nullptr); }
    put(f.game + "/corvgame.dll", "new");
    put(f.game + "/corvgame.dll.id", "new-id\n");
    if (c.saved_library) put(f.gb + "/previous-library", "old");
    if (c.saved_id) put(f.gb + "/previous-id", "old-id\n");
    put(f.gb + "/install-journal", c.journal);
    // The open recovers before it returns, so the results can be checked while the cache is still
    // held.
    open_cache oc(f.game);
    if (c.message) {
      EXPECT_EQ(oc.cache, nullptr) << c.what;
      // "any" stands for a failure whose wording is not fixed here: the journal is well formed but
      // the copy it relies on is missing.
      if (strcmp(c.message, "any") != 0) EXPECT_STREQ(oc.err, c.message) << c.what;
      // A journal that cannot be followed stays, and the new files stay with it. Nothing is half
      // restored.
      EXPECT_TRUE(present(f.gb + "/install-journal")) << c.what;
      // Clearing recovers first, so it fails the same way and deletes nothing.
      char err[256] = "";
      EXPECT_FALSE(build_cache_clear(f.game.c_str(), err, sizeof err)) << c.what;
      EXPECT_TRUE(present(f.gb + "/install-journal")) << c.what;
    } else {
      // After a completed recovery the journal must be gone, or the next open would roll back
      // again.
      EXPECT_NE(oc.cache, nullptr) << c.what << ": " << oc.err;
      EXPECT_FALSE(present(f.gb + "/install-journal")) << c.what;
    }
    if (c.after_library) EXPECT_EQ(get(f.game + "/corvgame.dll"), c.after_library) << c.what;
    else EXPECT_FALSE(present(f.game + "/corvgame.dll")) << c.what;
    if (c.after_id) EXPECT_EQ(get(f.game + "/corvgame.dll.id"), c.after_id) << c.what;
    else EXPECT_FALSE(present(f.game + "/corvgame.dll.id")) << c.what;
  }
}

// The .id written beside the library is what the loader's test accepts, and
// it stops accepting it once the game's main module changes.
TEST(BuildCacheInstall, LoaderAcceptsTheWrittenId) {
  // Ties two components together: the id comes from the loader's own function, goes through the
  // installation, and is judged by the loader again. The newline that publishing adds must
  // therefore be acceptable to it.
  install_fixture f;
  put(f.game + "/exefs/main", module_header("3C51E0A9B7724D16F08E2A95C4D7310BE6A2F958"));
  char id[GAMELIB_ID_MAX];
  ASSERT_TRUE(gamelib_full_id(f.game.c_str(), id));
  char err[256] = "";
  ASSERT_TRUE(f.publish("library", id, err, sizeof err)) << err;
  EXPECT_TRUE(gamelib_present(f.game.c_str()));
  // One digit of the header differs from the first one (D16F becomes D17F), which is enough for
  // the library to count as foreign.
  put(f.game + "/exefs/main", module_header("3C51E0A9B7724D17F08E2A95C4D7310BE6A2F958"));
  EXPECT_FALSE(gamelib_present(f.game.c_str()));
}

// A process killed at each rename of an installation leaves the old or the
// new library whole with its matching .id (for a first installation: none or
// the new pair); after the next open's recovery the pair is consistent, and
// at least one kill point ends each way.
TEST(BuildCacheInstall, KilledAtEveryRename) {
  // The two libraries differ in size as well as content, so a file that is cut or mixed equals
  // neither.
  const std::string old_lib = bytes(200000, 1), new_lib = bytes(150000, 2);
  for (bool reinstall : {false, true}) {
    bool saw_old = false, saw_new = false, saw_journal = false;
    // n is the rename at which the process is killed. It grows until a run gets through without
    // reaching its nth rename, so the number of steps in an installation is not written down here.
    int n = 1;
    for (;; n++) {
      ASSERT_LT(n, 200) << "the installation never finished";
      // A new folder for each kill point, since recovery and a finished run both change the state.
      install_fixture f;
      char err[256] = "";
      if (reinstall) ASSERT_TRUE(f.publish(old_lib, "old-id", err, sizeof err)) << err;
      else build_cache_close(build_cache_open(f.game.c_str(), IDENTITY, nullptr, 0, nullptr, 0));
      put(f.gb + "/corvgame.dll.tmp", new_lib);
      // strace sends SIGKILL at the nth rename call of the probe, so the process stops at an exact
      // step and not at a random time.
      const std::string inject = "inject=rename:signal=SIGKILL:when=" + std::to_string(n);
      testsupport::child_result r = testsupport::run_child(
          "/usr/bin/strace", {"-o", "/dev/null", "-e", inject, BUILD_CACHE_PROBE, "publish", f.game, "new-id"}, {},
          "/", f.s.path());
      const bool finished = r.code == 0 && r.out == "ok\n";
      // Two endings are accepted: "ok" with code 0, or 128 + 9 = 137 for the kill. Anything else,
      // such as strace failing to start, stops the test here.
      if (!finished) ASSERT_EQ(r.code, 128 + SIGKILL) << "rename " << n << ": " << r.out << r.err;
      const std::string old_id = reinstall ? "old-id\n" : "", none = reinstall ? old_lib : "";
      // Right after the kill: each file is one of the two, whole.
      const std::string lib = get(f.game + "/corvgame.dll"), id = get(f.game + "/corvgame.dll.id");
      // Library and id are judged separately at this point. A new library beside the old id is
      // allowed until recovery; a partly written file is not.
      EXPECT_TRUE(lib == none || lib == new_lib) << "rename " << n;
      EXPECT_TRUE(id == old_id || id == "new-id\n") << "rename " << n;
      // If a journal exists, it must already be complete and the copy it refers to must be in
      // place, because recovery depends on both.
      if (present(f.gb + "/install-journal")) {
        saw_journal = true;
        EXPECT_EQ(get(f.gb + "/install-journal"),
                  std::string("CORVINSTALL1\ncorvgame.dll\n") + (reinstall ? "1 1\n" : "0 0\n"))
            << "rename " << n;
        EXPECT_EQ(present(f.gb + "/previous-library"), reinstall) << "rename " << n;
      }
      // The next open recovers: the pair matches.
      r = testsupport::run_child(BUILD_CACHE_PROBE, {"open", f.game}, {}, "/", f.s.path());
      EXPECT_EQ(r.out, "ok\n") << "rename " << n;
      const std::string lib2 = get(f.game + "/corvgame.dll"), id2 = get(f.game + "/corvgame.dll.id");
      // After recovery the mixed pair that was allowed above is an error: a new library with an
      // old id would be taken for the wrong build.
      EXPECT_TRUE((lib2 == none && id2 == old_id) || (lib2 == new_lib && id2 == "new-id\n"))
          << "rename " << n << ": library of " << lib2.size() << " bytes with id " << id2;
      EXPECT_EQ(present(f.game + "/corvgame.dll"), present(f.game + "/corvgame.dll.id")) << "rename " << n;
      EXPECT_FALSE(present(f.gb + "/install-journal")) << "rename " << n;
      saw_old = saw_old || lib2 == none;
      saw_new = saw_new || lib2 == new_lib;
      if (finished) break;
    }
    // Guards the test itself: kills that all ended the same way, or none that left a journal,
    // would mean the interesting steps were not reached.
    EXPECT_TRUE(saw_old && saw_new && saw_journal) << (reinstall ? "reinstall" : "first install");
    // The last n is one more than the number of renames, so this asks for at least four.
    EXPECT_GT(n, 4);
  }
}

// A reinstallation killed at each removal that follows it: until the journal
// is gone the old pair comes back whole, and once it is gone the new pair
// stays; the saved copies the journal needs are never removed before it.
TEST(BuildCacheInstall, KilledAtEveryRemovalAfterTheNewPairIsInPlace) {
  // The kills now fall on removals. Each installation replaces an existing pair, so that saved
  // copies exist, and the journal's presence tells which pair has to win.
  const std::string old_lib = bytes(200000, 1), new_lib = bytes(150000, 2);
  bool saw_old = false, saw_new = false;
  for (int n = 1;; n++) {
    ASSERT_LT(n, 50) << "the installation never finished";
    install_fixture f;
    char err[256] = "";
    ASSERT_TRUE(f.publish(old_lib, "old-id", err, sizeof err)) << err;
    put(f.gb + "/corvgame.dll.tmp", new_lib);
    // Both system calls that can remove a file are covered.
    const std::string inject = "inject=unlink,unlinkat:signal=SIGKILL:when=" + std::to_string(n);
    testsupport::child_result r = testsupport::run_child(
        "/usr/bin/strace", {"-o", "/dev/null", "-e", inject, BUILD_CACHE_PROBE, "publish", f.game, "new-id"}, {},
        "/", f.s.path());
    const bool finished = r.code == 0 && r.out == "ok\n";
    if (!finished) ASSERT_EQ(r.code, 128 + SIGKILL) << "removal " << n << ": " << r.out << r.err;
    // Read before the probe runs, because its recovery removes the journal.
    const bool journal = present(f.gb + "/install-journal");
    r = testsupport::run_child(BUILD_CACHE_PROBE, {"open", f.game}, {}, "/", f.s.path());
    EXPECT_EQ(r.out, "ok\n") << "removal " << n << ": " << r.err;
    const std::string lib = get(f.game + "/corvgame.dll"), id = get(f.game + "/corvgame.dll.id");
    // If a saved copy were removed before the journal, recovery would find the journal but not the
    // copy; the open would fail or the old pair would be incomplete.
    if (journal) {
      EXPECT_TRUE(lib == old_lib && id == "old-id\n") << "removal " << n << ": " << lib.size() << " bytes, id " << id;
    } else {
      EXPECT_TRUE(lib == new_lib && id == "new-id\n") << "removal " << n << ": " << lib.size() << " bytes, id " << id;
    }
    saw_old = saw_old || lib == old_lib;
    saw_new = saw_new || lib == new_lib;
    if (finished) break;
  }
  EXPECT_TRUE(saw_old && saw_new);
}

// Every rename of an installation follows an fsync of the file it moves and
// is followed by an fsync of the folder it lands in, before the next rename.
TEST(BuildCacheInstall, RenamesAreDurable) {
  // Checks the order of system calls, which the kill tests cannot: a killed process loses nothing
  // the kernel has already taken, while a power failure can lose data that was not synced. The
  // reinstallation is traced, as it also has an old pair to save.
  install_fixture f;
  char err[256] = "";
  ASSERT_TRUE(f.publish("old", "old-id", err, sizeof err)) << err;
  put(f.gb + "/corvgame.dll.tmp", "new library");
  const std::string trace = f.s / "trace.txt";
  // With -y strace prints the path behind each descriptor, which is what lets an fsync be matched
  // with a rename.
  testsupport::child_result r = testsupport::run_child(
      "/usr/bin/strace", {"-f", "-y", "-qq", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                          BUILD_CACHE_PROBE, "publish", f.game, "new-id"},
      {}, "/", f.s.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // For a sync, a is the path behind the descriptor and b is empty; for a rename, a is the old
  // path and b the new one. The vector keeps the order of the trace.
  struct call {
    bool rename;
    std::string a, b;
  };
  std::vector<call> calls;
  std::istringstream in(get(trace));
  for (std::string line; std::getline(in, line);) {
    size_t p;
    if ((p = line.find("fsync(")) != std::string::npos || (p = line.find("fdatasync(")) != std::string::npos) {
      // A line such as fsync(5</x/game>) yields /x/game: the text between the first "<" and the
      // closing ">)".
      size_t lt = line.find('<', p), gt = line.find(">)", p);
      if (lt != std::string::npos && gt != std::string::npos) calls.push_back({false, line.substr(lt + 1, gt - lt - 1), ""});
    } else if ((p = line.find("rename(\"")) != std::string::npos) {
      // The 8 skipped characters are rename(" itself; the two paths are then the first and the
      // second quoted text.
      size_t a0 = p + 8, a1 = line.find('"', a0), b0 = line.find('"', a1 + 1) + 1, b1 = line.find('"', b0);
      calls.push_back({true, line.substr(a0, a1 - a0), line.substr(b0, b1 - b0)});
    }
  }
  int renames = 0;
  for (size_t i = 0; i < calls.size(); i++) {
    if (!calls[i].rename) continue;
    renames++;
    // Paths behind descriptors are absolute, so the rename's arguments are made absolute before
    // they are compared.
    const std::string from = fs::absolute(calls[i].a).string(), to = fs::absolute(calls[i].b).string();
    bool synced_before = false, folder_after = false;
    // Looks through all earlier calls, since a file may be synced well before it is moved.
    for (size_t j = 0; j < i; j++) synced_before = synced_before || (!calls[j].rename && calls[j].a == from);
    // Stops at the next rename: two renames in a row without a sync of the folder between them
    // fail, because their order on disk would be open after a power loss.
    for (size_t j = i + 1; j < calls.size() && !calls[j].rename; j++)
      folder_after = folder_after || calls[j].a == fs::path(to).parent_path().string();
    EXPECT_TRUE(synced_before) << "rename of " << from << " without an fsync of it before";
    EXPECT_TRUE(folder_after) << "rename to " << to << " without an fsync of its folder after";
  }
  // Keeps the loop from passing on an empty list, for example if no trace line matched.
  EXPECT_GE(renames, 4);
}

// ---- resuming and clearing ----

TEST(BuildCacheResume, AnswersPerSituation) {
  // The two answers are separate. A build can be resumed when in-progress holds exactly the
  // expected text under a known owner; a cache is present when there is something to clear, and
  // .lock and owner alone do not count.
  const struct {
    const char *what;
    // A plain function pointer, so the lambdas below cannot capture anything and get the folder as
    // their argument.
    void (*make)(const std::string &game);
    bool resumable, present;
  } cases[] = {
      {"nothing", [](const std::string &) {}, false, false},
      {"only .zigcache", [](const std::string &g) { put(g + "/.zigcache/x", "z"); }, false, true},
      {"a build running or killed",
       [](const std::string &g) { build_cache_close(build_cache_open(g.c_str(), IDENTITY, nullptr, 0, nullptr, 0)); },
       true, true},
      {"a failed build",
       [](const std::string &g) {
         BuildCache *c = build_cache_open(g.c_str(), IDENTITY, nullptr, 0, nullptr, 0);
         // Takes the marker away before the close, which is the one difference from the case
         // above.
         build_cache_failed(c);
         build_cache_close(c);
       },
       false, true},
      {"in-progress with other content",
       [](const std::string &g) {
         build_cache_close(build_cache_open(g.c_str(), IDENTITY, nullptr, 0, nullptr, 0));
         // The right word without its newline: the content is compared whole.
         put(g + "/.gamebuild/in-progress", "CORVBUILD3");
       },
       false, true},
      {"in-progress over 64 bytes",
       [](const std::string &g) {
         build_cache_close(build_cache_open(g.c_str(), IDENTITY, nullptr, 0, nullptr, 0));
         // 11 + 60 = 71 bytes, over the limit for this record.
         put(g + "/.gamebuild/in-progress", "CORVBUILD3\n" + std::string(60, ' '));
       },
       false, true},
      {"just cleared",
       [](const std::string &g) {
         build_cache_close(build_cache_open(g.c_str(), IDENTITY, nullptr, 0, nullptr, 0));
         build_cache_clear(g.c_str(), nullptr, 0);
       },
       false, false},
      {"only .lock and owner, plus a leftover record",
       [](const std::string &g) {
         build_cache_close(build_cache_open(g.c_str(), IDENTITY, nullptr, 0, nullptr, 0));
         build_cache_clear(g.c_str(), nullptr, 0);
         // A leftover temporary record is enough to count as something to clear.
         put(g + "/.gamebuild/identity.writing", "x");
       },
       false, true},
      {"an unknown owner",
       [](const std::string &g) {
         put(g + "/.gamebuild/owner", "OTHER\n");
         // The marker is right but the owner is not, so the folder is not resumed, though it can
         // still be cleared.
         put(g + "/.gamebuild/in-progress", "CORVBUILD3\n");
       },
       false, true},
  };
  for (const auto &c : cases) {
    scratch s("bcres");
    const std::string game = s / "game";
    fs::create_directories(game);
    c.make(game);
    EXPECT_EQ(build_cache_resumable(game.c_str()), c.resumable) << c.what;
    EXPECT_EQ(build_cache_present(game.c_str()), c.present) << c.what;
  }
}

// Clearing takes the cache's contents and the old .zigcache, and leaves the game's files and the
// installed library with its id. Unlike opening, it accepts an unknown owner, which makes it the
// way out of the "Unknown build cache" refusal.
TEST(BuildCacheClear, EmptiesOnlyTheCache) {
  scratch s("bcclr");
  const std::string game = s / "game", gb = game + "/.gamebuild";
  // Neither folder: nothing to do and nothing created.
  fs::create_directories(game);
  EXPECT_TRUE(build_cache_clear(game.c_str(), nullptr, 0));
  // Clearing must not create a cache folder just to hold its lock.
  EXPECT_TRUE(entries(game).empty());
  // An unknown cache is cleared like any other, and opens afterwards.
  put(gb + "/owner", "SOMEONE ELSE\n");
  put(gb + "/main_000.o", "o");
  put(gb + "/main/main_000.c", "c");
  put(game + "/.zigcache/x", "z");
  put(game + "/corvgame.dll", "library");
  put(game + "/corvgame.dll.id", "id\n");
  put(game + "/exefs/main", "module");
  char err[256] = "";
  ASSERT_TRUE(build_cache_clear(game.c_str(), err, sizeof err)) << err;
  EXPECT_EQ(entries(gb), (std::set<std::string>{".lock", "owner"}));
  // The foreign owner record was replaced by the cache's own, which is why the open below
  // succeeds.
  EXPECT_EQ(get(gb + "/owner"), "CORVBUILD3\n");
  EXPECT_EQ(entries(game), (std::set<std::string>{".gamebuild", "corvgame.dll", "corvgame.dll.id", "exefs"}));
  open_cache c(game);
  EXPECT_NE(c.cache, nullptr) << c.err;
}

TEST(BuildCacheClear, RollsAnInterruptedInstallBackFirst) {
  install_fixture f;
  char err[256] = "";
  ASSERT_TRUE(f.publish("old", "old-id", err, sizeof err)) << err;
  // Builds by hand the state between the two replacements of a reinstallation: both old files
  // saved, the new library in place, the id still the old one.
  put(f.gb + "/previous-library", "old");
  put(f.gb + "/previous-id", "old-id\n");
  put(f.game + "/corvgame.dll", "new");
  put(f.gb + "/install-journal", "CORVINSTALL1\ncorvgame.dll\n1 1\n");
  // The order inside this call matters: the saved copies lie in the folder being emptied, so
  // deleting first would lose the old library for good.
  ASSERT_TRUE(build_cache_clear(f.game.c_str(), err, sizeof err)) << err;
  EXPECT_EQ(get(f.game + "/corvgame.dll"), "old");
  EXPECT_EQ(get(f.game + "/corvgame.dll.id"), "old-id\n");
  EXPECT_EQ(entries(f.gb), (std::set<std::string>{".lock", "owner"}));
}

// Deleting a folder tree must not leave it, so a link at its top or inside it refuses the whole
// clearing, and so does a tree that is too deep.
TEST(BuildCacheClear, OldCompilerCacheMustBePlain) {
  const struct {
    const char *what;
    void (*make)(const std::string &game, const std::string &outside);
    const char *message;
  } cases[] = {
      {".zigcache is a link",
       [](const std::string &g, const std::string &o) { fs::create_directory_symlink(o, g + "/.zigcache"); },
       "Build files cannot be symlinks or junctions."},
      {"a link inside .zigcache",
       [](const std::string &g, const std::string &o) {
         fs::create_directories(g + "/.zigcache");
         fs::create_directory_symlink(o, g + "/.zigcache/l");
       },
       "Unsafe build cache entry."},
      {"32 levels inside .zigcache",
       [](const std::string &g, const std::string &) {
         std::string p = g + "/.zigcache";
         // 33 nested folders are refused here and 31 pass at the end of the test; 32 itself is not
         // tried.
         for (int i = 0; i < 33; i++) p += "/d";
         fs::create_directories(p);
       },
       "Unsafe build cache entry."},
  };
  for (const auto &c : cases) {
    // Run without and with a .gamebuild folder, since the checks on .zigcache must hold even when
    // there is no cache beside it.
    for (bool with_cache : {false, true}) {
      scratch s("bczig");
      const std::string game = s / "game";
      put(s / "outside/keep", "player's file");
      fs::create_directories(game);
      if (with_cache) build_cache_close(build_cache_open(game.c_str(), IDENTITY, nullptr, 0, nullptr, 0));
      c.make(game, s / "outside");
      char err[256] = "";
      EXPECT_FALSE(build_cache_clear(game.c_str(), err, sizeof err)) << c.what;
      EXPECT_STREQ(err, c.message) << c.what;
      // This file is what a deletion through one of the links would have reached.
      EXPECT_EQ(get(s / "outside/keep"), "player's file") << c.what;
      EXPECT_TRUE(present(game + "/.zigcache")) << c.what;
    }
  }
  // 31 levels are fine.
  scratch s("bczig");
  std::string p = s / "game/.zigcache";
  for (int i = 0; i < 31; i++) p += "/d";
  fs::create_directories(p);
  EXPECT_TRUE(build_cache_clear((s / "game").c_str(), nullptr, 0));
  // The deep tree is really gone, so the success above was not just a skipped folder.
  EXPECT_FALSE(present(s / "game/.zigcache"));
}

}  // namespace
