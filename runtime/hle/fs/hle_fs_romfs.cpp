// RomFS source, index and storage reads of the file-system service.

#include "hle/fs/hle_fs_romfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>

#include "core/loader/game_version.h"
#include "hle/fs/hle_fs_save.h"
#include "platform/plat_files.h"
#include "core/fatal/rt_diag.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(fslog, "[fs] ");

rom_file *rom_files = nullptr;
int rom_nfiles = 0;
uint64_t rom_data_off = 0;
int g_base_fd = -1;
romfs_image_layout g_base;
bool g_base_open = false;
bool (*g_fs_romfs_layout_hook)(const char *folder, romfs_image_layout *layout, char *error, size_t error_size) = nullptr;
void (*g_fs_romfs_layout_free_hook)(romfs_image_layout *layout) = nullptr;

namespace {

enum { BASE_FD_SLOTS = 32, OV_FD_SLOTS = 64, ROM_NAME_MAX = 255, ROM_DEPTH_MAX = 16 };
// Tables above this are not a game's: refused before they are allocated.
constexpr uint64_t kTableLimit = 256ull << 20;

struct base_fd_slot {
  int32_t file;
  int32_t fd;
  uint64_t last_use;
};

std::mutex g_base_lock;
base_fd_slot g_base_fds[BASE_FD_SLOTS];
uint64_t g_base_tick = 0;
bool g_base_layout = false;

// Opening a host file walks its whole path, one lookup per component, and
// for a small file that walk is most of the read. Files are opened relative
// to the RomFS folder instead, and relative to their own folder once two
// files of one folder are opened in a row (a game reads a folder's files
// one after another), so that the walk is a single name. Under g_base_lock.
enum { DIR_FD_SLOTS = 8 };
struct dir_fd_slot {
  const char *path;  // a span's host path; its first `len` bytes name the folder
  uint32_t len;
  int fd;
  uint64_t last_use;
};
int g_root_fd = -1;
char *g_root_path = nullptr;  // the RomFS folder: host paths under it start with it and a "/"
size_t g_root_len = 0;
dir_fd_slot g_dir_fds[DIR_FD_SLOTS];
const char *g_last_dir = nullptr;  // the folder of the last file opened
uint32_t g_last_dir_len = 0;
// The span of the last layout read: the next read starts there or just after.
int32_t g_span_hint = 0;

// Whether every span's host path lies below the RomFS folder, checked once
// when the layout opens rather than on every open (the path is a cold line,
// and the kernel reads it again); false: each open checks its own path.
bool g_spans_below_root = false;

// Finding the entry that holds an offset, for reads that do not follow the
// last one (a game that jumps between folders): a binary search over the
// index or the spans touches a cold line at each of its lower steps. Here the
// keys sit packed, every 8th in a top table small enough to stay cached, so a
// search costs one line of keys after it. Empty when it could not be
// allocated: the callers then search their entries themselves.
struct key_search {
  uint64_t *keys = nullptr;  // ascending
  uint64_t *top = nullptr;   // keys[8 * k]
  int32_t n = 0, ntop = 0;

