// Random well-formed compute programs for the structurer's equivalence
// tests: nested conditionals (plain branches and SSY/SYNC pairs), loops
// closed by a backward branch, by PBK/BRK and by PCNT/CONT, breaks and
// continues from any depth of their frame, forward gotos out of nested
// conditionals, BRX through tables in the constant data (forward tables and
// a table that closes a loop), early and predicated EXITs.
//
// Every program ends: each loop has a counter register of its own that
// every way back to the loop head raises, and the loop leaves once the
// counter reaches its bound. The branch stacks stay balanced along every
// path the CPU interpreter follows (a BRK or CONT is only made where the
// innermost stack entry is its own loop's), so the static-stack pass
// resolves them.
//
// Registers: r0 the invocation index (never written), r1..r6 data, r7..r9
// table index and entry, r10..r13 loop counters; p0..p2 data, p3 the
// continue test, p4..p6 loop tests. The words are the ones the interpreter
// of maxwell_flow_interp.h knows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct struct_gen_program {
  std::vector<uint64_t> words;   // control words included, the final self-branch too
  std::vector<uint32_t> consts;  // constant buffer 1: the jump tables
  std::string outline;           // one line per construct, for failure messages
};

struct_gen_program struct_gen(uint32_t seed, int budget = 90);

// Random control-flow graphs, `segments` of them one after another in one
// program (a batch: each segment has registers of its own and starts anew).
// A segment is a run of blocks in program order whose ends are drawn from:
// falling through, a conditional or plain forward branch to any later block
// of the segment (into the middle of any loop or conditional the other
// branches make), a backward branch to any earlier block or the block
// itself, and a predicated EXIT. Every backward branch has a counter of its
// own, raised each time its block ends and tested together with a data
// predicate, so the branch is taken at most its bound times in the whole
// run and every program ends; a forward branch past a loop's head into its
// body makes the graph irreducible. About half the branches to an
// instruction just after a control word name the control word instead.
//
// Registers: r0 the invocation index; segment k has r(1 + 12k) ..
// r(6 + 12k) for data and r(7 + 12k) .. r(12 + 12k) as counters; p0..p2
// data, p3 the backward branch's test. About a third of the programs start
// over once at their end, through a branch to address 0 (the control word
// before the first instruction), counted in r120; at most 8 segments.
struct_gen_program struct_graph_gen(uint32_t seed, int segments = 1);
// The registers a graph program computes.
std::vector<int> struct_graph_registers(int segments);
// The smallest program the else made from a plain branch got wrong: the
// code after the branch that ends a conditional is also reached through a
// branch into that conditional, and falls from there into the code after it.
std::vector<uint64_t> struct_entered_else();
// The same with the entered label one level deeper: inside a conditional
// that the code after the branch opens.
std::vector<uint64_t> struct_entered_nested_else();
// A loop whose head is the program's first instruction, closed by a branch
// to address 0 (the control word before it): r1 counts to 5, r2 = r1 + 0x100.
std::vector<uint64_t> struct_loop_to_start();

// Programs the structurer gives up on although their stacks resolve, with
// invocation-dependent predicates so that both ways of each branch run.
struct struct_give_up {
  const char *what;
  std::vector<uint64_t> words;
};
std::vector<struct_give_up> struct_give_ups();
// `n` nested conditionals, all on p0 (set from the invocation index).
std::vector<uint64_t> struct_nested_ifs(int n);

// Registers worth comparing at the end of a generated program.
inline std::vector<int> struct_gen_registers() { return {1, 2, 3, 4, 5, 6, 10, 11, 12, 13}; }
