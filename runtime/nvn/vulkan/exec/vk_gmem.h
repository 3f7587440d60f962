// The guest heap as the game's shaders see it. The console GPU shares the
// CPU's address space, so shaders read and write guest memory through the
// storage buffers the game binds; the translated shaders address that memory
// as word offsets into the fixed heap range [GMEM_BASE, GMEM_BASE + GMEM_SIZE).
// One of five modes is chosen once per run:
//   mirror       no host-memory import: copies of the bound buffers (vk_gmir.h)
//   off          shaders read a 4096-byte zero block
//   one buffer   the whole heap imported as one storage buffer (GMem)
//   windows      the imported heap seen through gc_n storage bindings
//   lazy chunks  chunks imported as first needed, reached by device address
//
// Render thread only, except the decision, which runs once under pthread_once.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/exec/vk_stage_bindings.h"

constexpr uint64_t GMEM_BASE = 0x7240000000ull;
constexpr uint64_t GMEM_SIZE = 0xd0000000ull;

enum gmem_mode_id { GMEM_MODE_OFF, GMEM_MODE_MIRROR, GMEM_MODE_ONE_BUFFER, GMEM_MODE_WINDOWS, GMEM_MODE_LAZY };

// The decision (once per process); from device start-up, the translator's
// entry and backend_guest_heap_prepare.
void gmem_chunk_decide(void);
// Runs the decision once a Vulkan device exists; otherwise nothing.
void backend_guest_heap_prepare(void);
// The mode decided (the decision runs first when needed); its name for logs.
gmem_mode_id gmem_mode(void);
const char *gmem_mode_name(gmem_mode_id m);

// The bytes of the heap shaders may reach: the game's heap size rounded up
// to 64 KiB, or the end of the storage snapshots' ring after it while
// snapshots are on, at most GMEM_SIZE.
uint64_t gmem_span(void);
// The span reaches at least `end` bytes from the heap's base from now on (the
// storage snapshots' ring after the game's heap; 0 ends that); in lazy chunk
// mode, chunks imported short of it are imported again. A reset forgets it.
void gmem_span_reserve(uint64_t end);
// Where the game's heap size comes from: the kernel's, set by
// vk_gmem_heap.cpp where the kernel is linked. A program with a device but
// no kernel has no heap (null).
extern uint64_t (*gmem_heap_size)(void);

// Imports `size` bytes at host address `host` as a storage (and transfer,
// index, vertex) buffer bound at offset 0. 0, or a negative Vulkan result
// (-3 when the import extension is missing or refuses the pointer).
int host_import_ptr(uint64_t host, uint64_t size, VkBuffer *buffer, VkDeviceMemory *memory, bool device_address);
// Whether the imported heap needs the CPU caches cleaned around the GPU's
// use: 1 not coherent, 0 coherent, -1 nothing imported yet.
extern int heap_cc;

// Chunks (windows and lazy modes).
bool gc_import(int chunk);
void gc_remember(int chunk);
int gc_count(void);
int gc_chunk_shift(void);
// The buffer of an imported chunk (its byte 0 is the chunk's start), or null.
VkBuffer gc_buffer(int chunk);
uint64_t gc_imports(void);
bool gc_lazy_misses(void);
// Takes and clears a chunk's shader miss count and its lowest missed address.
uint32_t gc_take_misses(int chunk, uint64_t *lowest);
// Imports the chunks that 8-byte values of a uniform buffer point into.
void gc_scan_pointers(const uint8_t *bytes, uint64_t length);
// Whether a pointer scan of a uniform buffer may still import something.
bool gc_scan_needed(void);

// The GMem and GFast descriptors of a stage set.
void gmem_info(VkDescriptorBufferInfo *out);
void gfast_info(VkDescriptorBufferInfo *out);

// The chunk set for a list of four direct chunks (-1 none), and its bind:
// bind point 0 graphics, 1 compute; `stages` bit 0 vertex, 1 fragment,
// 2 geometry, 5 compute; `storage` the storage bindings of every stage.
VkDescriptorSet gmem_chunk_set(const int32_t direct[4]);
void gmem_chunk_bind(VkCommandBuffer cmd, int bind_point, VkPipelineLayout layout, uint32_t set, uint32_t stages,
                     const st_range (*storage)[ST_STORAGE_SLOTS]);

// Whether shaders can reach all of [offset, offset + length) of the heap
// (lazy mode imports what is missing first).
bool gmem_covers(uint64_t offset, uint64_t length);
// A buffer of the imported heap that the GPU reads the game's bytes at
// [address, address + length) through, without a copy: false unless the
// heap is imported (not mirrored), its memory is host-coherent and one
// buffer holds the whole range (lazy mode imports its chunk first).
bool gmem_source(uint64_t address, uint64_t length, VkBuffer *buffer, VkDeviceSize *offset);
// Copies between the heap and `other`: direction 1 into the heap (region
// destinations are heap offsets), 0 out of it (sources are heap offsets).
void gmem_copy(VkCommandBuffer cmd, VkBuffer other, const VkBufferCopy *regions, uint32_t count, int direction);

// The whole-heap import (one-buffer and window modes), and whether a handle
// is its buffer or memory (vk_gmem_ids.cpp, which the device-fault report
// links on its own).
extern VkBuffer gmem_buf;
extern VkDeviceMemory gmem_mem;
bool vk_is_heap_import(uint64_t handle);

// Drops every import, set and cache, and the mirror's slots and ring (the
// executor's reset, which runs with the GPU idle): the next use imports
// again. The decision stays.
void gmem_reset(void);

// Statistics of the pointer scan; prof_scan_verdicts counts the times
// gc_scan_needed worked its answer out rather than reusing the last one.
extern uint64_t prof_scan_calls, prof_scan_bytes, prof_scan_skipped, prof_scan_verdicts;
extern uint64_t stat_gc_misses;
