// A CPU interpreter of the guest words the control-flow tests use, written
// from what the instructions do, not from the text the translator emits:
// one invocation at a time, with the three branch stacks as rings of 16
// entries (what translated programs keep; a 17th push overwrites the
// oldest entry).
//
// Words: BRA, BRX, SSY, PBK, PCNT, SYNC, BRK, CONT, EXIT, NOP, and for values
// and predicates MOV32I, MOV (immediate or constant buffer), IADD32I, SHL
// (immediate), ISETP (register or immediate), S2R of the invocation index,
// and 32-bit LDC from constant buffers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct flow_interp_input {
  const uint64_t *words = nullptr;  // the instruction area
  uint32_t nwords = 0;              // words of the program (maxwell_program_words)
  std::vector<uint32_t> cb[18];     // constant buffers as the program reads them
  uint32_t tid[3] = {0, 0, 0};      // invocation within the work group
};

struct flow_interp_state {
  std::array<uint32_t, 256> r{};  // r255 reads 0
  bool p[8] = {false, false, false, false, false, false, false, true};
  uint64_t steps = 0;             // instructions executed
};

// Runs until EXIT or the end of the program; false (with a reason) on a word
// it does not know or when the program runs away (more than `max_steps`).
bool flow_interp_run(const flow_interp_input &in, flow_interp_state &out, std::string &error,
                     uint64_t max_steps = 1000000);
