// The replay time (see interp_time.h). Read from any thread, so the running
// replay's start and the total are atomic.
#include "nvn/queue/interp_time.h"

#include <atomic>

namespace {
std::atomic<uint64_t> rp_since{0};
std::atomic<uint64_t> rp_total_ns{0};
}  // namespace

void interp_replay_time_start(uint64_t now) { rp_since.exchange(now); }

void interp_replay_time_stop(uint64_t dt) {
  rp_total_ns.fetch_add(dt);
  rp_since.exchange(0);
}

uint64_t interp_replay_ns(uint64_t now) {
  const uint64_t since = rp_since.load();
  return rp_total_ns.load() + (since && now > since ? now - since : 0);
}
