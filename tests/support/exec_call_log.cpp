// The executor fakes' call log (exec_call_log.h); it fakes nothing itself.
#include "exec_call_log.h"

#include <mutex>

namespace {

// Calls go into a fixed ring under one lock, each at the running total modulo EXEC_PH_LOG, so new
// calls overwrite the oldest. Clearing resets just the total.
std::mutex g_ph_lock;
exec_ph_call g_ph_ring[EXEC_PH_LOG];
uint64_t g_ph_total = 0;

}  // namespace

void exec_ph_note(const char *what, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  g_ph_ring[g_ph_total % EXEC_PH_LOG] = {what, {a0, a1, a2, a3}};
  g_ph_total++;
}

int exec_ph_calls(exec_ph_call *out, int max, uint64_t *total) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  if (total) *total = g_ph_total;
  const uint64_t kept = g_ph_total < EXEC_PH_LOG ? g_ph_total : EXEC_PH_LOG;
  int n = 0;
  // With 300 calls noted and 256 kept, i runs from 44 to 299; a smaller max drops the newest.
  for (uint64_t i = g_ph_total - kept; i < g_ph_total && n < max; i++) out[n++] = g_ph_ring[i % EXEC_PH_LOG];
  return n;
}

void exec_ph_clear(void) {
  std::lock_guard<std::mutex> l(g_ph_lock);
  g_ph_total = 0;
}
