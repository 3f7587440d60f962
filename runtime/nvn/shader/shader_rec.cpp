/*
 * Converts variant records to text lines and back, and keeps open-addressing key sets that grow on
 * demand. The writer emits a fixed order of keys, while the reader looks up each key by name and
 * fills in defaults for optional ones, so a new field has to be added to both. The two conversions
 * share no state. The log of first uses does: it has a process-wide set behind a mutex, because
 * the set functions do no locking themselves.
 */
#include "nvn/shader/shader_rec.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/rt_log.h"

RT_LOG_DEFINE(slog, "[shader] ");

typedef unsigned long long ull;

// ---- hash sets ----

namespace {

// Linear probing with a mask in place of a modulo, so `cap` must be a power of two. The loop ends
// because the table is kept at most half full and a free slot is always reached. `key` must not be
// 0, which marks a free slot.
void set_insert(uint64_t *slots, size_t cap, uint64_t key) {
  size_t i = size_t(key) & (cap - 1);
  while (slots[i] && slots[i] != key) i = (i + 1) & (cap - 1);
  slots[i] = key;
}

}  // namespace

bool shader_set_has(const shader_hash_set *set, uint64_t key) {
  if (!key) key = 1;
  if (!set->cap) return false;
  size_t i = size_t(key) & (set->cap - 1);
  // Keys are never removed, so the first free slot proves the key absent. The count `n` also
  // bounds the walk to one round of the table.
  for (size_t n = 0; n < set->cap && set->slots[i]; n++, i = (i + 1) & (set->cap - 1))
    if (set->slots[i] == key) return true;
  return false;
}

bool shader_set_add(shader_hash_set *set, uint64_t key) {
  if (!key) key = 1;
  if (shader_set_has(set, key)) return false;
  // Growth comes before the insert: with cap 1024, the 513th key finds n = 512 and moves
  // everything to 2048 slots. An empty set has 0 >= 0 and gets its first table here, so
  // `first_cap` must be a power of two too.
  if (2 * set->n >= set->cap) {
    const size_t cap = set->cap ? 2 * set->cap : set->first_cap;
    uint64_t *slots = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    // False here means out of memory rather than a known key; the old table stays intact and
    // usable.
    if (!slots) return false;
    // Slot positions depend on the mask, so every key is placed again instead of the array being
    // copied.
    for (size_t i = 0; i < set->cap; i++)
      if (set->slots[i]) set_insert(slots, cap, set->slots[i]);
    free(set->slots);
    set->slots = slots;
    set->cap = cap;
  }
  set_insert(set->slots, set->cap, key);
  set->n++;
  return true;
}

// ---- the text form ----

namespace {

// Appends at the current length; once the buffer is full nothing more goes in.
struct line_out {
  char *text;
  size_t size, len;
  __attribute__((format(printf, 2, 3))) void put(const char *fmt, ...) {
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it wrote. After a cut, `len` becomes size -
    // 1, which makes each later call return at once, so no later field can land behind a truncated
    // one.
    len = size_t(n) < size - len ? len + size_t(n) : size - 1;
  }
};

}  // namespace

