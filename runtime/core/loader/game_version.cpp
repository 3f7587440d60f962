/*
 * Recognises a game release by the build ID in the header of its main module: the header is read
 * and checked, the 20 ID bytes become upper-case hex, and that text is looked up in a constant
 * table. Lookups return pointers into the table, so callers free nothing and null means no match.
 * Only game_version_select remembers its row, which game_version then returns; before the first
 * successful selection that is null. The last functions serve the RomFS check, including a byte
 * comparison of files that lie in both exefs and romfs.
 */
#include "game_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/rt_log.h"

RT_LOG_DEFINE(glog, "[game] ");

namespace {

const game_version_row versions[] = {
    {"v1_0_0", "1.0.0", "3C51E0A9B7724D16F08E2A95C4D7310BE6A2F958"},
};

const game_version_row *g_version = nullptr;

// Needs room for 2 * n + 1 characters in out. The byte 0x3C becomes "3C"; the digits must be upper
// case because the lookup compares them with strcmp against upper-case table rows.
void hex_upper(const uint8_t *b, size_t n, char *out) {
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[b[i] >> 4];
    out[2 * i + 1] = digits[b[i] & 15];
  }
  out[2 * n] = 0;
}

// Reads up to len bytes, retrying short reads; returns the count read.
size_t read_full(int fd, void *buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t r = read(fd, static_cast<char *>(buf) + got, len - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file and a read error both stop the loop, so callers see either one as a short count.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

int game_read_module_header(const char *path, uint8_t header[GAME_MODULE_HEADER]) {
  // Only a regular file is read; the open never waits on a FIFO.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  struct stat st;
  // The check runs on the open descriptor, so it is about the very file that is read next, even if
  // the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 1;
  }
  size_t got = read_full(fd, header, GAME_MODULE_HEADER);
  close(fd);
  if (got < GAME_MODULE_HEADER) return 2;
  uint32_t magic;
  // Copied out because header is a byte array with no promised alignment. The constant matches the
  // bytes N, S, O, 0 as a little-endian host loads them.
  memcpy(&magic, header, 4);
  return magic == GAME_NSO_MAGIC ? 0 : 2;
}

const game_version_row *game_version_by_build_id(const uint8_t *bytes20) {
  if (!bytes20) return nullptr;
  char hex[2 * GAME_BUILD_ID_BYTES + 1];
  hex_upper(bytes20, GAME_BUILD_ID_BYTES, hex);
  for (const game_version_row &row : versions)
    if (strcmp(row.build_id, hex) == 0) return &row;
  return nullptr;
}

const game_version_row *game_version_by_build_prefix(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  // Takes 16 to 40 digits, that is, from 8 bytes up to the whole ID. Shorter text is refused
  // rather than matched loosely, and lower-case digits match nothing.
  if (n < 16 || n > 40) return nullptr;
  for (const game_version_row &row : versions)
    if (strncmp(row.build_id, text, n) == 0) return &row;
  return nullptr;
}

const game_version_row *game_version_row_at(int index) {
  const int count = int(sizeof versions / sizeof versions[0]);
  return index >= 0 && index < count ? &versions[index] : nullptr;
}

bool game_version_select(const char *game_folder, char *err, size_t size) {
  char exefs[1024], path[1100];
  snprintf(exefs, sizeof exefs, "%s/exefs", game_folder);
  snprintf(path, sizeof path, "%s/main", exefs);
  uint8_t h[GAME_MODULE_HEADER];
  int rc = game_read_module_header(path, h);
  if (rc == 1) {
    if (err && size) snprintf(err, size, "the game files' exefs/main is missing or unreadable");
    return false;
  }
  if (rc == 2) {
    if (err && size) snprintf(err, size, "the game files' exefs/main isn't a program (no NSO0 header)");
    return false;
  }
  const uint8_t *id = h + GAME_BUILD_ID_OFFSET;
  const game_version_row *row = game_version_by_build_id(id);
  if (!row) {
    if (err && size)
      snprintf(err, size,
               "these game files are an unsupported version of the game (main build ID "
               "%02X%02X%02X%02X%02X%02X%02X%02X): no supported version",
               id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7]);
    return false;
  }
  // Reached only once every check has passed, so a failed selection leaves an earlier row in
  // place.
  g_version = row;
  glog("version %s (main build ID %.16s, address table %s)\n", row->label, row->build_id, row->table_name);
  return true;
}

