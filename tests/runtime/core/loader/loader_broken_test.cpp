// The real vellrun on the test game with its main module damaged in its
// symbol and relocation tables: the setup's check (--check) names the file
// and what is damaged, and play ends through the fatal path for a damaged
// module (its [boot] line, "cannot load <file>", exit code 3), never in a
// crash.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "module_bytes.h"
#include "support/child_run.h"
#include "support/test_tmp.h"

namespace fs = std::filesystem;

namespace {

using testsupport::count;
using Bytes = std::vector<uint8_t>;

// A module with plain segments, read through its image offsets.
struct Plain {
  Bytes n;
  size_t file_offset(uint64_t at) const {
    for (int s = 0; s < 3; s++) {
      const uint32_t foff = module_bytes::rd32(n, 0x10 + 0x10 * s), moff = module_bytes::rd32(n, 0x14 + 0x10 * s),
                     size = module_bytes::rd32(n, 0x18 + 0x10 * s);
      if (at >= moff && at < uint64_t(moff) + size) return foff + (at - moff);
    }
    ADD_FAILURE() << "image offset " << at << " lies in no segment";
    return 0;
  }
  uint64_t u64(uint64_t at) const {
    uint64_t v;
    memcpy(&v, n.data() + file_offset(at), 8);
    return v;
  }
  // The file offset of the value of the dynamic entry with `tag`.
  size_t dynamic_value(int64_t tag) const {
    const uint64_t mod0 = module_bytes::rd32(n, file_offset(4));
    int32_t rel;
    memcpy(&rel, n.data() + file_offset(mod0 + 4), 4);
    for (uint64_t d = mod0 + int64_t(rel); u64(d) != 0; d += 16)
      if (int64_t(u64(d)) == tag) return file_offset(d + 8);
    ADD_FAILURE() << "no dynamic entry " << tag;
    return 0;
  }
  uint64_t dyn(int64_t tag) const {
    uint64_t v;
    memcpy(&v, n.data() + dynamic_value(tag), 8);
    return v;
  }
};

class LoaderBroken : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = test_tmp_template("loader-broken-");
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root_ = t;
  }
  void TearDown() override { fs::remove_all(root_); }
  testsupport::child_result run(const std::vector<std::string> &args) {
    return testsupport::run_child(VELLRUN, args, {"CORVHOST_DATA_ROOT=" + root_, "CORVHOST_NO_LAUNCHER=1"}, root_,
                                  root_);
  }
  std::string root_;
};

TEST_F(LoaderBroken, ACheckNamesTheDamageAndPlayEndsThroughTheFatalPath) {
  const Plain main{module_bytes::plain(module_bytes::slurp(std::string(VELL_TESTGAME_GAME_DIR) + "/exefs/main"))};
  struct Case {
    const char *what;
    std::function<void(Bytes &)> damage;
    const char *reason;
  };
  const Case cases[] = {
      // The symbol table's address moved onto the data the relocations
      // write (one byte of DT_SYMTAB, 0x10 to 0x21, as a fuzzer found it):
      // every name checked before relocating, and then overwritten.
      {"the symbol table over relocated data",
       [&](Bytes &n) {
         const size_t at = main.dynamic_value(6) + 1;
         ASSERT_EQ(n[at], 0x10);
         n[at] = 0x21;
       },
       "a relocation writes over its symbol or relocation tables"},
      // The name of the symbol that the first PLT entry imports points far
      // past the image.
      {"an import name offset outside the image",
       [&](Bytes &n) {
         const uint64_t info = main.u64(main.dyn(23) + 8);
         const uint64_t sym = main.dyn(6) + 24 * (info >> 32);
         module_bytes::wr32(n, main.file_offset(sym), 0xFFFFFF00u);
       },
       "a symbol name runs past its image"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string game = root_ + "/extracted";
    fs::remove_all(game);
    fs::copy(VELL_TESTGAME_GAME_DIR, game, fs::copy_options::recursive);
    Bytes n = main.n;
    c.damage(n);
    testsupport::spit(game + "/exefs/main", std::string(n.begin(), n.end()));

    // The check reads a player's folder outside the data root.
    const std::string player = root_ + "/player";
    fs::remove_all(player);
    fs::copy(game, player, fs::copy_options::recursive);
    const auto check = run({"--check", player});
    EXPECT_EQ(check.code, 1) << check.err;
    EXPECT_EQ(count(check.err, player + "/exefs/main is damaged: " + c.reason), 1) << check.err;
    EXPECT_EQ(count(check.err, "*** exception"), 0) << check.err;
    fs::remove_all(player);

    const auto play = run({"--play"});
    EXPECT_FALSE(play.killed);
    EXPECT_EQ(play.code, 3) << play.err;
    EXPECT_EQ(count(play.err, "[boot] the game can't start: extracted/exefs/main is damaged: " + std::string(c.reason) +
                                  "\n"),
              1)
        << play.err;
    EXPECT_EQ(count(play.err, "FATAL: cannot load extracted/exefs/main\n"), 1) << play.err;
    EXPECT_EQ(count(play.err, "*** exception"), 0) << play.err;
  }
}

}  // namespace