  bool build(int32_t count, uint64_t (*key)(int32_t)) {
    clear();
    if (count <= 0) return false;
    const int32_t tops = (count + 7) / 8;
    keys = static_cast<uint64_t *>(malloc(size_t(count) * sizeof(uint64_t)));
    top = static_cast<uint64_t *>(malloc(size_t(tops) * sizeof(uint64_t)));
    if (!keys || !top) {
      clear();
      return false;
    }
    for (int32_t i = 0; i < count; i++) keys[i] = key(i);
    for (int32_t k = 0; k < tops; k++) top[k] = keys[8 * k];
    n = count;
    ntop = tops;
    return true;
  }
  void clear() {
    free(keys);
    free(top);
    *this = {};
  }
  // How many keys are at most x. Without branches on the keys: a search
  // that branches on them mispredicts half its steps.
  int32_t count_le(uint64_t x) const {
    if (ntop == 0) return 0;
    const uint64_t *base = top;
    for (int32_t len = ntop; len > 1;) {
      const int32_t half = len / 2;
      base = base[half] <= x ? base + half : base;
      len -= half;
    }
    const int32_t tops = int32_t(base - top) + (*base <= x);  // top entries at most x
    if (tops == 0) return 0;
    // keys[b] <= x, and keys[b + 8] (when there is one) is not.
    const int32_t b = 8 * (tops - 1), m = n - b < 8 ? n - b : 8;
    int32_t c = 1;
    for (int32_t j = 1; j < m; j++) c += keys[b + j] <= x;
    return b + c;
  }
};
key_search g_span_ends;     // the spans' ends in the image
key_search g_index_starts;  // the index entries' offsets
uint64_t g_storage_size = 0;

std::mutex g_ov_lock;
int g_ov_fds[OV_FD_SLOTS];
bool g_ov_ready = false;

int rom_capacity = 0;

// Look-ups by path over the index, built once it is sorted: whole paths
// through an open-addressed hash table of entry numbers (linear probing,
// filled in index order, so of two entries with one path the earlier one is
// met first, as a scan of the index meets it), prefixes through the entry
// numbers sorted by path. A game's RomFS holds tens of thousands of files
// and a scan costs a string compare each. Both null when they could not be
// allocated: the look-ups then scan the index.
struct path_slot {
  uint32_t tag;      // the hash's upper half: most probes that miss touch no path
  int32_t entry;     // -1: free
  const char *path;  // the entry's path, one load nearer than through the index
};
path_slot *g_path_slots = nullptr;
uint64_t g_path_mask = 0;
int32_t *g_by_path = nullptr;

// A hash of the whole path, eight bytes a round.
uint64_t path_hash(const char *s, size_t n) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (; n >= 8; s += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, s, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (n) {
    uint64_t w = 0;
    memcpy(&w, s, n);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
  }
  h ^= h >> 29;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 32);
}

void path_index_free() {
  free(g_path_slots);
  free(g_by_path);
  g_path_slots = nullptr;
  g_by_path = nullptr;
  g_path_mask = 0;
}

void path_index_build() {
  path_index_free();
  if (rom_nfiles <= 0) return;
  // At most half full: a miss then probes two slots on average.
  uint64_t slots = 16;
  while (slots < 2 * uint64_t(rom_nfiles)) slots *= 2;
  g_path_slots = static_cast<path_slot *>(malloc(slots * sizeof(path_slot)));
  g_by_path = static_cast<int32_t *>(malloc(size_t(rom_nfiles) * sizeof(int32_t)));
  if (!g_path_slots || !g_by_path) {
    RT_LOG_ONCE(fslog, "romfs: not enough memory for the path index, look-ups scan the index\n");
    path_index_free();
    return;
  }
  g_path_mask = slots - 1;
  for (uint64_t i = 0; i < slots; i++) g_path_slots[i] = {0, -1, nullptr};
  for (int32_t e = 0; e < rom_nfiles; e++) {
    const char *p = rom_files[e].path;
    const uint64_t h = path_hash(p, strlen(p));
    uint64_t i = h & g_path_mask;
    while (g_path_slots[i].entry >= 0) i = (i + 1) & g_path_mask;
    g_path_slots[i] = {uint32_t(h >> 32), e, p};
    g_by_path[e] = e;
  }
  std::sort(g_by_path, g_by_path + rom_nfiles, [](int32_t a, int32_t b) {
    const int c = strcmp(rom_files[a].path, rom_files[b].path);
    return c != 0 ? c < 0 : a < b;
  });
}

uint64_t g_reads = 0, g_read_bytes = 0;
int g_last_file = -1;       // index entry of the last read, -1 for none
bool g_log_files = false;   // CORVHOST_LOG_FILES, read when the RomFS opens

