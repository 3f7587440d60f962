/*
 * Indexes the shader code found in the game's files and hands recorded shader variants to the
 * renderer ahead of their use. shader_prep_index walks the folder tree and the executable and
 * notes each accepted stage by its content hash, with its source and position. shader_prep_run
 * then reads the variant list and the seen list, keeps the records whose hashes are indexed, loads
 * the stage bytes again and calls renderer_prepare. The index is global state: building and
 * clearing it take g_index_lock, but shader_prep_lookup takes no lock.
 */
#include "nvn/shader/shader_prep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nvn/shader/shader_hash.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_seen.h"
#include "nvn/vulkan/shaders/vk_prepare.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"
#include "core/loader/rt_lz4.h"

RT_LOG_DEFINE(slog, "[shader] ");

namespace {

constexpr uint8_t kMagic[8] = {'B', 'N', 'S', 'H', 0, 0, 0, 0};
constexpr size_t kMaxFile = 0x7FFFFFFE;

// An empty path is what tells blob_read that the bytes are in data.
struct source {
  std::string path;           // a RomFS file, read again when a stage is needed
  std::vector<uint8_t> data;  // or a decompressed executable segment
};

std::mutex g_index_lock;  // the index is built by one run at a time
// Open addressing over a power-of-two size, where hash 0 marks an empty slot.
std::vector<prep_index_entry> idx_tab;
size_t idx_n = 0;
// An entry's source number is a position in this list, so sources may be appended but not
// reordered.
std::vector<source> idx_files;
shader_hash_set off_set;  // stage positions already indexed in the current source

// Values are put together byte by byte as little-endian, so these work at any alignment.
uint32_t get16(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t get32(const uint8_t *p) { return get16(p) | get16(p + 2) << 16; }
uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// The table must have an empty slot, or the search would not end; idx_insert sees to that by
// growing first.
void idx_insert_raw(std::vector<prep_index_entry> &tab, const prep_index_entry &e) {
  const size_t cap = tab.size();
  size_t i = size_t(e.hash) & (cap - 1);
  while (tab[i].hash && tab[i].hash != e.hash) i = (i + 1) & (cap - 1);
  if (!tab[i].hash) tab[i] = e;
}

// The first entry for a hash wins.
void idx_insert(const prep_index_entry &e) {
  if (shader_prep_lookup(e.hash)) return;
  // Also true for the empty table, which starts at 16384 slots; it doubles when 8192 are in use.
  // The old entries are placed again because their slots depend on the size.
  if (2 * idx_n >= idx_tab.size()) {
    std::vector<prep_index_entry> grown(idx_tab.empty() ? 16384 : 2 * idx_tab.size());
    for (const prep_index_entry &old : idx_tab)
      if (old.hash) idx_insert_raw(grown, old);
    idx_tab.swap(grown);
  }
  idx_insert_raw(idx_tab, e);
  idx_n++;
}

// Empties the set but keeps its memory for the next source.
void off_clear(void) {
  if (off_set.slots) memset(off_set.slots, 0, off_set.cap * sizeof(uint64_t));
  off_set.n = 0;
}

// One container at `pos` of a source; every check that fails skips the
// container, the program or the stage it guards.
void idx_bnsh(const uint8_t *src, size_t src_size, size_t pos, uint32_t number) {
  const uint8_t *c = src + pos;
  const size_t room = src_size - pos;
  if (room < 64 || get16(c + 12) != 0xFEFF) return;
  // Held in 64 bits so that sums with offsets from the file can't wrap.
  const uint64_t size = get32(c + 28);
  const uint64_t first = get16(c + 22);
  // The 40 bytes cover the program count at 28 and the table offset at 32 of the block.
  if (size < 64 || size > room || first + 40 > size) return;
  const uint8_t *block = c + first;
  const uint32_t n = get32(block + 28);
  const uint64_t table = get64(block + 32);
  // Dividing the space left avoids an overflow in n * 64: a table at 1000 in a container of 1640
  // bytes allows 10 programs. The first test must come first, or the subtraction could wrap.
  if (table >= size || n < 1 || n > (size - table) / 64) return;
  for (uint32_t prog = 0; prog < n; prog++) {
    const uint64_t list = get64(c + table + 64ull * prog + 16);
    // The 56 bytes hold the pointers read below, the last of them at 48 to 55 for s = 6.
    if (!list || list > size || size - list < 56) continue;
    for (int s = 1; s <= 6; s++) {
      const uint64_t rec = get64(c + list + 8ull * s);
      if (!rec || rec > size || size - rec < 32) continue;
      const uint64_t control = get64(c + rec + 8), code = get64(c + rec + 16);
      const uint64_t code_size = get32(c + rec + 24);
      if (control > size || size - control < 1872 || code >= size || code_size > size - code) continue;
      const uint32_t csize = get32(c + control + 1788), coff = get32(c + control + 1792);
      // Code and constants must both lie inside the stage's code. An offset of 0 is refused, as
      // shader_stage_hash gives no hash for it either.
      if (coff < 1 || coff > code_size || csize > code_size - coff) continue;
      const uint64_t at = pos + code;
      // Programs may share a stage, which is then hashed once. The added 1 keeps position 0 apart
      // from the zero that off_clear writes into the slots.
      if (!shader_set_add(&off_set, at + 1)) continue;
      const uint32_t length = coff + csize;
      // Covers the same range as shader_stage_hash, from the code start to the end of the
      // constants, so that hashes of bound stages match the index.
      const uint64_t hash = shader_code_hash(src + at, length);
      if (!hash) continue;
      idx_insert({hash, number, uint32_t(at), length, coff, csize});
    }
  }
}

// An empty file counts as a failure, and out is empty after any failed read.
bool read_file(const char *path, std::vector<uint8_t> &out) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  bool ok = fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? ftell(f) : -1;
  ok = size > 0 && uint64_t(size) <= kMaxFile && fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(size_t(size));
    ok = fread(out.data(), 1, out.size(), f) == out.size();
  }
  fclose(f);
  if (!ok) out.clear();
  return ok;
}

