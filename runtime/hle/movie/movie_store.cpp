// The MediaData key/value store (see movie_store.h).
#include "hle/movie/movie_store.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps heap copies of keys and strings in a flat array searched from the front. Both setters go
// through one lookup that reuses or appends an entry, so a key appears at most once and an integer
// may replace a string or the reverse; reads must match the type as well as the key.
char *dup(const char *s) {
  if (!s) return nullptr;
  const size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

// The entry for `key`, appended when missing and there is room; null when
// the store is full (or a key copy cannot be made).
md_entry *slot_for(md_store *s, const char *key) {
  for (int32_t i = 0; i < s->count; i++)
    if (strcmp(s->e[i].key, key) == 0) return &s->e[i];
  if (s->count >= MD_STORE_KEYS) return nullptr;
  char *k = dup(key);
  if (!k) return nullptr;
  // The count grows only after the key was copied, so each entry below it has a key that strcmp
  // can read.
  md_entry *e = &s->e[s->count++];
  *e = md_entry{k, nullptr, 0, MD_INT};
  return e;
}

const md_entry *find(const md_store *s, const char *key, uint8_t type) {
  if (!s || !key) return nullptr;
  for (int32_t i = 0; i < s->count; i++)
    if (s->e[i].type == type && strcmp(s->e[i].key, key) == 0) return &s->e[i];
  return nullptr;
}

}  // namespace

md_store *md_store_new(void) { return static_cast<md_store *>(calloc(1, sizeof(md_store))); }

md_store *md_store_copy(const md_store *src) {
  md_store *d = md_store_new();
  if (!d || !src) return d;
  for (int32_t i = 0; i < src->count; i++) {
    const md_entry &e = src->e[i];
    md_entry c{dup(e.key), dup(e.str), e.i, e.type};
    // A null string is normal for an integer entry; only a failed copy of a real one drops the
    // entry.
    if (!c.key || (e.str && !c.str)) {
      free(c.key);
      free(c.str);
      continue;
    }
    d->e[d->count++] = c;
  }
  d->par = src->par;
  return d;
}

void md_store_clear(md_store *s) {
  if (!s) return;
  for (int32_t i = 0; i < s->count; i++) {
    free(s->e[i].key);
    free(s->e[i].str);
  }
  memset(s->e, 0, sizeof s->e);
  // With the count at 0, clearing again frees nothing twice.
  s->count = 0;
  s->par = nullptr;
}

void md_store_free(md_store *s) {
  md_store_clear(s);
  free(s);
}

void md_set_int(md_store *s, const char *key, int64_t value) {
  if (!s || !key) return;
  md_entry *e = slot_for(s, key);
  if (!e) return;
  free(e->str);
  e->str = nullptr;
  e->i = value;
  e->type = MD_INT;
}

void md_set_string(md_store *s, const char *key, const char *value) {
  if (!s || !key) return;
  md_entry *e = slot_for(s, key);
  if (!e) return;
  // Copied before the old string is freed, since `value` may be the string this very entry holds.
  char *v = dup(value ? value : "");
  free(e->str);
  e->str = v;
  e->i = 0;
  e->type = MD_STRING;
}

bool md_find_int(const md_store *s, const char *key, int64_t *value) {
  const md_entry *e = find(s, key, MD_INT);
  if (!e) return false;
  if (value) *value = e->i;
  return true;
}

bool md_find_string(const md_store *s, const char *key, const char **value) {
  const md_entry *e = find(s, key, MD_STRING);
  if (!e) return false;
  if (value) *value = e->str;
  return true;
}