void slots_clear() {
  for (base_fd_slot &s : g_base_fds) {
    if (s.fd >= 0 && s.last_use) close(s.fd);
    s = {-1, -1, 0};
  }
  for (dir_fd_slot &d : g_dir_fds) {
    if (d.last_use && d.fd >= 0) close(d.fd);
    d = {nullptr, 0, -1, 0};
  }
  if (g_root_fd >= 0) close(g_root_fd);
  g_root_fd = -1;
  free(g_root_path);
  g_root_path = nullptr;
  g_root_len = 0;
  g_last_dir = nullptr;
  g_last_dir_len = 0;
  g_span_hint = 0;
  g_spans_below_root = false;
  g_span_ends.clear();
}

// The search over the spans' ends, and whether every span lies below the
// RomFS folder, once the folder's descriptor is open. Under g_base_lock.
void spans_prepare() {
  g_span_ends.build(g_base.span_count, [](int32_t i) { return g_base.file_spans[i].image_offset + g_base.file_spans[i].size; });
  g_spans_below_root = g_root_fd >= 0;
  for (int32_t i = 0; i < g_base.span_count && g_spans_below_root; i++) {
    const char *path = g_base.file_spans[i].host_path;
    g_spans_below_root = strncmp(path, g_root_path, g_root_len) == 0 && path[g_root_len] == '/' && path[g_root_len + 1];
  }
}

