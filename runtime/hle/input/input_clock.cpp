/*
 * Reads the time through one atomic function pointer, with SDL's tick count while it is null, so
 * the clock can be replaced while other threads read it.
 */
#include "hle/input/input_clock.h"

#include <SDL3/SDL.h>

#include <atomic>

namespace {
std::atomic<uint64_t (*)(void)> g_clock{nullptr};
}

uint64_t input_now_ms(void) {
  uint64_t (*fn)(void) = g_clock.load(std::memory_order_relaxed);
  return fn ? fn() : SDL_GetTicks();
}

void input_clock_set(uint64_t (*now_ms)(void)) { g_clock.store(now_ms); }

bool input_clock_set_if_unset(uint64_t (*now_ms)(void)) {
  uint64_t (*none)(void) = nullptr;
  return g_clock.compare_exchange_strong(none, now_ms);
}
