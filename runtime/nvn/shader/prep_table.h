// The tables of programs, compute programs and pipelines that start-up
// preparation built ahead of time (vk_prepare.h), kept by content rather
// than by code address: programs by their content key, pipelines by their
// pipeline-key hash (the executor compares the whole key of what it finds),
// compute programs by their compute key. Open addressing with linear probing
// from key mod capacity over a power-of-two capacity; key 0 is stored as 1
// and marks an empty entry. Every access holds prep_lock.
#pragma once

#include <pthread.h>

#include <cstdint>

struct prep_entry {
  uint64_t key;
  void *record;
};
extern pthread_mutex_t prep_lock;
extern prep_entry *prep_progs, *prep_pipes, *prep_cs;
extern uint32_t prep_progs_cap, prep_progs_n, prep_pipes_cap, prep_pipes_n, prep_cs_cap, prep_cs_n;

// The record stored under `key`, or null.
void *prep_get(const prep_entry *table, uint32_t capacity, uint64_t key);
// Stores or replaces; grows to twice the capacity (1024 the first time)
// when half full.
void prep_put(prep_entry **table, uint32_t *capacity, uint32_t *count, uint64_t key, void *record);