// The descriptor to open a file of the folder path[0..len) against: a cached
// one, or a new one on the second file of a folder in a row; -1 for none.
int dir_fd(const char *path, uint32_t len) {
  dir_fd_slot *lru = &g_dir_fds[0];
  for (dir_fd_slot &d : g_dir_fds) {
    if (d.last_use && d.len == len && memcmp(d.path, path, len) == 0) {
      d.last_use = ++g_base_tick;
      return d.fd;
    }
    if (d.last_use < lru->last_use) lru = &d;
  }
  const bool again = g_last_dir_len == len && memcmp(g_last_dir, path, len) == 0;
  g_last_dir = path;
  g_last_dir_len = len;
  if (!again) return -1;
  char rel[4096];
  const size_t skip = g_root_len + 1;
  if (len <= skip || len - skip >= sizeof rel) return -1;
  memcpy(rel, path + skip, len - skip);
  rel[len - skip] = 0;
  const int fd = openat(g_root_fd, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (lru->last_use && lru->fd >= 0) close(lru->fd);
  *lru = {path, len, fd, ++g_base_tick};
  return fd;
}

// Opens a layout file read-only, by the shortest walk there is.
int open_host_file(const char *path) {
  if (g_root_fd < 0 || strncmp(path, g_root_path, g_root_len) != 0 || path[g_root_len] != '/' ||
      !path[g_root_len + 1])
    return open(path, O_RDONLY | O_CLOEXEC);
  const char *slash = strrchr(path, '/');
  if (slash > path + g_root_len) {
    const int dir = dir_fd(path, uint32_t(slash - path));
    if (dir >= 0) return openat(dir, slash + 1, O_RDONLY | O_CLOEXEC);
  }
  return openat(g_root_fd, path + g_root_len + 1, O_RDONLY | O_CLOEXEC);
}

void ov_clear() {
  std::lock_guard<std::mutex> lock(g_ov_lock);
  for (int i = 0; i < OV_FD_SLOTS; i++) {
    if (g_ov_ready && g_ov_fds[i] >= 0) close(g_ov_fds[i]);
    g_ov_fds[i] = -1;
  }
  g_ov_ready = true;
}

// Opens the host file of span i as open_host_file does, without checking
// its path against the RomFS folder again.
int open_span_file(int32_t i) {
  const char *path = g_base.file_spans[i].host_path;
  if (!g_spans_below_root) return open_host_file(path);
  const char *slash = strrchr(path, '/');
  if (slash > path + g_root_len) {
    const int dir = dir_fd(path, uint32_t(slash - path));
    if (dir >= 0) return openat(dir, slash + 1, O_RDONLY | O_CLOEXEC);
  }
  return openat(g_root_fd, path + g_root_len + 1, O_RDONLY | O_CLOEXEC);
}

// The cached descriptor of layout file i; under g_base_lock.
int file_fd(int32_t i) {
  base_fd_slot *lru = &g_base_fds[0];
  for (base_fd_slot &s : g_base_fds) {
    if (s.last_use && s.file == i) {
      s.last_use = ++g_base_tick;
      return s.fd;
    }
    if (s.last_use < lru->last_use) lru = &s;
  }
  if (lru->last_use && lru->fd >= 0) close(lru->fd);
  *lru = {-1, -1, 0};
  int fd = open_span_file(i);
  if (fd < 0) return -1;
  *lru = {i, fd, ++g_base_tick};
  return fd;
}

void copy_overlap(uint8_t *out, uint64_t off, uint64_t size, const uint8_t *src, uint64_t src_off,
                  uint64_t src_size) {
  uint64_t lo = off > src_off ? off : src_off;
  uint64_t hi_a = off + size, hi_b = src_off + src_size;
  uint64_t hi = hi_a < hi_b ? hi_a : hi_b;
  if (lo < hi) memcpy(out + (lo - off), src + (lo - src_off), hi - lo);
}

// The first span that ends after `off`; spans ascend and do not overlap, so
// their ends ascend too. The span of the last read and the one after it are
// tried before the search. Under g_base_lock.
int32_t first_span_after(uint64_t off) {
  const romfs_file_span *sp = g_base.file_spans;
  const int32_t n = g_base.span_count;
  auto ends_after = [&](int32_t i) { return sp[i].image_offset + sp[i].size > off; };
  for (int32_t i = g_span_hint; i >= 0 && i < n && i <= g_span_hint + 1; i++)
    if (ends_after(i) && (i == 0 || !ends_after(i - 1))) return i;
  if (g_span_ends.n == n) return g_span_ends.count_le(off);
  int32_t lo = 0, hi = n;
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    if (!ends_after(mid)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Zeroes only what no file covers (the head and tables are copied over their
// zeros at the end): small reads must not pay for clearing the whole buffer.
int64_t layout_pread(uint8_t *out, size_t size, uint64_t off) {
  const uint64_t end = off + size;
  uint64_t filled = off;  // everything before this is written
  std::lock_guard<std::mutex> lock(g_base_lock);
  const int32_t lo = first_span_after(off);
  for (int32_t i = lo; i < g_base.span_count && g_base.file_spans[i].image_offset < end; i++) {
    const romfs_file_span &s = g_base.file_spans[i];
    uint64_t a = off > s.image_offset ? off : s.image_offset;
    uint64_t b = end < s.image_offset + s.size ? end : s.image_offset + s.size;
    if (a >= b) continue;
    if (a > filled) memset(out + (filled - off), 0, size_t(a - filled));
    int fd = file_fd(i);
    int64_t got = fd >= 0 ? plat_pread(fd, out + (a - off), size_t(b - a), int64_t(a - s.image_offset)) : -1;
    if (got != int64_t(b - a)) {
      fslog("can't read %s\n", s.host_path);
      return -1;
    }
    filled = b;
    g_span_hint = i;
  }
  if (end > filled) memset(out + (filled - off), 0, size_t(end - filled));
  copy_overlap(out, off, size, g_base.image_head, 0, sizeof g_base.image_head);
  if (g_base.tables_block)
    copy_overlap(out, off, size, g_base.tables_block, g_base.tables_offset, g_base.tables_size);
  return int64_t(size);
}

bool read_exact(void *out, size_t size, uint64_t off) {
  return base_pread(out, size, off) == int64_t(size);
}

uint32_t le32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t le64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

struct rom_table {
  uint8_t *bytes = nullptr;
  uint64_t size = 0;
};

// A table of the image, bounds-checked against the storage.
bool read_table(uint64_t off, uint64_t size, rom_table *t, const char *what) {
  if (size > kTableLimit || off > g_storage_size || size > g_storage_size - off) {
    fslog("romfs: the %s table (%llx bytes at %llx) lies outside the image\n", what,
          (unsigned long long)size, (unsigned long long)off);
    return false;
  }
  t->bytes = static_cast<uint8_t *>(malloc(size ? size : 1));
  t->size = size;
  if (!t->bytes || !read_exact(t->bytes, size, off)) {
    fslog("romfs: can't read the %s table\n", what);
    return false;
  }
  return true;
}

// The name of an entry with `fixed` bytes of fields before the name, or false
// when the entry does not fit its table.
bool entry_name(const rom_table &t, uint64_t at, uint64_t fixed, const uint8_t **name, uint32_t *len) {
  if (at > t.size || t.size - at < fixed) return false;
  uint32_t n = le32(t.bytes + at + fixed - 4);
  if (n > t.size - at - fixed) return false;
  *name = t.bytes + at + fixed;
  *len = n;
  return true;
}

// "<dir>/.../<name>" by following parent directories up to 16 levels; false
// when a directory entry lies outside its table.
bool build_path(const rom_table &dirs, uint32_t parent, const uint8_t *name, uint32_t len, char **out) {
  const uint8_t *parts[ROM_DEPTH_MAX + 1];
  uint32_t lens[ROM_DEPTH_MAX + 1];
  int n = 0;
  parts[n] = name;
  lens[n++] = len < ROM_NAME_MAX ? len : ROM_NAME_MAX;
  uint32_t d = parent;
  for (int level = 0; level < ROM_DEPTH_MAX; level++) {
    const uint8_t *dn;
    uint32_t dl;
    if (!entry_name(dirs, d, 24, &dn, &dl)) return false;
    uint32_t up = le32(dirs.bytes + d);
    if (dl > 0) {
      parts[n] = dn;
      lens[n++] = dl < ROM_NAME_MAX ? dl : ROM_NAME_MAX;
    }
    if (up == d || d == 0) break;
    d = up;
  }
  size_t total = 1;
  for (int i = 0; i < n; i++) total += lens[i] + 1;
  char *p = static_cast<char *>(malloc(total));
  if (!p) return false;
  size_t w = 0;
  for (int i = n - 1; i >= 0; i--) {
    memcpy(p + w, parts[i], lens[i]);
    w += lens[i];
    if (i) p[w++] = '/';
  }
  p[w] = 0;
  *out = p;
  return true;
}

// False when the index cannot grow; the entry is not taken.
bool index_add(const rom_file &e) {
  if (rom_nfiles == rom_capacity) {
    int cap = rom_capacity ? rom_capacity * 2 : 4096;
    auto *grown = static_cast<rom_file *>(realloc(rom_files, size_t(cap) * sizeof(rom_file)));
    if (!grown) return false;
    rom_files = grown;
    rom_capacity = cap;
  }
  rom_files[rom_nfiles++] = e;
  return true;
}

int by_offset(const void *a, const void *b) {
  const rom_file *x = static_cast<const rom_file *>(a), *y = static_cast<const rom_file *>(b);
  if (x->offset != y->offset) return x->offset < y->offset ? -1 : 1;
  return x->file_entry < y->file_entry ? -1 : x->file_entry > y->file_entry;
}

void build_index() {
  uint8_t h[80];
  rom_table dirs, files;
  if (!read_exact(h, sizeof h, 0)) {
    fslog("romfs: can't read the header\n");
    return;
  }
  rom_data_off = le64(h + 72);
  if (read_table(le64(h + 24), le64(h + 32), &dirs, "directory") &&
      read_table(le64(h + 56), le64(h + 64), &files, "file")) {
    uint64_t at = 0;
    while (at < files.size) {
      const uint8_t *name;
      uint32_t len;
      if (!entry_name(files, at, 32, &name, &len)) {
        RT_LOG_CAPPED(20, fslog, "romfs: file entry at %llx runs past the file table, the rest is skipped\n",
                      (unsigned long long)at);
        break;
      }
      const uint8_t *e = files.bytes + at;
      uint64_t off = le64(e + 8), size = le64(e + 16);
      uint64_t abs = rom_data_off + off;
      char *path = nullptr;
      if (abs < off || abs > g_storage_size || size > g_storage_size - abs) {
        RT_LOG_CAPPED(20, fslog, "romfs: file entry at %llx: data outside the image, skipped\n",
                      (unsigned long long)at);
      } else if (!build_path(dirs, le32(e), name, len, &path)) {
        RT_LOG_CAPPED(20, fslog, "romfs: file entry at %llx: bad parent directory, skipped\n",
                      (unsigned long long)at);
      } else if (!index_add({abs, size, path, uint32_t(at), 0})) {
        free(path);
        RT_LOG_ONCE(fslog, "romfs: not enough memory for the file index, the rest is skipped\n");
        break;
      }
      at += 32 + ((uint64_t(len) + 3) & ~3ull);
    }
  }
  free(dirs.bytes);
  free(files.bytes);
}

// Checks the indexed files against the game release.
void check_files(const char *folder) {
  size_t n = strlen(folder);
  char game[2048] = "";
  bool in_game = n >= 6 && strcmp(folder + n - 6, "/romfs") == 0 && n - 6 < sizeof game;
  if (in_game) snprintf(game, sizeof game, "%.*s", int(n - 6), folder);
  const game_version_row *row = game_version();
  game_romfs_check *check = game_romfs_check_begin(row);
  int copies = 0, strangers = 0;
  uint64_t total = 0;
  for (int i = 0; i < rom_nfiles; i++) {
    const rom_file &f = rom_files[i];
    if (in_game && !strchr(f.path, '/') && game_romfs_exefs_copy(game, f.path, f.size)) {
      copies++;
      continue;
    }
    if (!game_romfs_check_file(check, f.path, f.size, &total)) {
      if (strangers++ < 20)
        fslog("romfs: not one of the game's files: %s (%llu bytes)\n", f.path, (unsigned long long)f.size);
    }
  }
  if (strangers > 20) fslog("romfs: %d more files that aren't the game's\n", strangers - 20);
  if (copies) fslog("romfs: %d %s of the game code at the root, ignored\n", copies, copies == 1 ? "copy" : "copies");
  int missing = game_romfs_check_end(check);
  if (missing) fslog("romfs: %d of the game's files missing or changed\n", missing);
  uint64_t known = game_romfs_bytes(row);
  if (known && known != total)
    fslog("romfs: %llu bytes in %d files, this version's are %llu: damaged or changed game files\n",
          (unsigned long long)total, rom_nfiles - copies, (unsigned long long)known);
  rt_romfs_files = rom_nfiles - copies;
  rt_romfs_missing = missing;
  rt_romfs_bytes = total;
}

} // namespace

int64_t base_pread(void *buffer, size_t size, uint64_t offset) {
  if (size == 0) return 0;
  if (g_base_fd >= 0) return plat_pread(g_base_fd, buffer, size, int64_t(offset));
  if (!g_base_layout) return -1;
  return layout_pread(static_cast<uint8_t *>(buffer), size, offset);
}

bool fs_romfs_open(const char *folder, char *error, size_t error_size) {
  // Guest threads may open the storage at once; the index is built by one.
  static std::mutex open_lock;
  std::lock_guard<std::mutex> once(open_lock);
  if (g_base_open) return true;
  char why[512] = "";
  romfs_image_layout layout;
  memset(&layout, 0, sizeof layout);
  if (g_fs_romfs_layout_hook && g_fs_romfs_layout_hook(folder, &layout, why, sizeof why)) {
    g_base = layout;
    g_base_layout = true;
    g_storage_size = layout.image_size;
    {
      std::lock_guard<std::mutex> lock(g_base_lock);
      slots_clear();
      // Without it every file is opened by its whole path.
      g_root_path = strdup(folder);
      g_root_fd = g_root_path ? open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
      g_root_len = g_root_path ? strlen(folder) : 0;
      spans_prepare();
    }
    fslog("romfs: %d files served from %s\n", layout.span_count, folder);
  } else {
    char image[2048];
    // A name cut to fit would open some other file.
    int len = snprintf(image, sizeof image, "%s.bin", folder);
    int fd = len >= 0 && size_t(len) < sizeof image ? open(image, O_RDONLY | O_CLOEXEC) : -1;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      if (error && error_size) snprintf(error, error_size, "%s", why);
      return false;
    }
    g_base_fd = fd;
    g_storage_size = uint64_t(st.st_size);
  }
  g_base_open = true;
  const char *log_files = getenv("CORVHOST_LOG_FILES");
  g_log_files = log_files && *log_files;
  g_last_file = -1;
  build_index();
  check_files(folder);
  if (rom_nfiles > 1) qsort(rom_files, size_t(rom_nfiles), sizeof(rom_file), by_offset);
  path_index_build();
  g_index_starts.build(rom_nfiles, [](int32_t i) { return rom_files[i].offset; });
  fslog("romfs index: %d files\n", rom_nfiles);
  return true;
}

uint64_t fs_romfs_size(void) { return g_base_open ? g_storage_size : 0; }

namespace {

// The index entry whose data contains the absolute offset, or -1.
int romfs_index_at(uint64_t offset) {
  int lo = 0, hi = rom_nfiles;
  // Last entry that starts at or before the offset.
  if (g_index_starts.n == rom_nfiles) lo = hi = g_index_starts.count_le(offset);
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (rom_files[mid].offset <= offset) lo = mid + 1;
    else hi = mid;
  }
  // Empty files may share the offset of the file that holds it.
  for (int i = lo - 1; i >= 0; i--) {
    const rom_file &f = rom_files[i];
    if (offset - f.offset < f.size) return i;
    if (f.size) break;
  }
  return -1;
}

// romfs_index_at, first trying the entry `hint` and the one after it: a
// game reads on through a file and into the next, and this saves the
// search on nearly every read. An entry is the answer when it holds the
// offset and the entry after it starts later (else that one would be).
int romfs_index_near(uint64_t offset, int hint) {
  for (int i = hint; i >= 0 && i < rom_nfiles && i <= hint + 1; i++) {
    const rom_file &f = rom_files[i];
    if (offset - f.offset < f.size && (i + 1 == rom_nfiles || rom_files[i + 1].offset > offset)) return i;
  }
  return romfs_index_at(offset);
}

} // namespace

uint32_t fs_romfs_storage_read(uint64_t offset, uint64_t size, void *out, size_t out_size) {
  if (!out) return FS_INVALID_READ;
  size_t n = size < out_size ? size_t(size) : out_size;
  int64_t got;
  if (g_base_fd >= 0 && n > 0) {
    // From an image a read is one pread straight into the caller's buffer;
    // the retrying loop only takes over after a short or interrupted one.
    const ssize_t r = pread(g_base_fd, out, n, off_t(offset));
    got = r;
    if (r != ssize_t(n)) {
      const size_t have = r > 0 ? size_t(r) : 0;
      errno = 0;
      const int64_t rest = plat_pread(g_base_fd, static_cast<uint8_t *>(out) + have, n - have, int64_t(offset + have));
      got = rest >= 0 ? int64_t(have) + rest : have > 0 ? int64_t(have) : -1;
    }
  } else {
    errno = 0;
    got = base_pread(out, n, offset);
  }
  if (got < 0) {
    int e = errno;
    fslog("storage read failed at %llx: %s\n", (unsigned long long)offset, strerror(e ? e : EIO));
  }
  // What could not be read reaches the game as zeros.
  if (got < int64_t(n)) memset(static_cast<uint8_t *>(out) + (got > 0 ? got : 0), 0, n - size_t(got > 0 ? got : 0));
  // A read of another file than the last one is announced once. Entries
  // are told apart by index: comparing their path texts costs two cache
  // misses per small read.
  const int file = romfs_index_near(offset, g_last_file);
  if (file >= 0 && file != g_last_file) {
    g_last_file = file;
    if (g_log_files) fslog("read %s\n", rom_files[file].path);
    romfs_file_read_hook(rom_files[file].path);
  }
  g_reads++;
  g_read_bytes += n;
  if ((g_reads & (g_reads - 1)) == 0)
    fslog("romfs reads: %llu (%llu KB)\n", (unsigned long long)g_reads, (unsigned long long)(g_read_bytes / 1024));
  return FS_OK;
}

bool romfs_has_prefix(const char *text) {
  size_t n = strlen(text);
  if (g_by_path) {
    // Paths that start with the text sort together, and the first path not
    // below the text is one of them when there are any.
    const int32_t *begin = g_by_path, *end = g_by_path + rom_nfiles;
    const int32_t *p = std::lower_bound(begin, end, text,
                                        [](int32_t e, const char *t) { return strcmp(rom_files[e].path, t) < 0; });
    return p != end && strncmp(rom_files[*p].path, text, n) == 0;
  }
  for (int i = 0; i < rom_nfiles; i++)
    if (strncmp(rom_files[i].path, text, n) == 0) return true;
  return false;
}

bool romfs_find_file(const char *path, uint64_t *offset, uint64_t *size) {
  int found = -1;
  if (g_path_slots) {
    const uint64_t h = path_hash(path, strlen(path));
    const uint32_t tag = uint32_t(h >> 32);
    for (uint64_t i = h & g_path_mask; g_path_slots[i].entry >= 0; i = (i + 1) & g_path_mask) {
      const path_slot &s = g_path_slots[i];
      if (s.tag == tag && strcmp(s.path, path) == 0) {
        found = s.entry;
        break;
      }
    }
  } else {
    for (int i = 0; i < rom_nfiles && found < 0; i++)
      if (strcmp(rom_files[i].path, path) == 0) found = i;
  }
  if (found < 0) return false;
  *offset = rom_files[found].offset;
  *size = rom_files[found].size;
  return true;
}

const char *romfs_file_at(uint64_t offset) {
  const int i = romfs_index_at(offset);
  return i >= 0 ? rom_files[i].path : nullptr;
}

int fs_overlay_open_fds(void) {
  std::lock_guard<std::mutex> lock(g_ov_lock);
  int n = 0;
  for (int i = 0; g_ov_ready && i < OV_FD_SLOTS; i++) n += g_ov_fds[i] >= 0;
  return n;
}

void fs_romfs_reset(void) {
  ov_clear();
  {
    std::lock_guard<std::mutex> lock(g_base_lock);
    slots_clear();
  }
  path_index_free();
  g_index_starts.clear();
  for (int i = 0; i < rom_nfiles; i++) free(rom_files[i].path);
  free(rom_files);
  rom_files = nullptr;
  rom_nfiles = rom_capacity = 0;
  rom_data_off = 0;
  if (g_base_layout) g_fs_romfs_layout_free_hook(&g_base);
  g_base_layout = false;
  if (g_base_fd >= 0) close(g_base_fd);
  g_base_fd = -1;
  g_storage_size = 0;
  g_base_open = false;
  g_last_file = -1;
  g_reads = g_read_bytes = 0;
}
