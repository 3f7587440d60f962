// The program records every graphics stage reads: the stage slots and a
// program's host record, which keeps for each stage only the addresses of
// its GPU code and control section in game memory (the executor's program
// lookup reads the code from there later).
#pragma once

#include <cstdint>

// Stage slots, also the stage numbers the executor's tables use.
enum nvn_stage : int32_t {
  NVN_STAGE_VERTEX = 0,
  NVN_STAGE_FRAGMENT = 1,
  NVN_STAGE_GEOMETRY = 2,
  NVN_STAGE_TESS_CONTROL = 3,
  NVN_STAGE_TESS_EVALUATION = 4,
  NVN_STAGE_COMPUTE = 5,
  NVN_STAGES = 6,
};

struct program_stage {
  int32_t stage;          // equal to its slot
  uint64_t code;          // guest address of the stage's GPU code
  uint64_t control;       // guest address of its control section
  uint32_t const_offset;  // embedded constants, from the code address; 0 means none
  uint32_t const_size;
};

struct program_host {
  program_stage stages[NVN_STAGES];
  uint32_t stage_mask;  // bit s: slot s is filled
};

// Control-section words the record copies.
enum : uint32_t { PROGRAM_CONST_SIZE_OFFSET = 1788, PROGRAM_CONST_OFFSET_OFFSET = 1792 };
