// The milliseconds the input layer measures its deadlines in (binding
// captures, rumble refreshes, the last presented frame): SDL's tick count,
// which tests replace with a clock of their own.
#pragma once

#include <cstdint>

uint64_t input_now_ms(void);
// Null restores SDL's clock.
void input_clock_set(uint64_t (*now_ms)(void));
// Sets the clock only where none was set (a test's own clock stays); true
// when it took.
bool input_clock_set_if_unset(uint64_t (*now_ms)(void));
