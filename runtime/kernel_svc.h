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
// One case per handled number; unknown numbers are fatal.
void svc_impl(guest_context *ctx, uint32_t number, uint64_t pc);