// The length tests ask for at least one character before the suffix.
bool candidate(const char *name) {
  const size_t n = strlen(name);
  return (n >= 6 && (strcmp(name + n - 5, "bfsha") == 0 || strcmp(name + n - 5, ".ptcl") == 0)) ||
         (n >= 5 && strcmp(name + n - 4, ".arc") == 0);
}

// Goes down seven levels below the starting folder. Skipping names that begin with a dot also
// leaves out "." and "..", which would lead back into folders already being walked. Entries that
// can't be read are passed over.
void idx_dir(const char *dir, int depth) {
  if (depth > 7) return;
  DIR *d = opendir(dir);
  if (!d) return;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[1024];
    if (snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= int(sizeof path)) continue;
    if (!candidate(e->d_name)) {
      struct stat st {};
      if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) idx_dir(path, depth + 1);
      continue;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes)) continue;
    // The number handed in is the position the file gets if it is pushed, so the push must follow
    // directly, and only when a container was found.
    if (shader_prep_index_bytes(bytes.data(), bytes.size(), uint32_t(idx_files.size())))
      idx_files.push_back({path, {}});
  }
  closedir(d);
}

// Segment s (1 read-only data, 2 data) of an NSO executable, decompressed.
bool nso_segment(const std::vector<uint8_t> &f, int s, std::vector<uint8_t> &out) {
  // The fixed header reads rely on the minimum file size that idx_main checks.
  const uint32_t flags = get32(&f[12]);
  const uint64_t off = get32(&f[16 + 16 * s]), size = get32(&f[24 + 16 * s]), stored = get32(&f[96 + 4 * s]);
  if (size < 1 || size > 0x0FFFFFFF || off > f.size() || stored > f.size() - off) return false;
  out.assign(size_t(size), 0);
  // Bit s of the flags marks a compressed segment, which must unpack to exactly the stated size.
  // An uncompressed one is copied and needs at least that many bytes in the file.
  if (flags >> s & 1) {
    if (rt_lz4_decompress(&f[off], size_t(stored), out.data(), out.size()) != size) return false;
  } else {
    if (stored < size) return false;
    memcpy(out.data(), &f[off], size_t(size));
  }
  return true;
}