const game_version_row *game_version(void) { return g_version; }

const game_version_row *game_version_of_main(const char *main_path) {
  uint8_t h[GAME_MODULE_HEADER];
  if (game_read_module_header(main_path, h) != 0) return nullptr;
  return game_version_by_build_id(h + GAME_BUILD_ID_OFFSET);
}

const game_version_row *game_version_of(const char *game_folder) {
  char path[1100];
  snprintf(path, sizeof path, "%s/exefs/main", game_folder);
  return game_version_of_main(path);
}

// Takes the exefs folder itself, not the game folder above it. On a null return out is untouched;
// a label longer than size - 1 characters is cut.
char *game_release_label(const char *exefs_folder, char *out, size_t size) {
  char path[1100];
  snprintf(path, sizeof path, "%s/main", exefs_folder);
  const game_version_row *row = game_version_of_main(path);
  if (!row || !out || size == 0) return nullptr;
  snprintf(out, size, "%s", row->label);
  return out;
}

int game_main_build_id(const char *path, char *out) {
  // Cleared first, so out is an empty string whenever the result is not 0.
  out[0] = 0;
  uint8_t h[GAME_MODULE_HEADER];
  int rc = game_read_module_header(path, h);
  if (rc != 0) return rc;
  hex_upper(h + GAME_BUILD_ID_OFFSET, GAME_BUILD_ID_BYTES, out);
  return 0;
}

uint64_t game_romfs_bytes(const game_version_row *) { return 0; }

game_romfs_check *game_romfs_check_begin(const game_version_row *) { return nullptr; }

// With no facts recorded, game_romfs_check_begin returns null, and a null ctx accepts the file and
// adds its size to the running total.
bool game_romfs_check_file(game_romfs_check *ctx, const char *, uint64_t size, uint64_t *total) {
  if (ctx) return false;
  if (total) *total += size;
  return true;
}

int game_romfs_check_end(game_romfs_check *) { return 0; }

// True when name exists in both folders with identical bytes and exactly the given size. The fixed
// list is tested before name goes into a path, so no other name, such as one with slashes, opens a
// file.
bool game_romfs_exefs_copy(const char *game_folder, const char *name, uint64_t size) {
  static const char *const names[] = {"main", "main.npdm", "rtld", "sdk", "subsdk0", "subsdk1"};
  bool known = false;
  for (const char *n : names) known = known || strcmp(n, name) == 0;
  if (!known) return false;
  char a[1100], b[1100];
  snprintf(a, sizeof a, "%s/exefs/%s", game_folder, name);
  snprintf(b, sizeof b, "%s/romfs/%s", game_folder, name);
  int fa = open(a, O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  int fb = open(b, O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    close(fa);
    return false;
  }
  // Static storage keeps 128 KiB off the stack, and thread_local gives each calling thread its own
  // pair of buffers.
  static thread_local char ba[65536], bb[65536];
  uint64_t total = 0;
  bool same = true;
  for (;;) {
    size_t na = read_full(fa, ba, sizeof ba);
    size_t nb = read_full(fb, bb, sizeof bb);
    if (na != nb || memcmp(ba, bb, na) != 0) {
      same = false;
      break;
    }
    total += na;
    // A block that is not full marks the end of both files. A file of exactly 65536 bytes takes a
    // second round in which both reads return 0 and compare equal.
    if (na < sizeof ba) break;
  }
  close(fa);
  close(fb);
  return same && total == size;
}
