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

#include "nvn/records/program_records.h"

// The slot of a code block: a shader program header (first word 0x12345678)
// names the stage by its type in bits 10..13 of the word at byte 48; code
// without one is compute code.
int32_t nvn_program_stage_slot(uint64_t code);

// Frees a finalized program's record: run by the render queue's destroy item
// (after every list queued before the Finalize), or at once without a
// render thread. The execution state forgets the record first.
void nvn_program_destroy(program_host *program);
