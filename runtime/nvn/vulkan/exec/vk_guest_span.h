// Guest memory that GPU work reads or writes on the host's behalf (counter
// reports, readback targets, upload sources) is checked before use: the span
// must lie wholly inside the reserved guest range, or the work is skipped, so
// a bad address from the game never makes the runtime touch host memory.
#pragma once

#include <cstdint>

// [addr, addr + len) lies inside the guest range (overflow-safe; false
// before the range is reserved).
bool vk_guest_span_ok(uint64_t addr, uint64_t len);
// The same, logging a refusal (at most 20 lines per process):
// "[vk] <what> at <addr> (<len> bytes) lies outside guest memory: skipped".
bool vk_guest_span_check(uint64_t addr, uint64_t len, const char *what);
