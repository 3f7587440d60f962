// The supported game release: recognised by the build ID in the header of the
// game's main module, plus the small per-release facts that the file-system
// service and the game-file check use.
#pragma once

#include <cstddef>
#include <cstdint>

struct game_version_row {
  const char *table_name;  // address-table name, named in the log line
  const char *label;       // "1.0.0"
  const char *build_id;    // 40 upper-case hex digits of main's 20-byte build ID
};

enum { GAME_MODULE_HEADER = 96, GAME_BUILD_ID_OFFSET = 0x40, GAME_BUILD_ID_BYTES = 20 };
#define GAME_NSO_MAGIC 0x304F534Eu /* "NSO0" */

// Reads "<folder>/exefs/main" and selects its release row; on failure writes
// the reason into err and returns false.
bool game_version_select(const char *game_folder, char *err, size_t size);
const game_version_row *game_version(void);
const game_version_row *game_version_of(const char *game_folder);
const game_version_row *game_version_of_main(const char *main_path);
// The row's label for "<exefs>/main", or null when it is not a supported release.
char *game_release_label(const char *exefs_folder, char *out, size_t size);
// 0: out holds the 40 hex digits (41 bytes); 1: cannot open; 2: not a program.
int game_main_build_id(const char *path, char *out);
// For other tools as well: C names.
extern "C" const game_version_row *game_version_by_build_id(const uint8_t *bytes20);
extern "C" const game_version_row *game_version_by_build_prefix(const char *text);
// The release table's rows in order; null past the last.
const game_version_row *game_version_row_at(int index);

// Reads the first 96 bytes of a module file. 0 on success, 1 when the file
// cannot be opened or is not a regular file, 2 when it is shorter or carries
// another magic.
int game_read_module_header(const char *path, uint8_t header[GAME_MODULE_HEADER]);

// Per-release RomFS facts. This release records none of them.
struct game_romfs_check;
uint64_t game_romfs_bytes(const game_version_row *row);
game_romfs_check *game_romfs_check_begin(const game_version_row *row);
bool game_romfs_check_file(game_romfs_check *ctx, const char *name, uint64_t size, uint64_t *total);
int game_romfs_check_end(game_romfs_check *ctx);
bool game_romfs_exefs_copy(const char *game_folder, const char *name, uint64_t size);
