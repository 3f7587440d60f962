// Gives the file system the image layout of an extracted game RomFS folder:
// the layout hooks of the RomFS source (hle_fs_romfs.h), set at static
// construction.
#include "hle/fs/hle_fs_romfs.h"
#include "setup/romfs_find.h"
#include "setup/romfs_layout.h"

namespace {

// A folder is served as a layout only when it is the game's RomFS tree.
bool game_layout(const char *folder, romfs_image_layout *layout, char *error, size_t error_size) {
  return romfs_is_game(folder) && romfs_layout(folder, layout, error, error_size);
}

struct serve_hooks {
  serve_hooks() {
    g_fs_romfs_layout_hook = game_layout;
    g_fs_romfs_layout_free_hook = romfs_layout_free;
  }
} g_serve_hooks;

}  // namespace
