// HLE registry: the link-time tables through which source files contribute
// host implementations of guest functions (hle_impls) and reset hooks
// (resets), the HLE stub slots that stand for host functions at guest
// pseudo-addresses, overrides, and guest symbol lookup by name.
#pragma once

#include <cstdint>

#include "cpu.h"

struct hle_entry {
  const char *name;  // guest symbol exactly as the modules name it
  guest_fn fn;
};

// Hooks run at each reboot in ascending order; link order says nothing about
// the order, so every hook names its place.
enum reset_order {
  RESET_HLE_HEAP = 1,
  RESET_HEAPS,
  RESET_INPUT_RUMBLE,
  RESET_INPUT_REBOOT,
  RESET_MOVIE,
  RESET_PL,
  RESET_STAGE_JUMP,
  RESET_VI,
  RESET_AM,
  RESET_AUDIO,
  RESET_FS,
  RESET_HID,
  RESET_TIME,
  RESET_CMDBUF,
  RESET_NVN_DEVICE,
  RESET_DESC_POOLS,
  RESET_MENU,
};

struct reset_entry {
  void (*fn)(void);
  uint64_t order;  // reset_order
};

#define VELL_CAT2_(a, b) a##b
#define VELL_CAT_(a, b) VELL_CAT2_(a, b)

// HLE_IMPL("nvnQueueFlush", hle_nvnQueueFlush);  at file scope.
#define HLE_IMPL(guest_name, host_fn)                                                        \
  __attribute__((used, section("hle_impls"), aligned(8), no_sanitize("address")))            \
  static const hle_entry VELL_CAT_(hle_impl_rec_, __COUNTER__) = {guest_name, host_fn}

// RT_RESET_HOOK(vi_reset, RESET_VI);  at file scope.
#define RT_RESET_HOOK(hook, order)                                                           \
  __attribute__((used, section("resets"), aligned(8), no_sanitize("address")))               \
  static const reset_entry VELL_CAT_(reset_rec_, __COUNTER__) = {hook, order}

#define HLE_STUB_SLOTS GUEST_HLE_STUB_MAX
#define HLE_MAX_OVERRIDES 1024

struct hle_slot {
  char *name;  // owned copy
  guest_fn fn; // null: no implementation
};

struct hle_override_entry {
  uint64_t addr;
  guest_fn fn;
  void *extra;  // kept, never read
};

// The first hle_impls record with this name, or null (also null when
// CORVHOST_HLE_SKIP is set and is a substring of the name).
guest_fn hle_lookup_impl(const char *name);
// The stub address for a name; the first registration of a name wins.
uint64_t hle_register(const char *name, guest_fn fn);
// The slot name for a stub address in use, else null.
const char *hle_name_at(uint64_t addr);
// Routes one guest address to a host function (consulted before the modules).
extern "C" void hle_override(uint64_t addr, guest_fn fn, void *extra);
// Guest address of a symbol a loaded module defines; fatal when none does.
uint64_t guest_sym(const char *name);
// The host function of every stub without an implementation.
void hle_unimplemented(guest_context *ctx);
// Runs every reset hook in its order; returns how many ran.
int reset_hooks_run(void);

// Read by the dispatcher; written only under the registry's writer lock, with
// the slot filled before the count is raised.
uint32_t hle_slot_count(void);
const hle_slot *hle_slot_at(uint32_t i);
uint32_t hle_override_count(void);
const hle_override_entry *hle_override_at(uint32_t i);
// The dispatcher stores the stub address here just before it hands a stub
// without an implementation to hle_unimplemented.
void hle_set_unimpl_pc(uint64_t pc);
