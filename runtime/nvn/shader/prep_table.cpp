/*
 * Hash tables from a 64-bit key to a record pointer, kept as plain globals that prep_put fills and
 * grows and prep_get searches. No function here takes prep_lock, so the caller must already hold
 * it.
 */
#include "nvn/shader/prep_table.h"

#include <cstdlib>

pthread_mutex_t prep_lock = PTHREAD_MUTEX_INITIALIZER;
prep_entry *prep_progs = nullptr, *prep_pipes = nullptr, *prep_cs = nullptr;
uint32_t prep_progs_cap = 0, prep_progs_n = 0, prep_pipes_cap = 0, prep_pipes_n = 0, prep_cs_cap = 0, prep_cs_n = 0;

namespace {

// Stops only at the key or an empty entry, so the table must have one free, and cap must be a
// nonzero power of two for the mask to wrap.
uint32_t probe(const prep_entry *t, uint32_t cap, uint64_t key) {
  uint32_t i = uint32_t(key % cap);
  while (t[i].key && t[i].key != key) i = (i + 1) & (cap - 1);
  return i;
}

}  // namespace

void *prep_get(const prep_entry *t, uint32_t cap, uint64_t key) {
  if (!t || !cap) return nullptr;
  if (!key) key = 1;
  uint32_t i = uint32_t(key % cap);
  for (uint32_t n = 0; n < cap && t[i].key; n++, i = (i + 1) & (cap - 1))
    if (t[i].key == key) return t[i].record;
  return nullptr;
}

void prep_put(prep_entry **table, uint32_t *cap, uint32_t *count, uint64_t key, void *record) {
  if (!key) key = 1;
  // Holds for 0 of 0, so the first put allocates; a table of 1024 doubles once 512 entries are in
  // use.
  if (2ull * *count >= *cap) {
    const uint32_t ncap = *cap ? 2 * *cap : 1024;
    prep_entry *n = static_cast<prep_entry *>(calloc(ncap, sizeof(prep_entry)));
    if (!n) abort();
    for (uint32_t i = 0; i < *cap; i++)
      if ((*table)[i].key) n[probe(n, ncap, (*table)[i].key)] = (*table)[i];
    free(*table);
    *table = n;
    *cap = ncap;
  }
  const uint32_t i = probe(*table, *cap, key);
  if (!(*table)[i].key) ++*count;
  (*table)[i] = {key, record};
}
