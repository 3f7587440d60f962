// The game folder: program descriptions with every bounds error, the file
// checks in their order, the runtime's check in the installed layout and
// the link in a source checkout.
#include <gtest/gtest.h>

#include <cstring>

#include "gate_fixture.h"
#include "gate_folder.h"
#include "gate_lines.h"

using namespace gatetest;

namespace {

// META header of `size` bytes with the ACI0 offset at 0x70, an ACI0 block
// at `aci` (when it fits) carrying the id at +0x10.
std::string npdm(size_t size, uint64_t aci, uint64_t id, const char *magic = "META", const char *aci_magic = "ACI0") {
  std::string b(size, '\0');
  memcpy(b.data(), magic, std::min<size_t>(4, size));
  uint32_t field = static_cast<uint32_t>(aci);
  if (size >= 0x74) memcpy(b.data() + 0x70, &field, 4);
  if (aci + 4 <= size) memcpy(b.data() + aci, aci_magic, 4);
  if (aci + 0x18 <= size) memcpy(b.data() + aci + 0x10, &id, 8);
  return b;
}

TEST(NpdmProgramId, Bounds) {
  const uint64_t id = GAME_PROGRAM_ID;
  struct Case {
    std::string bytes;
    std::optional<uint64_t> want;
    const char *what;
  } cases[] = {
      {npdm(0xC0, 0x80, id), id, "good"},
      {npdm(0x73, 0x80, id), std::nullopt, "0x73 bytes: too short for the header"},
      {npdm(0x98, 0x80, id), id, "block ends exactly at the end"},
      {npdm(0x97, 0x80, id), std::nullopt, "id one byte past the end"},
      {npdm(0x84, 0x80, id), std::nullopt, "magic fits, id does not"},
      {npdm(0x83, 0x80, id), std::nullopt, "magic cut short"},
      {npdm(0x90, 0xFFFFFFFF, id), std::nullopt, "offset near 4 GiB"},
      {npdm(0x90, 0xFFFFFFFD, id), std::nullopt, "offset + 4 wraps in 32 bits"},
      {npdm(0x74, 0x70, id), std::nullopt, "the offset field itself is no ACI0"},
      {npdm(0xC0, 0x80, id, "META", "ACI1"), std::nullopt, "bad block magic"},
      {npdm(0xC0, 0x80, id, "MFTA"), std::nullopt, "bad header magic"},
      {"", std::nullopt, "empty"},
  };
  for (const auto &c : cases) EXPECT_EQ(npdm_program_id(c.bytes), c.want) << c.what;
  // 0x74 bytes with a valid block offset: the block sits inside the header.
  std::string tiny(0x74, '\0');
  memcpy(tiny.data(), "META", 4);
  uint32_t off = 0x08;
  memcpy(tiny.data() + 0x70, &off, 4);
  memcpy(tiny.data() + 0x08, "ACI0", 4);
  uint64_t other = 0x0123;
  memcpy(tiny.data() + 0x18, &other, 8);
  EXPECT_EQ(npdm_program_id(tiny), other);
}

class FolderTest : public GateTest {
 protected:
  // A game folder with the files the checks look for and a main.npdm from
  // the fixture packer.
  std::string game(const std::string &name, const char *program_id = "0100A7710B3E2000") {
    std::string g = root + "/" + name;
    for (const char *f : {"main", "sdk", "subsdk0"}) spit(g + "/exefs/" + f, "x");
    fs::create_directories(g + "/romfs/msg");
    fs::create_directories(g + "/romfs/gfx");
    std::string cmd = std::string(NPDM_PACK) + " " + g + "/exefs/main.npdm --program-id " + program_id;
    EXPECT_EQ(system(cmd.c_str()), 0);
    return g;
  }
};

TEST_F(FolderTest, ChecksInTheirOrder) {
  const std::string hint =
      "Pick the folder that holds your extracted exefs (with main, sdk, subsdk0 and main.npdm) and romfs (with "
      "the folders msg and gfx), right inside it.";
  std::string g = game("g");
  EXPECT_EQ(check_game_dir(g), std::nullopt);
  EXPECT_EQ(check_game_dir(game("u", "0100A7710B3E2800")), verdict_message("update"));
  EXPECT_EQ(check_game_dir(game("o", "00000000000000AB")),
            verdict_message("version") + " Its program id is 00000000000000AB.");

  fs::remove(g + "/exefs/main.npdm");
  EXPECT_EQ(check_game_dir(g), "exefs/main.npdm is missing or unreadable. Extract the exefs again.");
  spit(g + "/exefs/main.npdm", npdm(0x90, 0x80, GAME_PROGRAM_ID));
  EXPECT_EQ(check_game_dir(g), "exefs/main.npdm is missing or unreadable. Extract the exefs again.");
  fs::remove_all(g + "/romfs/gfx");
  EXPECT_EQ(check_game_dir(g), "This folder has no romfs/gfx. " + hint);
  spit(g + "/romfs/gfx", "a file, not a folder");
  EXPECT_EQ(check_game_dir(g), "This folder has no romfs/gfx. " + hint);
  fs::remove_all(g + "/romfs");
  EXPECT_EQ(check_game_dir(g), "This folder has no romfs/msg. " + hint);
  fs::remove(g + "/exefs/sdk");
  EXPECT_EQ(check_game_dir(g), "This folder has no exefs/sdk. " + hint);
  fs::remove(g + "/exefs/main");
  fs::create_directory(g + "/exefs/main");
  EXPECT_EQ(check_game_dir(g), "This folder has no exefs/main. " + hint);
  // The real test game folder passes.
  EXPECT_EQ(check_game_dir(GOOD_GAME_DIR), std::nullopt);
}

TEST_F(FolderTest, PackagedAsksTheRuntime) {
  packaged_app();
  struct Case {
    const char *script;
    std::optional<std::string> answer;
  } cases[] = {
      {"out ok\nexit 1\n", std::nullopt},  // the exit code is not looked at
      {"err [setup] x\nout [setup] log only\n", "The game runtime could not check that folder."},
      {"out phase looking 0.000\nout ok\n", "The game runtime could not check that folder."},
      {"out ready\nout failed package\nout ok\n", verdict_message("package")},
      {"outhex 6661696c65642076657273696f6eff\n", verdict_message("")},  // "failed version\xff"
      // The runtime answers "version" for damaged code too; its log names the file.
      {"err [setup] /g/exefs: program id 0100a7710b3e2000\n"
       "err [setup] /g/exefs/main is damaged: it is cut short; extract the game files again\nout failed version\n",
       "The game files are damaged: /g/exefs/main cannot be used (it is cut short). Extract the game files again."},
      {"err [setup] /g/exefs/sdk is missing; extract the game files again\nout failed version\n",
       "The game files are damaged: /g/exefs/sdk is missing. Extract the game files again."},
      {"err [setup] /g/exefs/main.npdm is damaged (no program description the runtime can read); extract the game "
       "files again\nout failed version\n",
       "The game files are damaged: /g/exefs/main.npdm cannot be used (no program description the runtime can "
       "read). Extract the game files again."},
      // Only that answer is read so: a log line beside another answer, or a
      // line of another shape, leaves the answer's own text.
      {"err [setup] /g/exefs/main is missing; extract the game files again\nout failed package\n",
       verdict_message("package")},
      {"err [setup] /g/exefs/main is missing\nerr /g/exefs/sdk is missing; extract the game files again\n"
       "out failed version\n",
       verdict_message("version")},
      // "not_found" with what the search stopped at; the sentence for a
      // person after the answer is no answer of its own.
      {"err [setup] no game files found: /g/exefs/main.npdm is missing\nout failed not_found\n"
       "out No game files found: /g/exefs/main.npdm is missing.\n",
       "No game files were found in that folder: /g/exefs/main.npdm is missing. It needs your extracted exefs (it "
       "holds main and main.npdm) and romfs (it holds the folders msg and gfx), in it or in folders inside it."},
      {"out failed not_found\nout ok\n", verdict_message("not_found")},
      {"err [setup] no game files found: /g/romfs is missing\nout failed package\n", verdict_message("package")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove(work + "/game-folder.txt");
    script("check", c.script);
    EXPECT_EQ(apply_game_dir(*app, "/games/mine"), c.answer);
    EXPECT_EQ(*app->folder_note.lock(), c.answer ? "/games/mine was not used. " + *c.answer : "");
    EXPECT_EQ(fs::exists(work + "/game-folder.txt"), !c.answer);
  }
  auto check = runs("check");
  ASSERT_FALSE(check.empty());
  EXPECT_EQ(record_lines(check[0], "arg"), (std::vector<std::string>{work + "/vellrun", "--check", "/games/mine"}));
  EXPECT_EQ(record_lines(check[0], "cwd"), std::vector<std::string>{work});

  // game-folder.txt: written whole, read back trimmed.
  script("check", "out ok\n");
  EXPECT_EQ(apply_game_dir(*app, "/games/\xc3\xa9t\xc3\xa9"), std::nullopt);
  EXPECT_EQ(slurp(work + "/game-folder.txt"), "/games/\xc3\xa9t\xc3\xa9");
  spit(work + "/game-folder.txt", "  /games/x\r\n");
  EXPECT_EQ(resolve_game_dir(*app), "/games/x");
  spit(work + "/game-folder.txt", "/games/\xff");
  EXPECT_EQ(resolve_game_dir(*app), std::nullopt) << "not UTF-8: the fallback, and no extracted/exefs";
  for (const char *damaged : {" \r\n", "", "/games/a\0b"}) {
    spit(work + "/game-folder.txt", std::string(damaged, damaged[0] == '/' ? 10 : strlen(damaged)));
    EXPECT_EQ(resolve_game_dir(*app), std::nullopt) << "blank, empty or with a NUL byte: the fallback";
  }
  fs::create_directories(work + "/extracted/exefs");
  EXPECT_EQ(resolve_game_dir(*app), work + "/extracted");

  fs::remove(work + "/vellrun");
  auto no_runtime = apply_game_dir(*app, "/games/y");
  ASSERT_TRUE(no_runtime);
  EXPECT_EQ(*no_runtime, "Could not check that folder: " + sys_error(ENOENT));
}

TEST_F(FolderTest, CheckoutLinksTheFolder) {
  checkout_app();
  const std::string link = work + "/extracted";
  std::string a = game("a"), b = game("b");
  EXPECT_EQ(apply_game_dir(*app, a), std::nullopt);
  EXPECT_EQ(fs::read_symlink(link), a);
  EXPECT_EQ(resolve_game_dir(*app), link);
  // The same folder again changes nothing.
  EXPECT_EQ(apply_game_dir(*app, a + "/./"), std::nullopt);
  EXPECT_EQ(fs::read_symlink(link), a);
  // Another folder: the link is replaced, its old target untouched.
  EXPECT_EQ(apply_game_dir(*app, b), std::nullopt);
  EXPECT_EQ(fs::read_symlink(link), b);
  EXPECT_TRUE(fs::exists(a + "/exefs/main"));
  // A refused folder keeps the old link and sets the note; a good one clears it.
  std::string bad = root + "/bad";
  fs::create_directories(bad);
  auto refused = apply_game_dir(*app, bad);
  ASSERT_TRUE(refused);
  EXPECT_EQ(fs::read_symlink(link), b);
  EXPECT_EQ(*app->folder_note.lock(), bad + " was not used. " + *refused);
  EXPECT_EQ(apply_game_dir(*app, a), std::nullopt);
  EXPECT_EQ(*app->folder_note.lock(), "");
  // A real, empty folder is replaced; one with files is left alone.
  fs::remove(link);
  fs::create_directory(link);
  EXPECT_EQ(apply_game_dir(*app, b), std::nullopt);
  EXPECT_EQ(fs::read_symlink(link), b);
  fs::remove(link);
  spit(link + "/exefs/main", "player's own");
  EXPECT_EQ(apply_game_dir(*app, a), link + " already holds game files. Move that folder away first.");
  EXPECT_EQ(slurp(link + "/exefs/main"), "player's own");
  // A dangling link is replaced too.
  fs::remove_all(link);
  fs::create_symlink(root + "/gone", link);
  EXPECT_EQ(apply_game_dir(*app, a), std::nullopt);
  EXPECT_EQ(fs::read_symlink(link), a);
}

}  // namespace