void idx_main(const char *romfs) {
  char path[1100];
  // The executable is expected in an exefs folder beside the RomFS folder.
  snprintf(path, sizeof path, "%s/../exefs/main", romfs);
  std::vector<uint8_t> f;
  if (!read_file(path, f) || f.size() < 257 || memcmp(f.data(), "NSO0", 4) != 0) return;
  for (int s = 1; s <= 2; s++) {
    std::vector<uint8_t> seg;
    if (!nso_segment(f, s, seg) || seg.size() < 8) continue;
    if (shader_prep_index_bytes(seg.data(), seg.size(), uint32_t(idx_files.size())))
      idx_files.push_back({{}, std::move(seg)});
  }
}

// One stage's bytes, followed by 256 zero bytes; null when they cannot be
// read. Files are opened on first use in the run and kept open.
uint8_t *blob_read(const prep_index_entry &e, std::vector<FILE *> &open) {
  // calloc supplies the zero bytes after the code, and the caller frees the buffer.
  uint8_t *buf = static_cast<uint8_t *>(calloc(size_t(e.length) + 256, 1));
  if (!buf) return nullptr;
  const source &s = idx_files[e.source];
  if (s.path.empty()) {
    if (uint64_t(e.offset) + e.length <= s.data.size()) {
      memcpy(buf, s.data.data() + e.offset, e.length);
      return buf;
    }
  } else {
    // The handles are indexed by source number; shader_prep_run closes them at its end.
    if (open.size() < idx_files.size()) open.resize(idx_files.size(), nullptr);
    FILE *&f = open[e.source];
    if (!f) f = fopen(s.path.c_str(), "rb");
    if (f && fseek(f, long(e.offset), SEEK_SET) == 0 && fread(buf, 1, e.length, f) == e.length) return buf;
  }
  free(buf);
  return nullptr;
}

// The file's bytes and a NUL after them; its length to *len.
char *read_list(const char *path, size_t *len) {
  // The result comes from malloc, as the strdup copy of the shipped list does, so the caller can
  // free either in the same way. The length also counts NUL bytes inside the file.
  std::vector<uint8_t> bytes;
  FILE *f = fopen(path, "rb");
  if (!f) return nullptr;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  char *text = static_cast<char *>(malloc(bytes.size() + 1));
  if (!text) return nullptr;
  if (!bytes.empty()) memcpy(text, bytes.data(), bytes.size());
  text[bytes.size()] = 0;
  *len = bytes.size();
  return text;
}

// A record of kind G needs both hashes in the index; other kinds need only vs_hash, which also
// carries their single stage.
bool stages_indexed(const shader_rec &r) {
  return r.vs_hash && shader_prep_lookup(r.vs_hash) &&
         (r.kind != 'G' || (r.fs_hash && shader_prep_lookup(r.fs_hash)));
}

double now_ms(void) { return double(plat_now_ns()) / 1e6; }

void sleep_ms(long ms) {
  timespec ts{0, ms * 1000000L};
  // An interrupted sleep leaves the remaining time in ts, so the repeat waits only for the rest.
  // ms must stay below 1000, as the whole time goes into the nanosecond field.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::mutex g_run_lock;

}  // namespace

// Scans at steps of 8 bytes and goes on inside a container it has found, so nested ones are
// indexed too. The position set is emptied first because positions count from the start of one
// source. True means that the magic was seen, even if no stage passed the checks.
bool shader_prep_index_bytes(const uint8_t *data, size_t size, uint32_t number) {
  off_clear();
  if (!off_set.cap) off_set.first_cap = 4096;
  bool found = false;
  for (size_t p = 0; p + 8 <= size; p += 8) {
    if (memcmp(data + p, kMagic, 8) != 0) continue;
    found = true;
    idx_bnsh(data, size, p, number);
  }
  return found;
}

