// NVN memory pools and buffers.
//
// A memory pool is a range of game memory handed to the GPU. Guest addresses
// are host addresses, so a pool needs no copy or mapping: its record keeps
// the range and the flags, and a buffer is the pool's base plus an offset.
// Every pool ever initialised (the first 256) is listed for the life of the
// process, so the executor can ask which pool flags apply to an address.
#pragma once

#include <cstdint>

// The host record of a memory pool. The base must stay the first word:
// command memory reads it from there.
struct pool_host {
  uint64_t base;   // the pool's memory in the game's address space
  uint64_t size;   // bytes
  uint32_t flags;  // the builder's flags
};

enum { NVN_POOL_LIST = 256 };

// The flags of the newest listed pool whose [base, base + size) holds the
// address; 0xFFFFFFFF when none does. Any thread, no lock.
uint32_t nvn_pool_flags_at(uint64_t address);
// The end (base + size) of the newest listed pool that holds the address; 0
// when none does.
uint64_t nvn_pool_end_at(uint64_t address);
