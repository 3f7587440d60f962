// The NVN device as the game sees it, and the conventions every NVN object
// entry point follows.
//
// Every entry point is a host function hle_<NVN name> registered under the
// NVN name, so that the game's bootstrap loader and GetProcAddress lookups
// find it. It takes the guest context only: integer and pointer arguments in
// x0, x1, ... (x0 is the object the call is about), and answers in x0. A
// 32-bit or boolean result is written zero-extended; an entry point that
// returns nothing leaves x0 as it was. Output pointers the game passes are
// guest addresses and are written directly.
//
// NVN objects live in game memory at the size the game reserves. Builders and
// objects without a host record keep plain fields there, laid out by each
// object's own file. An object with a host record (memory pool, sync,
// program, window; textures, samplers and their pools) holds a pointer to it
// in its first 64-bit word once initialised.
//
// The device itself has no host record: all device state is process-wide.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "cpu.h"
#include "core/loader/hle_registry.h"
#include "nvn/vulkan/device/vk_backend_info.h"

// Declares an entry point, registers it under its NVN name and opens its body.
#define NVN_ENTRY(name)                            \
  extern "C" void hle_##name(guest_context *ctx); \
  HLE_IMPL(#name, hle_##name);                     \
  extern "C" void hle_##name(guest_context *ctx)

// An entry point that accepts the call and does nothing (x0 unchanged).
#define NVN_NOOP(name)                        \
  extern "C" void hle_##name(guest_context *); \
  HLE_IMPL(#name, hle_##name);                 \
  extern "C" void hle_##name(guest_context *) {}

// An entry point that only answers a constant.
#define NVN_CONST(name, value) \
  NVN_ENTRY(name) { ctx->x[0] = (value); }

// A plain field of a game object (builders, buffers, events).
template <class T>
inline T *nvn_obj(uint64_t object) {
  return static_cast<T *>(guest_ptr(object));
}

// The first word of an NVN object, where an initialised object keeps its host
// record. Read and written atomically: a record may be created lazily by one
// thread while another looks at it.
inline std::atomic_ref<uint64_t> nvn_first_word(uint64_t object) {
  return std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(guest_ptr(object)));
}
template <class T>
inline T *nvn_record(uint64_t object) {
  return object ? reinterpret_cast<T *>(nvn_first_word(object).load(std::memory_order_acquire)) : nullptr;
}

// A zeroed host record; fatal when the host is out of memory.
[[noreturn]] void nvn_out_of_memory(const char *what, uint64_t bytes);
template <class T>
T *nvn_new_record(const char *what) {
  void *p = calloc(1, sizeof(T));
  if (!p) nvn_out_of_memory(what, sizeof(T));
  return new (p) T();
}
template <class T>
void nvn_free_record(T *record) {
  if (!record) return;
  record->~T();
  free(record);
}

// The device's property table: 65 values indexed by property number.
enum { NVN_DEVICE_INTEGERS = 65 };
extern const int32_t nvn_device_integer[NVN_DEVICE_INTEGERS];

// Texture, sampler and image handles: bits 0..19 a texture-pool slot, bits
// 20..31 a sampler-pool slot, bits 32..63 zero.
inline uint64_t nvn_texture_handle(uint64_t texture_id, uint64_t sampler_id) {
  return (texture_id & 0xFFFFFu) | static_cast<uint32_t>(sampler_id << 20);
}

// GPU ticks (614.4 MHz) to nanoseconds, rounded down; the product is 128-bit.
inline uint64_t nvn_ticks_to_ns(uint64_t ticks) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 625u / 384u);
}

// The modes last set by the game, window origin (0 lower left) and depth
// mode (0 the default), are kept where the draw path and the presentation
// read them: nvn_window_origin() and nvn_depth_mode() (vk_backend_info.h).

// The debug id of a new buffer or texture: 1, 2, 3, ... for the process.
uint64_t nvn_next_debug_id(void);

// Reset hook of a reboot: both modes back to 0. Device initialisation is not
// run again and debug ids keep counting.
void nvn_device_reset(void);

// The back end's start, at the game's first device initialisation: waits
// until the window loop has made the window and the device. The present path
// sets it; without it there is nothing to wait for.
extern void (*g_nvn_backend_init_hook)(void);
