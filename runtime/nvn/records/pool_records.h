// The memory-pool record every graphics stage reads.
#pragma once

#include <cstdint>

// The host record of a memory pool. The base must stay the first word:
// command memory reads it from there.
struct pool_host {
  uint64_t base;   // the pool's memory in the game's address space
  uint64_t size;   // bytes
  uint32_t flags;  // the builder's flags
};
