// NVN programs: which compiled shader code belongs to which stage.
//
// The game supplies each stage as GPU code in its own memory plus a control
// section. The program's record keeps only the addresses (the executor's
// program lookup reads the code from game memory later); nothing is
// translated or checked here. Command lists that bind a program hold its
// record's address, so a finalized program's record is freed on the render
// thread behind every list queued before the Finalize.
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

// The slot of a code block: a shader program header (first word 0x12345678)
// names the stage by its type in bits 10..13 of the word at byte 48; code
// without one is compute code.
int32_t nvn_program_stage_slot(uint64_t code);

// Frees a finalized program's record: run by the render queue's destroy item
// (after every list queued before the Finalize), or at once without a
// render thread. The execution state forgets the record first.
void nvn_program_destroy(program_host *program);
