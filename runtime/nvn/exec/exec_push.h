// One push-constant word of a draw: the translator promotes some
// constant-buffer words to push constants, naming each by its buffer number
// and byte offset; at the draw the word is copied out of the constant buffer
// bound at that number. Pure: the guest-range check comes from the caller.
#pragma once

#include <cstdint>

#include "nvn/exec/exec_state.h"

// Copies the 4-byte word at byte `off` of buffer `buf` into `*dst`. Buffers
// 3 and up are the stage's uniform slots (`slots[buf - 3]`, `count` of them);
// a word naming a buffer below 3 or past the table, an unbound slot, an
// offset past the slot's size (65,536 when the size is 0) or a span that
// `span_ok` refuses leaves `*dst` as it was and reads nothing. Returns
// whether the word was copied.
bool exec_push_word(uint32_t *dst, uint32_t buf, uint32_t off, const st_range *slots, uint32_t count,
                    bool (*span_ok)(uint64_t addr, uint64_t len));
