// The list executor's tests link the walk without the parts it hands records
// to; these doubles note the dispatch and snapshot calls in the stand-ins'
// call log, as the stand-ins of the other neighbours do.
#include <cstdint>

#include "nvn/exec/exec_compute.h"
#include "support/exec_call_log.h"

struct texture_host;

const char *snap_reason = "?";
// Every slot valid, so that each invalidation the walk makes reaches the
// double.
uint8_t snap_valid = 0xFF;

const char *snapshots_invalidate_slots(const texture_host *texture) {
  exec_ph_note("snapshots_invalidate", reinterpret_cast<uint64_t>(texture), reinterpret_cast<uint64_t>(snap_reason), 0,
               0);
  return snap_reason;
}

void dispatch_compute(uint32_t x, uint32_t y, uint32_t z) { exec_ph_note("dispatch_compute", x, y, z, 0); }
