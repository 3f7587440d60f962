// Kernel calls: the translated game turns every `svc` instruction into a call
// of rt_svc with its guest context, the call number and the guest PC. Inputs
// are the context's x0..x7; x0 receives the result code, x1 and x2 outputs.
#pragma once

#include <cstdint>

#include "cpu.h"

// The memory information record that QueryMemory writes (the console's layout).
struct kmemory_info {
  uint64_t base;
  uint64_t size;
  uint32_t type;
  uint32_t attribute;
  uint32_t perm;
  uint32_t ipc_refs;
  uint32_t device_refs;
  uint32_t pad;
};
static_assert(sizeof(kmemory_info) == 40, "memory information record is 40 bytes");

extern "C" void rt_svc(guest_context *ctx, uint32_t number, uint64_t pc);

// SleepThread sleeps in slices of at most 50 ms, so that a reboot ends a long
// sleep within one slice: the end of the slice that starts at `now` of a
// sleep until `end` (now < end).
constexpr uint64_t kSleepSliceNs = 50000000ull;
uint64_t kernel_sleep_slice_end(uint64_t now, uint64_t end);
// One case per handled number; unknown numbers are fatal.
void svc_impl(guest_context *ctx, uint32_t number, uint64_t pc);