void shader_rec_format(const shader_rec *r, char *text, size_t size) {
  if (!size) return;
  text[0] = 0;
  line_out o{text, size, 0};
  if (r->kind == 'C') {
    o.put("C cs=%016llx l=%u,%u,%u", ull(r->vs_hash), r->local_size[0], r->local_size[1], r->local_size[2]);
    return;
  }
  o.put("G vs=%016llx fs=%016llx f=%x a=", ull(r->vs_hash), ull(r->fs_hash), unsigned(r->flags));
  const int na = r->attr_count > 16 ? 16 : r->attr_count;
  for (int i = 0; i < na; i++) o.put(i ? ",%x" : "%x", r->attrs[i]);
  o.put(" s=");
  const int ns = r->stream_count > 16 ? 16 : r->stream_count;
  for (int i = 0; i < ns; i++) o.put(i ? ",%x/%x" : "%x/%x", r->streams[i].stride, r->streams[i].divisor);
  o.put(" c=");
  const int nc = r->colour_count > 8 ? 8 : r->colour_count;
  for (int i = 0; i < nc; i++) {
    o.put(i ? ",%x" : "%x", r->colour_format[i]);
    if (r->view_format[i]) o.put(":%x", r->view_format[i]);
  }
  o.put(" d=%x n=%u m=%x b=%x B=", r->depth_format, r->samples, r->write_mask, unsigned(r->blend_mask));
  bool first = true;
  // Only targets with their blend bit set are written, in ascending order: mask 5 gives the bytes
  // of target 0, a comma, then those of target 2. The reader needs `b` to assign them back.
  for (int i = 0; i < 8; i++) {
    if (!(r->blend_mask >> i & 1)) continue;
    if (!first) o.put(",");
    first = false;
    for (int b = 0; b < 8; b++) o.put("%02x", unsigned(r->blend[i][b]));
  }
  o.put(" k=%u t=%u p=%u", unsigned(r->alpha_to_coverage), unsigned(r->topology), unsigned(r->polygon_fill));
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal digits at *p (at most `max` of them, 0 = no limit);
// false when there is none.
bool read_hex(const char *&p, uint64_t *out, int max = 0) {
  // There is no overflow check: past 16 digits the oldest ones are shifted out. `*out` is written
  // as 0 even when no digit was found.
  uint64_t v = 0;
  int n = 0;
  for (int d; (max == 0 || n < max) && (d = hex_digit(*p)) >= 0; p++, n++) v = v << 4 | uint64_t(d);
  *out = v;
  return n > 0;
}

bool read_dec(const char *&p, uint64_t *out) {
  uint64_t v = 0;
  int n = 0;
  for (; *p >= '0' && *p <= '9'; p++, n++) v = v * 10 + uint64_t(*p - '0');
  *out = v;
  return n > 0;
}

// The value of key `name`: the first occurrence that begins the text or
// follows a space and is followed directly by "=". Occurrences inside
// values are never taken.
const char *find_key(const char *line, const char *name) {
  const size_t n = strlen(name);
  // The test on both sides keeps short names apart: "s" does not match inside "vs=" because a 'v'
  // precedes it, and "f" does not match "fs=" because 's' follows it.
  for (const char *p = line; (p = strstr(p, name)) != nullptr; p++)
    if ((p == line || p[-1] == ' ') && p[n] == '=') return p + n + 1;
  return nullptr;
}

bool key_hex(const char *line, const char *name, uint64_t *out, uint64_t absent) {
  const char *p = find_key(line, name);
  if (!p) {
    *out = absent;
    return false;
  }
  // The result of read_hex is ignored: a key that is present without digits still returns true
  // with value 0. The parser's closing checks for a zero hash catch that case for the required
  // keys.
  read_hex(p, out);
  return true;
}

uint64_t key_dec(const char *line, const char *name, uint64_t absent) {
  const char *p = find_key(line, name);
  uint64_t v = absent;
  if (p && !read_dec(p, &v)) v = absent;
  return v;
}

bool attr_end(char c) { return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' '; }

}  // namespace