// The pointer leads into the table and is good only until the index grows or is cleared.
const prep_index_entry *shader_prep_lookup(uint64_t hash) {
  if (!hash || idx_tab.empty()) return nullptr;
  const size_t cap = idx_tab.size();
  size_t i = size_t(hash) & (cap - 1);
  for (size_t n = 0; n < cap && idx_tab[i].hash; n++, i = (i + 1) & (cap - 1))
    if (idx_tab[i].hash == hash) return &idx_tab[i];
  return nullptr;
}

size_t shader_prep_index_size(void) { return idx_n; }

size_t shader_prep_index(const char *romfs) {
  std::lock_guard<std::mutex> l(g_index_lock);
  // An index that holds entries is kept, whatever folder is passed; an empty one is scanned for
  // again.
  if (!idx_n) {
    idx_dir(romfs, 0);
    idx_main(romfs);
  }
  return idx_n;
}

// Adding up the mixed hashes makes the result independent of the order in which files were found
// and of the slots used. A sum of 0 becomes 1, so the result is never 0.
uint64_t shader_prep_fingerprint(void) {
  uint64_t f = idx_n;
  for (const prep_index_entry &e : idx_tab)
    if (e.hash) f += (e.hash ^ (e.hash >> 31)) * 0x9e3779b97f4a7c15ull;
  return f ? f : 1;
}

void shader_prep_index_clear(void) {
  std::lock_guard<std::mutex> l(g_index_lock);
  idx_tab.clear();
  idx_n = 0;
  idx_files.clear();
}

