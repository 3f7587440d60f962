/*
 * Searches a folder tree for a game's code folder and its data, and checks the tables of a RomFS
 * image. The two search functions fill a search record and hand it to start, which empties the
 * results and runs find_game; romfs_find_explain runs find_near instead, to word what came
 * closest. Both walks skip dot names, don't enter linked subfolders and take subfolders in sorted
 * order, so the same tree gives the same answer. romfs_image_ok stands apart: it checks the
 * header, passes the folder and file tables to tables_fault, then checks that the file data ends
 * inside the image.
 */
#include "setup/romfs_find.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/rt_log.h"

RT_LOG_DEFINE(flog, "[setup] ");

namespace {

constexpr size_t PATH_BUFFER = 2200;
constexpr int MAX_DEPTH = 4;
constexpr uint64_t TABLE_LIMIT = 0x4000000; // 64 MiB

// The state one walk shares over all its folders. An empty text in exefs, romfs or image means
// that result is still wanted, so each must start with a zero byte, which start sees to.
struct search {
  char *exefs;
  size_t exefs_size;
  char *romfs;
  size_t romfs_size;
  char *image; // null for the search without images
  size_t image_size;
  unsigned char *package_flag;
};

// An entry of any kind, links included (never followed).
bool exists(const char *folder, const char *name) {
  char path[PATH_BUFFER];
  int n = snprintf(path, sizeof path, "%s/%s", folder, name);
  // snprintf returns the full length it needed, so a path that was cut is caught here and counts
  // as not there.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  struct stat st;
  return lstat(path, &st) == 0;
}

bool is_folder(const char *folder, const char *name) {
  char path[PATH_BUFFER];
  int n = snprintf(path, sizeof path, "%s/%s", folder, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return false;
  struct stat st;
  // lstat describes a link itself, so a link to a folder is not a folder here.
  return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A result that doesn't fit the caller's buffer is not taken: a cut path
// would name another place.
bool take(char *out, size_t size, const char *path) {
  size_t n = strlen(path);
  if (!out || n + 1 > size) return false;
  memcpy(out, path, n + 1);
  return true;
}

// Compares the last four characters without regard to case, so "Game.XCI" matches. At least one
// character must precede the ending: ".nsp" alone is no package name.
bool is_package_name(const char *name) {
  size_t n = strlen(name);
  if (n < 5) return false;
  static const char *const endings[] = {".xci", ".nsp", ".nca", ".nsz", ".xcz"};
  const char *tail = name + n - 4;
  for (const char *e : endings) {
    bool same = true;
    for (int i = 0; i < 4 && same; i++) {
      unsigned char c = static_cast<unsigned char>(tail[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      same = c == static_cast<unsigned char>(e[i]);
    }
    if (same) return true;
  }
  return false;
}

void find_game(const char *folder, int depth, search *s) {
  if (depth > MAX_DEPTH) return;
  // The search is over once the code folder and either form of the data are known. After that, the
  // calls still due from the loops further up return here at once.
  if (s->exefs[0] && (s->romfs[0] || (s->image && s->image[0]))) return;
  // This and the image test come before the romfs_is_game return, so one folder can supply both
  // code and data.
  if (!s->exefs[0] && exists(folder, "main") && exists(folder, "main.npdm")) take(s->exefs, s->exefs_size, folder);
  if (s->image && !s->image[0] && exists(folder, "romfs.bin")) {
    char path[PATH_BUFFER];
    int n = snprintf(path, sizeof path, "%s/romfs.bin", folder);
    if (n > 0 && static_cast<size_t>(n) < sizeof path) take(s->image, s->image_size, path);
  }
  if (romfs_is_game(folder)) {
    if (!s->romfs[0]) take(s->romfs, s->romfs_size, folder);
    // Nothing below a game data folder is searched, even when its path didn't fit the caller's
    // buffer.
    return;
  }
  DIR *dir = opendir(folder);
  if (!dir) return;
  char **kept = nullptr;
  size_t count = 0, capacity = 0;
  int dfd = dirfd(dir);
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // Tested before the folder check, so files and folders with such names both count. The flag is
    // only ever set, so the caller has to clear it beforehand.
    if (s->package_flag && is_package_name(e->d_name)) *s->package_flag = 1;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    size_t len = strlen(folder) + 1 + strlen(e->d_name);
    if (len >= PATH_BUFFER) continue; // too long to be searched
    if (count == capacity) {
      size_t cap = capacity ? capacity * 2 : 16;
      char **p = static_cast<char **>(realloc(kept, cap * sizeof(char *)));
      // When memory runs out only the collecting stops; the folders kept so far are still searched
      // and freed.
      if (!p) break;
      kept = p;
      capacity = cap;
    }
    char *path = static_cast<char *>(malloc(len + 1));
    if (!path) break;
    snprintf(path, len + 1, "%s/%s", folder, e->d_name);
    kept[count++] = path;
  }
  // Closed before the recursion, so the walk holds one open directory at a time, however deep it
  // is.
  closedir(dir);
  // readdir gives no fixed order; sorting decides which of several matching folders is found
  // first.
  if (count > 1) qsort(kept, count, sizeof(char *), by_string);
  for (size_t i = 0; i < count; i++) find_game(kept[i], depth + 1, s);
  for (size_t i = 0; i < count; i++) free(kept[i]);
  free(kept);
}

// What a search that found nothing came nearest to: the first folder with
// one of a code folder's two files, the first with one of the game data's two
// folders (or a link or a file in the place of one), each in search order.
struct near_miss {
  std::string exefs;  // the sentence for the code folder, empty when none
  std::string data;   // the sentence for the game data, empty when none
};

void entry_kind(const char *folder, const char *name, bool *present, bool *link, bool *dir) {
  char path[PATH_BUFFER];
  *present = *link = *dir = false;
  int n = snprintf(path, sizeof path, "%s/%s", folder, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return;
  struct stat st;
  if (lstat(path, &st) != 0) return;
  *present = true;
  *link = S_ISLNK(st.st_mode);
  *dir = S_ISDIR(st.st_mode);
}

void find_near(const char *folder, int depth, near_miss *m) {
  // Uses the depth limit of find_game, so it explains only folders that search could have reached.
  if (depth > MAX_DEPTH || (!m->exefs.empty() && !m->data.empty())) return;
  const std::string f = folder;
  if (m->exefs.empty()) {
    bool main_p, main_l, main_d, npdm_p, npdm_l, npdm_d;
    entry_kind(folder, "main", &main_p, &main_l, &main_d);
    entry_kind(folder, "main.npdm", &npdm_p, &npdm_l, &npdm_d);
    // Only one of the two files being present is a near miss: a folder with main alone gives
    // "main.npdm is missing", while a folder with both or neither says nothing.
    if (main_p != npdm_p) m->exefs = f + "/" + (main_p ? "main.npdm" : "main") + " is missing";
  }
  if (m->data.empty()) {
    bool msg_p, msg_l, msg_d, gfx_p, gfx_l, gfx_d;
    entry_kind(folder, "msg", &msg_p, &msg_l, &msg_d);
    entry_kind(folder, "gfx", &gfx_p, &gfx_l, &gfx_d);
    // At least one real folder or link is required, so two plain files named msg and gfx are no
    // near miss.
    if (msg_d || gfx_d || msg_l || gfx_l) {
      for (const auto &e : {std::make_tuple("msg", msg_p, msg_l, msg_d), std::make_tuple("gfx", gfx_p, gfx_l, gfx_d)}) {
        const std::string path = f + "/" + std::get<0>(e);
        // The first of the two that is no real folder supplies the sentence: with msg a folder and
        // gfx a file, the text is about gfx. The link test comes before the presence test because
        // a link is present too.
        if (std::get<3>(e)) continue;
        if (std::get<2>(e))
          m->data = path + " is a link, and the game files are taken from real folders only, never through a link";
        else if (std::get<1>(e))
          m->data = path + " is a file, not a folder";
        else
          m->data = path + " is missing";
        break;
      }
    }
  }
  DIR *dir = opendir(folder);
  if (!dir) return;
  std::vector<std::string> kept;
  const int dfd = dirfd(dir);
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = f + "/" + e->d_name;
    // A code or data folder that is itself a link is never searched.
    if (S_ISLNK(st.st_mode) && (strcmp(e->d_name, "exefs") == 0 || strcmp(e->d_name, "romfs") == 0)) {
      // A linked exefs explains the missing code, a linked romfs the missing data; a sentence
      // found earlier is kept.
      std::string &slot = strcmp(e->d_name, "exefs") == 0 ? m->exefs : m->data;
      if (slot.empty())
        slot = path + " is a link, and the game files are taken from real folders only, never through a link";
    }
    if (S_ISDIR(st.st_mode) && path.size() < PATH_BUFFER) kept.push_back(path);
  }
  closedir(dir);
  std::sort(kept.begin(), kept.end());
  for (const std::string &k : kept) find_near(k.c_str(), depth + 1, m);
}

void start(search *s, const char *folder) {
  // Without room for a result the search can't hold one: it then stays
  // empty in a scratch byte, so that kind is never found.
  char scratch[3] = {0, 0, 0};
  // Size 0 makes take refuse every path, since even an empty one needs a byte. The scratch bytes
  // live only as long as this call, so s must not be read through them afterwards.
  if (s->exefs && s->exefs_size) s->exefs[0] = 0;
  else s->exefs = &scratch[0], s->exefs_size = 0;
  if (s->romfs && s->romfs_size) s->romfs[0] = 0;
  else s->romfs = &scratch[1], s->romfs_size = 0;
  // A null image is left null, because find_game reads that as a search without images.
  if (s->image) {
    if (s->image_size) s->image[0] = 0;
    else s->image = &scratch[2];
  }
  // For a null or overlong folder nothing is searched, and the results are already empty.
  if (folder && strlen(folder) < PATH_BUFFER) find_game(folder, 0, s);
}

// Returns false in every case, so a caller can word its reason and fail in one statement; error
// may be null.
__attribute__((format(printf, 3, 4))) bool refuse(char *error, size_t size, const char *fmt, ...) {
  if (error && size) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(error, size, fmt, ap);
    va_end(ap);
  }
  return false;
}

// Builds the number from its lowest byte up, whatever the machine's byte order or the pointer's
// alignment: 50 followed by seven zero bytes gives 0x50.
uint64_t get64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// pread may deliver less than asked, so it is repeated until size bytes are there, the file ends
// or an error other than an interruption occurs. Only a full read returns true; got holds the
// bytes read either way.
bool read_at(int fd, void *out, size_t size, uint64_t offset, size_t *got) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, static_cast<char *>(out) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return done == size;
}

// The link value that ends a sibling list or says a folder has no child of that kind.
constexpr uint32_t EMPTY = 0xFFFFFFFF;

// The directory and file tables of an image, entry by entry: every entry
// reached from the root directory lies inside its table with its name, every
// link (parent, sibling, first child) names an entry, no folder or sibling
// list comes back on itself, each child names its folder as parent, and every
// name is one the game can be served under. Then every entry of the file
// table (the runtime indexes them all) has a folder that was reached as its
// parent. Null when the tables are sound, else the reason.
const char *tables_fault(const unsigned char *dirs, uint64_t dir_size, const unsigned char *files,
                         uint64_t file_size, uint64_t *at_out) {
  // Entry layouts: directory {parent, sibling, child dir, child file, hash
  // sibling, name length, name}, file {parent, sibling, u64 offset, u64 size,
  // hash sibling, name length, name}; names padded to 4 bytes.
  auto entry_ok = [](const unsigned char *table, uint64_t size, uint64_t at, uint64_t head) {
    if (at > size || size - at < head) return false;
    // The name length is the last field before the name in both layouts, at 20 of 24 bytes for a
    // folder and at 28 of 32 for a file, hence head - 4. The line before makes sure those bytes
    // can be read.
    return get32(table + at + head - 4) <= size - at - head;
  };
  auto name_ok = [](const unsigned char *name, uint32_t n) {
    if (n == 0 || n > 768 || (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) return false;
    for (uint32_t i = 0; i < n; i++)
      if (name[i] == 0 || name[i] == '/') return false;
    return true;
  };
  // One mark for every 4 bytes of table, as entries start at multiples of 4: the entry at offset
  // 40 has mark 10. The extra mark covers a size that is no multiple of 4.
  std::vector<char> dir_seen(static_cast<size_t>(dir_size / 4 + 1), 0), file_seen(static_cast<size_t>(file_size / 4 + 1), 0);
  // The root sits at offset 0, with an empty name and no sibling.
  if (!entry_ok(dirs, dir_size, 0, 24) || get32(dirs + 20) != 0 || get32(dirs + 4) != EMPTY)
    return "its root folder entry is damaged";
  // A list of folders still to visit takes the place of recursion, so a deeply nested image can't
  // use up the call stack. Folders are marked as they are added, so none is added twice and the
  // loop ends.
  std::vector<uint32_t> todo = {0};
  dir_seen[0] = 1;
  while (!todo.empty()) {
    const uint32_t d = todo.back();
    todo.pop_back();
    *at_out = d;
    // The folders in it.
    for (uint32_t c = get32(dirs + d + 8); c != EMPTY; c = get32(dirs + c + 4)) {
      *at_out = c;
      // Must stay the first test: the mark, the parent and the sibling link that the loop reads
      // next are all looked up at c.
      if (c % 4 || !entry_ok(dirs, dir_size, c, 24)) return "a folder entry lies outside its table";
      if (dir_seen[c / 4]) return "a folder appears twice in the tree (a loop)";
      if (get32(dirs + c) != d) return "a folder entry names another parent than the folder it is in";
      if (!name_ok(dirs + c + 24, get32(dirs + c + 20))) return "a folder entry has a name the game can't be given";
      dir_seen[c / 4] = 1;
      todo.push_back(c);
    }
    // The files in it.
    for (uint32_t f = get32(dirs + d + 12); f != EMPTY; f = get32(files + f + 4)) {
      *at_out = f;
      // As with folders, alignment and bounds come before any other use of f. The name is left to
      // the loop below, which checks it for every entry of the table.
      if (f % 4 || !entry_ok(files, file_size, f, 32)) return "a file entry lies outside its table";
      if (file_seen[f / 4]) return "a file appears twice in a folder's list (a loop)";
      if (get32(files + f) != d) return "a file entry names another parent than the folder it is in";
      file_seen[f / 4] = 1;
    }
  }
  // Goes through the table by position instead of by links, so entries no folder lists are checked
  // too. It needs the marks in dir_seen and therefore has to follow the walk of the tree.
  for (uint64_t f = 0; file_size - f >= 32;) {
    *at_out = f;
    if (!entry_ok(files, file_size, f, 32)) return "a file entry's name runs past its table";
    const uint32_t parent = get32(files + f), n = get32(files + f + 28);
    // Alignment and range are tested first because parent then serves as an index into the marks.
    if (parent % 4 || parent >= dir_size || !dir_seen[parent / 4]) return "a file entry's parent is no folder of the tree";
    if (!name_ok(files + f + 32, n)) return "a file entry has a name the game can't be given";
    // The name is padded to a multiple of 4: a name of 5 bytes takes 8, which puts the next entry
    // 40 bytes on.
    f += 32 + ((static_cast<uint64_t>(n) + 3) & ~uint64_t{3});
  }
  return nullptr;
}

} // namespace

int by_string(const void *a, const void *b) {
  // qsort passes pointers to the array's elements, which are themselves char pointers, hence the
  // double step. The order is by byte, so "B" comes before "a".
  return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

bool romfs_is_game(const char *folder) {
  return folder && is_folder(folder, "msg") && is_folder(folder, "gfx");
}

void romfs_find_game(const char *folder, char *exefs_out, size_t exefs_size, char *romfs_out, size_t romfs_size,
                     unsigned char *package_flag) {
  // The null image switches the image search off, so a romfs.bin is ignored here.
  search s{exefs_out, exefs_size, romfs_out, romfs_size, nullptr, 0, package_flag};
  start(&s, folder);
}

void romfs_find_game_image(const char *folder, char *exefs_out, size_t exefs_size, char *romfs_out,
                           size_t romfs_size, char *image_out, size_t image_size, unsigned char *package_flag) {
  // A null image_out becomes a buffer of size 0, in which no image can be recorded; the other
  // results are found as usual.
  char no_image[1] = {0};
  search s{exefs_out, exefs_size, romfs_out, romfs_size, image_out ? image_out : no_image,
           image_out ? image_size : 0, package_flag};
  start(&s, folder);
}

void romfs_find_explain(const char *folder, bool exefs_missing, bool data_missing, char *out, size_t size) {
  if (!out || !size) return;
  out[0] = 0;
  const char *f = folder ? folder : "";
  struct stat st;
  // stat follows links, so the folder the player names may itself be a link, unlike those found
  // below it.
  if (!*f || stat(f, &st) != 0) {
    snprintf(out, size, "there is no folder at %s", f);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    snprintf(out, size, "%s is a file, not a folder", f);
    return;
  }
  near_miss m;
  find_near(f, 0, &m);
  std::string text;
  if (exefs_missing)
    text = !m.exefs.empty() ? m.exefs : "there is no exefs folder (with main and main.npdm) in " + std::string(f);
  if (data_missing) {
    // With both kinds missing, the two sentences are joined into one text by ", and ".
    if (!text.empty()) text += ", and ";
    text += !m.data.empty() ? m.data
                            : "there is no romfs folder (with the folders msg and gfx) or romfs.bin in " + std::string(f);
  }
  snprintf(out, size, "%s", text.c_str());
}

bool romfs_image_ok(const char *path, char *error, size_t error_size) {
  int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return refuse(error, error_size, "can't open it");
  // Closes the file on every return below. The malloc'd table has no such guard, so each path
  // after its allocation frees it by hand.
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } guard{fd};
  off_t end = lseek(fd, 0, SEEK_END);
  // A failed seek counts as size 0, and the table check below then refuses the image, as no table
  // of at least one byte fits.
  unsigned long long S = end > 0 ? static_cast<unsigned long long>(end) : 0;

  unsigned char h[80];
  size_t got = 0;
  bool whole = read_at(fd, h, sizeof h, 0, &got);
  // Tested ahead of the header size so that this kind of image gets a message of its own.
  if (whole && memcmp(h, "IVFC", 4) == 0) return refuse(error, error_size, "an IVFC image, not a plain RomFS");
  if (!whole || get64(h) != 0x50) return refuse(error, error_size, "no RomFS header (%llu bytes)", S);

  // Four offset and size pairs follow the header size, 16 bytes apart: t = 1 reads the folder
  // table's pair at 0x18 and 0x20, t = 3 the file table's at 0x38 and 0x40. TABLE_LIMIT also
  // bounds the memory allocated for those two below.
  for (int t = 0; t < 4; t++) {
    uint64_t offset = get64(h + 0x08 + 16 * t), size = get64(h + 0x10 + 16 * t);
    if (size < 1 || size > TABLE_LIMIT || offset > S || size > S - offset)
      return refuse(error, error_size, "its tables point past its end (%llu bytes: cut short?)", S);
  }
  uint64_t data_offset = get64(h + 0x48);
  // Keeps S - data_offset from going below zero in the last check.
  if (data_offset > S) return refuse(error, error_size, "its data starts past its end (%llu bytes)", S);

  uint64_t table_offset = get64(h + 0x38), table_size = get64(h + 0x40);
  unsigned char *table = static_cast<unsigned char *>(malloc(static_cast<size_t>(table_size)));
  if (!table || !read_at(fd, table, static_cast<size_t>(table_size), table_offset, &got)) {
    free(table);
    return refuse(error, error_size, "its file table can't be read");
  }
  uint64_t dir_offset = get64(h + 0x18), dir_size = get64(h + 0x20);
  std::vector<unsigned char> dirs(static_cast<size_t>(dir_size));
  if (!read_at(fd, dirs.data(), dirs.size(), dir_offset, &got)) {
    free(table);
    return refuse(error, error_size, "its folder table can't be read");
  }
  uint64_t fault_at = 0;
  if (const char *fault = tables_fault(dirs.data(), dir_size, table, table_size, &fault_at)) {
    free(table);
    return refuse(error, error_size, "%s (at 0x%llx): damaged", fault, static_cast<unsigned long long>(fault_at));
  }
  // A damaged entry can make offset + size wrap past 2^64; that counts as
  // reaching past the end, never as a small end.
  uint64_t files_end = 0;
  bool wrapped = false;
  if (table_size >= 32) {
    uint64_t at = 0;
    for (;;) {
      uint64_t entry_end;
      // Offset 0xFFFFFFFFFFFFFFF0 with size 0x20 would add up to 0x10 and look like an early end.
      if (__builtin_add_overflow(get64(table + at + 8), get64(table + at + 16), &entry_end)) wrapped = true;
      else if (entry_end > files_end) files_end = entry_end;
      at += 32 + ((static_cast<uint64_t>(get32(table + at + 28)) + 3) & ~uint64_t{3});
      // The rounded step can pass the table's end, so at is compared first; the subtraction would
      // wrap otherwise.
      if (at > table_size || table_size - at < 32) break;
    }
  }
  free(table);
  // File offsets count from data_offset: with S 1000, data_offset 200 and files_end 900, 900 > 800
  // refuses the image and the message says 1000 of 1100 bytes.
  if (wrapped || files_end > S - data_offset) {
    uint64_t reach;
    if (wrapped || __builtin_add_overflow(data_offset, files_end, &reach)) reach = UINT64_MAX;
    return refuse(error, error_size, "its files end past its end (%llu of %llu bytes: cut short?)", S,
                  static_cast<unsigned long long>(reach));
  }
  return true;
}