bool shader_rec_parse(const char *text, shader_rec *r) {
  memset(r, 0, sizeof *r);
  while (*text == ' ' || *text == '\t') text++;
  if (*text != 'C' && *text != 'G') return false;
  r->kind = uint8_t(*text);
  const char *line = text;
  uint64_t v = 0;
  if (r->kind == 'C') {
    if (!key_hex(line, "cs", &r->vs_hash, 0)) return false;
    const char *p = find_key(line, "l");
    if (!p) return false;
    for (int i = 0; i < 3; i++) {
      if (!read_dec(p, &v)) return false;
      r->local_size[i] = uint32_t(v);
      if (*p == ',') p++;
    }
    return r->vs_hash != 0;
  }
  if (!key_hex(line, "vs", &r->vs_hash, 0) || !key_hex(line, "fs", &r->fs_hash, 0)) return false;
  key_hex(line, "f", &v, 0);
  r->flags = uint8_t(v);
  if (const char *p = find_key(line, "a")) {
    // An empty list ends at once on the blank after "a=". Entries past the sixteenth are left
    // unread, which does no harm since later keys are searched from the start of the line.
    while (!attr_end(*p) && r->attr_count < 16) {
      if (!read_hex(p, &v)) return false;
      r->attrs[r->attr_count++] = uint32_t(v);
      if (*p == ',') p++;
    }
  }
  if (const char *p = find_key(line, "s")) {
    while (*p && *p != ' ' && r->stream_count < 16) {
      uint64_t stride = 0, divisor = 0;
      read_hex(p, &stride);
      // The slash is mandatory, so each round consumes at least one character; a missing number on
      // either side of it reads as 0.
      if (*p != '/') return false;
      p++;
      read_hex(p, &divisor);
      r->streams[r->stream_count++] = {uint32_t(stride), uint32_t(divisor)};
      if (*p == ',') p++;
    }
  }
  if (const char *p = find_key(line, "c")) {
    while (*p && *p != ' ' && r->colour_count < 8) {
      const char *start = p;
      // An empty entry counts as format 0: "c=,25" gives two targets, the first unbound and the
      // second 0x25.
      read_hex(p, &v);
      if (p == start && *p != ':' && *p != ',') break;  // neither a format nor a separator: the list ends
      r->colour_format[r->colour_count] = uint32_t(v);
      if (*p == ':') {
        p++;
        read_hex(p, &v);
        r->view_format[r->colour_count] = uint32_t(v);
      }
      r->colour_count++;
      if (*p == ',') p++;
    }
  }
  key_hex(line, "d", &v, 0);
  r->depth_format = uint32_t(v);
  r->samples = uint32_t(key_dec(line, "n", 1));
  if (!r->samples) r->samples = 1;
  key_hex(line, "m", &v, 0);
  r->write_mask = uint32_t(v);
  key_hex(line, "b", &v, 0);
  r->blend_mask = uint8_t(v);
  if (r->blend_mask) {
    const char *p = find_key(line, "B");
    if (!p) return false;
    for (int i = 0; i < 8; i++) {
      if (!(r->blend_mask >> i & 1)) continue;
      for (int b = 0; b < 8; b++) {
        const char *at = p;
        // Exactly two digits per byte, so a short blend entry rejects the line instead of
        // borrowing digits from beyond the comma.
        if (!read_hex(p, &v, 2) || p - at != 2) return false;
        r->blend[i][b] = uint8_t(v);
      }
      if (*p == ',') p++;
    }
  }
  r->alpha_to_coverage = uint8_t(key_dec(line, "k", 0));
  // A missing `t` gives topology 2 and a missing `p` fill 1, so absent keys here do not mean zero.
  r->topology = uint8_t(key_dec(line, "t", 2));
  r->polygon_fill = uint8_t(key_dec(line, "p", 1));
  return r->vs_hash != 0 && r->fs_hash != 0;
}

uint8_t shader_topo_class(uint32_t mode) { return mode == 0 ? 0 : mode == 1 || mode == 3 ? 1 : 2; }

// ---- first visits ----

namespace {
std::mutex g_visit_lock;
shader_hash_set g_visits{nullptr, 0, 0, 1024};
std::atomic<int> g_visit_count{0};
}  // namespace

void shader_first_visit(const char *kind, uint64_t a, uint64_t b, uint64_t key) {
  // The second letter of the kind goes into the top byte because the first would not do: "program"
  // and "pipeline" both start with 'p' but differ in 'r' and 'i'.
  key ^= uint64_t(uint8_t(kind[0] ? kind[1] : 0)) << 56;
  if (!key) key = 1;
  {
    std::lock_guard<std::mutex> l(g_visit_lock);
    if (!shader_set_add(&g_visits, key)) return;
  }
  // Counted after the lock is released, hence the atomic. Numbers are unique, but two threads may
  // log theirs out of order.
  const int n = g_visit_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (b)
    slog("first visit %d: %s %016llx %016llx\n", n, kind, ull(a), ull(b));
  else
    slog("first visit %d: %s %016llx\n", n, kind, ull(a));
}
