// The game's pools as the executor consults them while it runs command
// lists: the list of memory pools (which pool flags apply to an address),
// and the lock over texture- and sampler-pool slots with the reads the
// executor makes of them. The NVN entry points that make pools and register
// textures and samplers write both (nvn_pool.cpp, nvn_desc_pool.cpp).
#pragma once

#include <cstdint>
#include <mutex>

#include "nvn/records/pool_records.h"
#include "nvn/records/texture_records.h"

// Every memory pool ever initialised (the first NVN_POOL_LIST) is listed for
// the life of the process.
enum { NVN_POOL_LIST = 256 };

// Lists a pool's range and flags; pools beyond the first NVN_POOL_LIST are
// not listed. Any thread.
void nvn_pool_list_add(uint64_t base, uint64_t size, uint32_t flags);
// The flags of the newest listed pool whose [base, base + size) holds the
// address; 0xFFFFFFFF when none does. Any thread, no lock.
uint32_t nvn_pool_flags_at(uint64_t address);
// The end (base + size) of the newest listed pool that holds the address; 0
// when none does.
uint64_t nvn_pool_end_at(uint64_t address);

// Guards texture slots, sampler slots (their state and cached Vulkan
// samplers), the slot references of texture records and the list of texture
// pools.
extern std::mutex g_pool_lock;

// The NVN format a shader samples at slot `index` of `pool`: the view's
// format when the slot's view sets one, else the texture's. False when the
// index is outside the pool or the slot holds no texture. Takes g_pool_lock:
// the game registers textures while the executor reads the slots.
bool texture_pool_slot_format(const texture_pool_host *pool, uint32_t index, uint32_t *format);

// Called by the executor when a draw samples slot `index`, which has no
// texture but held one that was destroyed: logs (the first 8 times).
void nvn_dead_slot_sampled(const texture_pool_slot *slot, uint32_t index);