// Returns false only when there is nothing to prepare or no device; a stopped run, or one with
// failed records, still returns true.
bool shader_prep_run(const char *romfs, void (*progress)(int, int), const int *cancel) {
  // The start screen sets the stop flag from its own thread while this runs.
  auto stopped = [cancel] { return cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0; };
  // Runs wait for each other here, and indexing takes g_index_lock inside this lock.
  std::lock_guard<std::mutex> run(g_run_lock);
  const double start = now_ms();
  const char *list_path = getenv("CORVHOST_SHADER_LIST");
  char *list = nullptr;
  size_t list_len = 0;
  // A list named in the environment replaces the shipped one and is not added to it.
  if (list_path && *list_path) {
    list = read_list(list_path, &list_len);
  } else {
    const char *shipped = shader_prep_shipped_list();
    list = strdup(shipped);
    list_len = list ? strlen(list) : 0;
  }
  uint64_t seen_id = 0;
  char *seen = shader_seen_read(&seen_id);
  if ((!list || !list_len) && (!seen || !*seen)) {
    slog("preparation: no variant list\n");
    free(list);
    free(seen);
    return false;
  }
  if (!renderer_prepare_begin()) {
    slog("preparation: no GPU device yet\n");
    free(list);
    free(seen);
    return false;
  }
  auto report = [&](int done, int total) {
    if (progress) progress(done, total);
  };
  report(0, 0);
  const size_t had = shader_prep_index_size();
  shader_prep_index(romfs);
  const double index_ms = had ? 0.0 : now_ms() - start;

  if (shader_prep_index_size()) {
    const uint64_t fp = shader_prep_fingerprint();
    if (seen && seen_id != fp) {
      // The game files changed: keep the records whose code is still there.
      std::string pruned;
      for (char *line = seen; *line;) {
        char *nl = strchr(line, '\n');
        const size_t len = nl ? size_t(nl - line) : strlen(line);
        shader_rec r;
        // Longer lines are dropped from the pruned list, as are lines that do not parse.
        if (len <= 2047) {
          std::string one(line, len);
          if (shader_rec_parse(one.c_str(), &r) && stages_indexed(r)) {
            while (!one.empty() && (one.back() == '\r' || one.back() == ' ')) one.pop_back();
            pruned += one;
            pruned += '\n';
          }
        }
        line = nl ? nl + 1 : line + len;
      }
      free(seen);
      seen = strdup(pruned.c_str());
      shader_seen_prep_done(fp, seen);
    } else {
      shader_seen_prep_done(fp, nullptr);
    }
  }

  struct item {
    std::string line;
    bool listed;
  };
  std::vector<item> work;
  int prepared = 0, before = 0, not_found = 0, failed = 0;
  const bool own_list = list_path && *list_path;
  for (int pass = 0; pass < 2; pass++) {
    char *text = pass == 0 ? list : seen;
    // The whole text, line by line: a NUL byte in a damaged line of a
    // variant list refuses that line, not the lines after it.
    char *const end = !text ? nullptr : pass == 0 ? text + list_len : text + strlen(text);
    for (char *line = text; line && line < end;) {
      char *nl = static_cast<char *>(memchr(line, '\n', size_t(end - line)));
      // Cutting the text at the line end makes each line a C string in place; work takes its own
      // copy.
      if (nl) *nl = 0;
      const char *line_end = nl ? nl : end;
      shader_rec r;
      if (memchr(line, 0, size_t(line_end - line)) == nullptr && shader_rec_parse(line, &r)) {
        // With a list from the environment the shipped list was not prepared in the first pass, so
        // its lines in the seen list are kept.
        if (pass == 1 && !own_list && shader_seen_shipped(line)) {
          // Prepared by the first pass already.
        } else if (stages_indexed(r)) {
          work.push_back({line, pass == 0});
        } else {
          not_found++;
        }
      }
      line = nl ? nl + 1 : end;
    }
  }
  const int total = int(work.size());
  report(0, total);
  int handed = 0, shown = 0;
  std::vector<FILE *> open;
  auto update = [&] {
    // Done means handed over and no longer pending: 24 handed with 10 pending gives 14. shown only
    // rises, so the progress does not step back when the pending count grows.
    int done = handed - renderer_prepare_pending();
    if (done > total) done = total;
    if (done > shown) shown = done;
    report(shown, total);
  };
  for (const item &w : work) {
    if (stopped()) break;
    shader_rec r;
    shader_rec_parse(w.line.c_str(), &r);
    const prep_index_entry *ve = shader_prep_lookup(r.vs_hash);
    const prep_index_entry *fe = r.kind == 'G' ? shader_prep_lookup(r.fs_hash) : nullptr;
    uint8_t *vb = ve ? blob_read(*ve, open) : nullptr;
    uint8_t *fb = fe ? blob_read(*fe, open) : nullptr;
    // The index may know a stage whose bytes can't be read now; it is counted with those not
    // found.
    if (!vb || (r.kind == 'G' && !fb)) {
      not_found++;
    } else {
      const prep_blob first{vb, ve->length, ve->const_offset, ve->const_size};
      const prep_blob second = fe ? prep_blob{fb, fe->length, fe->const_offset, fe->const_size} : prep_blob{};
      if (renderer_prepare(&r, &first, &second))
        (w.listed ? prepared : before)++;
      else
        failed++;
    }
    // The buffers last only until renderer_prepare has returned, and free accepts the null of a
    // missing one.
    free(vb);
    free(fb);
    handed++;
    if (handed % 8 == 0) update();
  }
  // Waits for the renderer to work off what was handed over, checking the stop flag every 5 ms.
  while (!stopped() && renderer_prepare_pending() > 0) {
    update();
    sleep_ms(5);
  }
  // Read once, so that the end call and the log line agree even if the flag changes in between.
  const bool skipped = stopped();
  if (!skipped) renderer_prepare_end();
  // The last report shows the full count, also after a stop, so a progress display ends complete.
  report(shown > total ? shown : total, total);
  for (FILE *f : open)
    if (f) fclose(f);
  free(list);
  free(seen);
  slog("prepared %d + %d seen before, not found %d%s%s (%d failed; index %zu shaders in %.0f ms, total %.0f ms)\n",
       prepared, before, not_found, skipped ? ", " : "", skipped ? "skipped" : "", failed, shader_prep_index_size(),
       index_ms, now_ms() - start);
  return true;
}

int shader_prep_boot(const char *romfs) {
  const char *e = getenv("CORVHOST_SHADER_PREP");
  // atoi gives 0 for text without a leading number, so a value such as "on" leaves preparation
  // off.
  if (!e || !*e || atoi(e) == 0) return 0;
  return shader_prep_run(romfs, nullptr, nullptr) ? 1 : 0;
}
