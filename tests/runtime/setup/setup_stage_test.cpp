// The staging of a setup's new game files, on a real file system in a data
// root of its own: a staged copy that is not the game (damaged modules, a
// damaged RomFS image, the wrong program) is refused and dropped with the
// game set up before left whole, a sound one is swapped in, and a swap whose
// move into place fails half-way (the staged data folder a mount point, which
// no rename moves) puts every file back where it was.
#include "setup/setup_stage.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "build_test_util.h"
#include "core/data/rt_paths.h"
#include "setup/romfs_layout.h"
#include "support/test_mount.h"

using namespace setup_test;

namespace {

// Every entry below `dir` (links not followed) with a file's bytes' digest,
// in path order, relative to `dir`.
std::string tree_text(const std::string &dir) {
  std::vector<std::string> rows;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    const std::string path = it->path().string();
    rows.push_back(it->is_regular_file() ? rel + " " + std::to_string(std::hash<std::string>()(get(path))) : rel + "/");
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto &r : rows) out += r + "\n";
  return out;
}

// A RomFS image of a RomFS folder, laid out and read back whole.
std::string image_of(const std::string &folder) {
  romfs_image_layout layout{};
  char err[256];
  if (!romfs_layout(folder.c_str(), &layout, err, sizeof err)) return "";
  std::string bytes(layout.image_size, '\0');
  const bool read = romfs_layout_read(&layout, 0, bytes.data(), bytes.size());
  romfs_layout_free(&layout);
  return read ? bytes : "";
}

// The process's data root, chosen once as the runtime chooses it (from
// CORVHOST_DATA_ROOT): the staging removes only inside its game folder.
const std::string &data_root() {
  static scratch s{"setupstage"};
  static const std::string root = [] {
    const std::string r = s / "root";
    fs::create_directories(r);
    setenv("CORVHOST_DATA_ROOT", r.c_str(), 1);
    rt_paths_init();
    return r;
  }();
  return root;
}

class SetupStage : public ::testing::Test {
 public:
  std::string game;
  void SetUp() override {
    game = data_root() + "/extracted";
    fs::remove_all(game);
    make_game(game);
    put(game + "/romfs/msg/hello.txt", "the old game");
  }
  void TearDown() override { fs::remove_all(game); }
  // The new files, copied into the staging folder as a setup copies them.
  void stage(bool image) {
    ASSERT_TRUE(setup_stage_begin(game.c_str()));
    ASSERT_TRUE(setup_stage_make(game.c_str()));
    const std::string staged = setup_stage_path(game.c_str(), "");
    make_game(staged);
    put(staged + "/romfs/msg/hello.txt", "the new game");
    if (image) {
      const std::string bytes = image_of(staged + "/romfs");
      ASSERT_FALSE(bytes.empty());
      fs::remove_all(staged + "/romfs");
      put(staged + "/romfs.bin", bytes);
    }
  }
};

TEST_F(SetupStage, AStagedCopyThatIsNotTheGameIsRefusedAndTheOldGameStays) {
  using edit = std::function<void(const std::string &staged)>;
  const auto set32 = [](const std::string &path, size_t at, uint32_t v) {
    std::string b = get(path);
    memcpy(&b[at], &v, 4);
    put(path, b);
  };
  const struct {
    const char *what;
    bool image;
    edit damage;
    bool taken;
  } cases[] = {
      {"a sound copy of a folder", false, [](const std::string &) {}, true},
      {"a sound copy of an image", true, [](const std::string &) {}, true},
      {"main cut short", false, [](const std::string &s) { fs::resize_file(s + "/exefs/main", 0x200); }, false},
      {"subsdk0's text segment past its end",
       false, [&](const std::string &s) { set32(s + "/exefs/subsdk0", 0x18, 0x100000); }, false},
      {"the program of another game", false,
       [](const std::string &s) { put(s + "/exefs/main.npdm", npdm(0x0100000000010000ull)); }, false},
      {"no gfx folder in the game data", false, [](const std::string &s) { fs::remove_all(s + "/romfs/gfx"); },
       false},
      {"the image cut short", true,
       [](const std::string &s) { fs::resize_file(s + "/romfs.bin", fs::file_size(s + "/romfs.bin") - 1); }, false},
      {"the image's root folder entry damaged", true,
       [&](const std::string &s) {
         const std::string img = get(s + "/romfs.bin");
         uint64_t dirs;
         memcpy(&dirs, &img[0x18], 8);
         set32(s + "/romfs.bin", size_t(dirs) + 4, 0);  // the root gets a sibling
       },
       false},
      {"the image a folder", true,
       [](const std::string &s) {
         fs::remove(s + "/romfs.bin");
         fs::create_directories(s + "/romfs.bin/msg");
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const std::string old = tree_text(game + "/exefs") + tree_text(game + "/romfs");
    stage(c.image);
    const std::string staged = setup_stage_path(game.c_str(), "");
    const std::string image = c.image ? get(staged + "/romfs.bin") : "";
    c.damage(staged);
    const bool taken = setup_stage_check(game.c_str(), c.image);
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      ASSERT_TRUE(setup_stage_swap(game.c_str()));
      if (c.image) {
        EXPECT_TRUE(get(game + "/romfs.bin") == image);
        EXPECT_FALSE(present(game + "/romfs"));
      } else {
        EXPECT_EQ(get(game + "/romfs/msg/hello.txt"), "the new game");
      }
      EXPECT_FALSE(present(staged)) << "the old files go once the new ones are in place";
      continue;
    }
    setup_stage_drop(game.c_str(), true);
    EXPECT_EQ(tree_text(game + "/exefs") + tree_text(game + "/romfs"), old);
    EXPECT_FALSE(present(game + "/romfs.bin"));
    EXPECT_FALSE(present(staged));
  }
}

// The old files moved aside and the new code moved in, the new data cannot
// follow: the swap fails, the new code goes back to the staging folder and
// the old files to their places, and the staged copy is still whole.
TEST_F(SetupStage, AMoveIntoPlaceThatFailsHalfWayPutsEveryFileBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a bind mount (CI runs as root)";
  const std::string old_code = tree_text(game + "/exefs"), old_data = tree_text(game + "/romfs");
  stage(false);
  const std::string staged = setup_stage_path(game.c_str(), "");
  const std::string new_code = tree_text(staged + "/exefs"), new_data = tree_text(staged + "/romfs");
  ASSERT_NE(new_code + new_data, old_code + old_data);
  ASSERT_TRUE(setup_stage_check(game.c_str(), false));
  const std::string data = staged + "/romfs";
  ASSERT_EQ(mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  {
    test_unmount unmount_at_end{data};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(setup_stage_swap(game.c_str()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("could not move " + data + " into place: "), std::string::npos) << log;
  }
  EXPECT_EQ(tree_text(game + "/exefs"), old_code);
  EXPECT_EQ(tree_text(game + "/romfs"), old_data);
  EXPECT_EQ(tree_text(staged + "/exefs"), new_code) << "the new code is back in the staging folder";
  EXPECT_EQ(tree_text(staged + "/romfs"), new_data);
  // The next setup finds nothing to roll back, and its copy starts afresh.
  EXPECT_TRUE(setup_stage_begin(game.c_str()));
  EXPECT_EQ(tree_text(game + "/exefs") + tree_text(game + "/romfs"), old_code + old_data);
}

}  // namespace
