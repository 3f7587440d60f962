// Control flow of translated programs: what the static-stack pass and the
// structurer counted over the process. The analyses themselves are driver steps declared in
// maxwell_emit.h (maxwell_flow_scan, stack_push, stack_pop).
#pragma once

#include <cstdint>

// Why the static-stack pass kept the runtime stacks for a program.
enum maxwell_stack_reason : int {
  MAXWELL_STACK_NO_LABEL = 1,       // a transfer reaches a word that is not a label
  MAXWELL_STACK_DISAGREE = 2,       // two paths reach one label with different stacks
  MAXWELL_STACK_OVERFLOW = 3,       // a 17th entry of one kind
  MAXWELL_STACK_INDIRECT = 4,       // a call, return, or a BRX without a known table
  MAXWELL_STACK_EMPTY_POP = 5,      // a pop finds no entry of its kind
  MAXWELL_STACK_POP_TARGET = 6,     // one pop reached with two different targets
};

struct maxwell_stack_stats {
  uint32_t resolved;    // branchy programs whose stacks became plain jumps
  uint32_t kept;        // branchy programs that kept the runtime stacks
  uint32_t reason[7];   // kept programs by maxwell_stack_reason (entry 0 unused)
};

// The counters of this process so far.
maxwell_stack_stats maxwell_stack_counters(void);

// Programs the structurer was offered (the switch on, the stacks resolved).
struct maxwell_struct_stats {
  uint32_t structured;  // emitted as nested if, else and do-while
  uint32_t kept;        // refused: they kept the state machine
};
maxwell_struct_stats maxwell_struct_counters(void);
