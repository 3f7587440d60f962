// Random well-formed programs (see maxwell_struct_gen.h).
#include "maxwell_struct_gen.h"

#include <random>

#include "maxwell_asm.h"

namespace {

using namespace mxa;

// SHL d = a << imm (immediate form).
form shl_imm(unsigned d, unsigned a, uint32_t imm) {
  return word(uint64_t(0x3848) << 48 | uint64_t(imm & 31) << 20 | 0x7ull << 16 | uint64_t(a) << 8 | d);
}

enum { kMaxLoops = 3, kEntries = 8 };

struct loop_info {
  int counter;         // register
  int test;            // predicate of the latch
  bool bound_tid;      // bound is r0 (else the immediate)
  uint32_t bound;
  std::string head;    // a branch here raises the counter first
  bool continuable;    // a loop closed by a backward branch: continue is a BRA to head
};

// What a statement may jump to: gotos and breaks stay inside the stack
// frame they start in.
struct frame {
  std::vector<std::string> escapes;  // forward labels of enclosing conditionals and loops
  std::vector<loop_info> loops;      // backward-branch loops of this frame (continue targets)
  bool brk = false;                  // the innermost stack entry is a PBK loop's
  bool cont = false;                 // ... a PCNT loop's
};

struct table {
  uint32_t offset;                   // byte offset in constant buffer 1
  std::string brx;                   // label of the BRX
  std::vector<std::string> entries;  // target label per entry
};

struct gen {
  std::mt19937 rng;
  mx_program p;
  std::vector<table> tables;
  uint32_t next_offset = 0;
  int labels = 0;
  int budget = 90;   // instructions left
  int loops = 0;     // loops open
  bool in_pcnt = false;
  std::string outline;

  explicit gen(uint32_t seed) : rng(seed) {}

  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  std::string label() { return "L" + std::to_string(labels++); }
  void note(int depth, const std::string &what) { outline += std::string(size_t(depth) * 2, ' ') + what + "\n"; }
  void add(form f, unsigned pred = 7, bool neg = false) {
    p.add(std::move(f), pred, neg);
    budget--;
  }
  int data_reg() { return 1 + pick(6); }
  // A data predicate, maybe negated, for a conditional transfer.
  std::pair<unsigned, bool> cond() { return {unsigned(pick(3)), chance(40)}; }

  void value() {
    switch (pick(4)) {
      case 0:
        add(mov32i(unsigned(data_reg()), uint32_t(pick(64))));
        break;
      case 1: {
        const auto [pr, ng] = cond();
        add(iadd32i(unsigned(data_reg()), unsigned(data_reg()), uint32_t(1 + pick(50))), chance(30) ? pr : 7, ng);
        break;
      }
      case 2:
        add(iadd32i(unsigned(data_reg()), unsigned(chance(50) ? 0 : data_reg()), uint32_t(pick(9))));
        break;
      default:
        if (chance(50))
          add(isetp_imm(unsigned(pick(3)), unsigned(pick(7)), uint32_t(pick(40)), cmp(1 + pick(6))));
        else
          add(isetp_reg(unsigned(pick(3)), unsigned(pick(7)), unsigned(pick(7)), cmp(1 + pick(6))));
        break;
    }
  }

  void list(frame &f, int depth) {
    const int n = 1 + pick(3);
    for (int k = 0; k < n && budget > 0; k++) statement(f, depth);
  }

  void statement(frame &f, int depth) {
    const bool deep = depth >= 4 || budget < 12;
    const int choice = deep ? pick(3) : pick(17);
    switch (choice) {
      case 0:
      case 1:
        value();
        value();
        return;
      case 2:
        if (chance(50)) exit_early(depth);
        else value();
        return;
      case 3:
        if_then(f, depth);
        return;
      case 4:
        if_else(f, depth);
        return;
      case 5:
        ssy_if(depth);
        return;
      case 6:
      case 7:
        if (loops < kMaxLoops) bra_loop(f, depth);
        return;
      case 8:
        if (loops < kMaxLoops) pbk_loop(depth, false);
        return;
      case 9:
        if (loops < kMaxLoops && !in_pcnt) pbk_loop(depth, true);
        return;
      case 10:
        brx_switch(f, depth);
        return;
      case 11:
        if (loops < kMaxLoops) brx_loop(f, depth);
        return;
      case 12:
        if (f.brk) {
          const auto [pr, ng] = cond();
          note(depth, "break");
          add(brk(), pr, ng);
        }
        return;
      case 13:
        if (f.cont) {
          const auto [pr, ng] = cond();
          note(depth, "cont");
          add(cont(), pr, ng);
        }
        return;
      case 14:
        if (!f.loops.empty()) {
          const loop_info &l = f.loops[size_t(pick(int(f.loops.size())))];
          note(depth, "continue " + l.head);
          latch_test(l, 3);
          add(bra(l.head), 3);
        }
        return;
      case 15:
      case 16:
        if (!f.escapes.empty()) {
          const std::string &to = f.escapes[size_t(pick(int(f.escapes.size())))];
          const auto [pr, ng] = cond();
          note(depth, "goto " + to);
          add(bra(to), pr, ng);
        }
        return;
    }
  }

  void exit_early(int depth) {
    const auto [pr, ng] = cond();
    note(depth, "exit");
    // Rarely unconditional: what follows is then never reached.
    if (chance(5))
      add(exit_());
    else
      add(exit_(), pr, ng);
  }

  void if_then(frame &f, int depth) {
    const std::string end = label();
    const auto [pr, ng] = cond();
    note(depth, "if -> " + end);
    add(bra(end), pr, ng);
    f.escapes.push_back(end);
    list(f, depth + 1);
    f.escapes.pop_back();
    p.label(end);
  }

  void if_else(frame &f, int depth) {
    const std::string other = label(), end = label();
    const auto [pr, ng] = cond();
    note(depth, "if-else -> " + other + ", " + end);
    add(bra(other), pr, ng);
    f.escapes.push_back(end);
    list(f, depth + 1);
    add(bra(end));
    p.label(other);
    list(f, depth + 1);
    f.escapes.pop_back();
    p.label(end);
  }

  void ssy_if(int depth) {
    const std::string other = label(), join = label();
    const auto [pr, ng] = cond();
    note(depth, "ssy -> " + other + ", " + join);
    add(ssy(join));
    add(bra(other), pr, ng);
    frame inner;
    list(inner, depth + 1);
    add(sync_());
    p.label(other);
    frame inner2;
    list(inner2, depth + 1);
    add(sync_());
    p.label(join);
  }

  loop_info open_loop() {
    loop_info l;
    l.counter = 10 + loops;
    l.test = 4 + loops;
    l.bound_tid = chance(30);
    l.bound = uint32_t(1 + pick(4));
    l.head = label();
    l.continuable = false;
    loops++;
    add(mov32i(unsigned(l.counter), 0));
    return l;
  }

  // Predicate `pred` = counter below its bound.
  void latch_test(const loop_info &l, int pred) {
    if (l.bound_tid)
      add(isetp_reg(unsigned(pred), unsigned(l.counter), 0, LT));
    else
      add(isetp_imm(unsigned(pred), unsigned(l.counter), l.bound, LT));
  }

  void head(const loop_info &l) {
    p.label(l.head);
    add(iadd32i(unsigned(l.counter), unsigned(l.counter), 1));
  }

  void bra_loop(frame &f, int depth) {
    loop_info l = open_loop();
    l.continuable = true;
    const std::string after = label();
    note(depth, "loop " + l.head + " -> " + after);
    head(l);
    f.loops.push_back(l);
    f.escapes.push_back(after);
    list(f, depth + 1);
    f.escapes.pop_back();
    f.loops.pop_back();
    latch_test(l, l.test);
    add(bra(l.head), unsigned(l.test));
    p.label(after);
    loops--;
  }

  // PBK ... BRK, with PCNT ... CONT when `pcnt`: the CONT target is the
  // latch, which raises the counter.
  void pbk_loop(int depth, bool pcnt) {
    loop_info l = open_loop();
    const std::string out = label(), latch = label();
    note(depth, std::string(pcnt ? "pcnt" : "pbk") + " loop " + l.head + " -> " + out);
    add(pbk(out));
    if (pcnt) add(mxa::pcnt(latch));
    p.label(l.head);
    frame inner;
    inner.brk = true;
    inner.cont = pcnt;
    const bool was = in_pcnt;
    in_pcnt = in_pcnt || pcnt;
    list(inner, depth + 1);
    in_pcnt = was;
    p.label(latch);
    add(iadd32i(unsigned(l.counter), unsigned(l.counter), 1));
    latch_test(l, l.test);
    if (chance(50)) {
      add(bra(l.head), unsigned(l.test));
      add(brk());
    } else {
      add(brk(), unsigned(l.test), true);
      add(bra(l.head));
    }
    p.label(out);
    loops--;
  }

  // Index register 9 = sel * 4, entry in r8 from the table at `offset`.
  void load_entry(unsigned sel, uint32_t offset) {
    add(shl_imm(9, sel, 2));
    add(ldc(8, 9, 1, offset));
  }

  void brx_switch(frame &f, int depth) {
    const int cases = 2 + pick(3);
    std::vector<std::string> names;
    for (int k = 0; k < cases; k++) names.push_back(label());
    const std::string end = label(), at = label();
    table t{next_offset, at, {}};
    next_offset += 4 * kEntries;
    for (int e = 0; e < kEntries; e++) t.entries.push_back(names[size_t(pick(cases))]);
    // The first case is always taken by someone, so the table starts there.
    t.entries[0] = names[0];
    note(depth, "brx switch " + std::to_string(cases) + " -> " + end);
    // Index by the invocation, or by a loop counter (at most 4 here).
    load_entry(loops > 0 && chance(50) ? unsigned(10 + pick(loops)) : 0u, t.offset);
    p.label(at);
    add(brx(8));
    f.escapes.push_back(end);
    for (int k = 0; k < cases; k++) {
      p.label(names[size_t(k)]);
      list(f, depth + 1);
      if (k + 1 < cases && chance(60)) add(bra(end));
    }
    f.escapes.pop_back();
    p.label(end);
    tables.push_back(t);
  }

  // A loop closed by a BRX whose table goes back to the head or on.
  void brx_loop(frame &f, int depth) {
    loop_info l = open_loop();
    const std::string out = label(), at = label();
    note(depth, "brx loop " + l.head + " -> " + out);
    head(l);
    l.continuable = true;
    f.loops.push_back(l);
    f.escapes.push_back(out);
    list(f, depth + 1);
    f.escapes.pop_back();
    f.loops.pop_back();
    latch_test(l, l.test);
    add(mov32i(7, 1));
    add(mov32i(7, 0), unsigned(l.test));
    table t{next_offset, at, {l.head, out}};
    next_offset += 8;
    load_entry(7, t.offset);
    p.label(at);
    add(brx(8));
    p.label(out);
    tables.push_back(t);
    loops--;
  }
};

// ISETP p = (a <cmp> imm) && q (q negated when nq): the test of a counted
// backward branch.
form isetp_and(unsigned p, unsigned a, uint32_t imm, cmp c, unsigned q, bool nq) {
  return word(uint64_t(0x366) << 52 | uint64_t(c) << 49 | uint64_t(nq) << 42 | uint64_t(q & 7) << 39 |
              uint64_t(imm & 0x7FFFF) << 20 | uint64_t(a) << 8 | uint64_t(p) << 3 | 7);
}

enum { kGraphRegs = 12, kGraphCounters = 6 };
// Above the registers of the most segments a program has (8).
constexpr unsigned kRestartCounter = 120;

struct graph_gen {
  std::mt19937 rng;
  mx_program p;
  std::string outline;
  int segment = 0;

  explicit graph_gen(uint32_t seed) : rng(seed) {}
  int pick(int n) { return int(rng() % uint32_t(n)); }
  bool chance(int percent) { return pick(100) < percent; }
  unsigned base() const { return unsigned(1 + kGraphRegs * segment); }
  unsigned data() { return base() + unsigned(pick(6)); }
  std::string block(int j) const { return "S" + std::to_string(segment) + "B" + std::to_string(j); }
  void note(const std::string &what) { outline += "  " + what + "\n"; }

  void value() {
    const unsigned pr = unsigned(pick(3));
    const bool ng = chance(40);
    switch (pick(5)) {
      case 0:
        p.add(mov32i(data(), uint32_t(pick(64))));
        break;
      case 1:
        p.add(iadd32i(data(), data(), uint32_t(1 + pick(50))), chance(40) ? pr : 7, ng);
        break;
      case 2:
        p.add(iadd32i(data(), chance(50) ? 0 : data(), uint32_t(pick(9))));
        break;
      default:
        if (chance(50))
          p.add(isetp_imm(unsigned(pick(3)), chance(30) ? 0 : data(), uint32_t(pick(40)), cmp(1 + pick(6))));
        else
          p.add(isetp_reg(unsigned(pick(3)), data(), chance(30) ? 0 : data(), cmp(1 + pick(6))));
        break;
    }
  }

  // How block j ends: the kind, its target, predicate and bound.
  struct ending {
    enum kind_t { FALLS, IF_GOTO, GOTO, BACK, EXIT } kind;
    int target;
    unsigned pred;
    bool neg, with_data;
    uint32_t bound;
  };

  void run(int n) {
    std::vector<ending> ends;
    int counters = 0;
    for (int j = 0; j < n; j++) {
      const int roll = pick(100);
      ending e{ending::FALLS, j + 1 + pick(n - j), unsigned(pick(3)), chance(40), chance(60), uint32_t(1 + pick(3))};
      // Forward targets are any later block or the segment's end (block n).
      if (roll < 30) e.kind = ending::FALLS;
      else if (roll < 55) e.kind = ending::IF_GOTO;
      else if (roll < 67) e.kind = ending::GOTO;
      else if (roll < 92 && counters < kGraphCounters) e.kind = ending::BACK, e.target = pick(j + 1), counters++;
      else if (roll < 96) e.kind = ending::EXIT;
      ends.push_back(e);
    }
    // The segment's start: its data from the invocation index, its
    // predicates, the counters it uses at 0.
    for (unsigned r = 0; r < 6; r++) {
      if (chance(50))
        p.add(iadd32i(base() + r, 0, uint32_t(pick(8))));
      else
        p.add(mov32i(base() + r, uint32_t(pick(16))));
    }
    for (unsigned pr = 0; pr < 3; pr++)
      p.add(isetp_imm(pr, chance(70) ? 0 : base() + unsigned(pick(6)), uint32_t(pick(8)), cmp(1 + pick(6))));
    for (int c = 0; c < counters; c++) p.add(mov32i(base() + 6 + unsigned(c), 0));
    note("segment " + std::to_string(segment) + ", " + std::to_string(n) + " blocks");
    int counter = 0;
    for (int j = 0; j < n; j++) {
      p.label(block(j));
      const int values = pick(3);
      for (int v = 0; v < values; v++) value();
      const ending &e = ends[size_t(j)];
      const std::string when = "p" + std::to_string(e.pred) + (e.neg ? " is false" : "");
      switch (e.kind) {
        case ending::FALLS:
          note(block(j) + " falls through");
          break;
        case ending::IF_GOTO:
          note(block(j) + " if " + when + " goto " + block(e.target));
          p.add(bra(block(e.target)), e.pred, e.neg);
          break;
        case ending::GOTO:
          note(block(j) + " goto " + block(e.target));
          p.add(bra(block(e.target)));
          break;
        case ending::BACK: {
          const unsigned c = base() + 6 + unsigned(counter++);
          note(block(j) + " back to " + block(e.target) + " at most " + std::to_string(e.bound) + " times" +
               (e.with_data ? " while " + when : ""));
          p.add(iadd32i(c, c, 1));
          p.add(isetp_and(3, c, e.bound + 1, LT, e.with_data ? e.pred : 7, e.with_data && e.neg));
          p.add(bra(block(e.target)), 3);
          break;
        }
        case ending::EXIT:
          note(block(j) + " exit if " + when);
          p.add(exit_(), e.pred, e.neg);
          break;
      }
    }
    p.label(block(n));
  }
};

}  // namespace

struct_gen_program struct_graph_gen(uint32_t seed, int segments) {
  graph_gen g(seed);
  g.p.add(s2r_tid(0));
  for (g.segment = 0; g.segment < segments; g.segment++) g.run(3 + g.pick(12));
  // Some programs start over once: a branch to address 0, the control word
  // before the first instruction, which means that instruction. Its counter
  // is a register no segment sets, so the start does not reset it.
  if (g.chance(30)) {
    g.note("back to the first instruction once, through address 0");
    g.p.add(iadd32i(kRestartCounter, kRestartCounter, 1));
    g.p.add(isetp_imm(3, kRestartCounter, 2, LT));
    g.p.add(transfer_to(0xE24, 0x00), 3);
  }
  g.p.add(exit_());
  g.p.add(self_branch());
  struct_gen_program out;
  out.words = g.p.words();
  // A branch to the instruction just after a control word may name the
  // control word itself, which means that instruction: about half of them do.
  for (size_t i = 0; i < out.words.size(); i++) {
    const uint64_t w = out.words[i];
    if (i % 4 == 0 || (w >> 52) != 0xE24) continue;
    const uint32_t pc = uint32_t(i * 8);
    const uint32_t t = pc + 8 + uint32_t(int32_t(uint32_t(w >> 20) << 8) >> 8);
    if (t % 32 == 8 && g.chance(50)) out.words[i] = (w & ~(uint64_t(0xFFFFFF) << 20)) | rel(pc, t - 8);
  }
  out.outline = g.outline;
  return out;
}

std::vector<uint64_t> struct_loop_to_start() {
  mx_program p;
  p.add(iadd32i(1, 1, 1));             // 0x08, the first instruction: r1 += 1
  p.add(isetp_imm(3, 1, 5, LT));       // 0x10: p3 = r1 < 5
  p.add(transfer_to(0xE24, 0x00), 3);  // 0x18: @p3 BRA to the control word at 0, meaning 0x08
  p.add(iadd32i(2, 1, 0x100));         // 0x28: r2 = r1 + 0x100
  p.add(exit_()).add(self_branch());
  return p.words();
}

std::vector<int> struct_graph_registers(int segments) {
  std::vector<int> out;
  for (int r = 1; r <= kGraphRegs * segments; r++) out.push_back(r);
  out.push_back(int(kRestartCounter));
  return out;
}

std::vector<uint64_t> struct_entered_else() {
  // b0: @p1 BRA b3;  b1: @p0 BRA b5;  b2;  b3: @p2 BRA b7;  b4: BRA end;
  // b5;  b6;  b7: the code the path b1 -> b5 -> b6 must reach;  end.
  mx_program p;
  p.add(s2r_tid(0)).add(isetp_imm(0, 0, 4, LT)).add(isetp_imm(1, 0, 2, GE)).add(isetp_imm(2, 0, 6, LT));
  p.add(bra("b3"), 1);
  p.label("b1").add(iadd32i(1, 1, 1)).add(bra("b5"), 0);
  p.label("b2").add(iadd32i(1, 1, 2));
  p.label("b3").add(iadd32i(1, 1, 4)).add(bra("b7"), 2);
  p.label("b4").add(iadd32i(1, 1, 8)).add(bra("end"));
  p.label("b5").add(iadd32i(1, 1, 16));
  p.label("b6").add(iadd32i(1, 1, 32));
  p.label("b7").add(iadd32i(1, 1, 64));
  p.label("end").add(exit_()).add(self_branch());
  return p.words();
}

std::vector<uint64_t> struct_entered_nested_else() {
  // b0: @p1 BRA b3;  b1: @p0 BRA b6;  b2;  b3: @p2 BRA b8;  b4: BRA end;
  // b5: @p3 BRA b7;  b6;  b7;  b8: the code the path b1 -> b6 -> b7 must
  // reach;  end. The label of b6 stands inside the conditional b5 opens,
  // one level below the code that follows the branch of b4.
  mx_program p;
  p.add(s2r_tid(0)).add(isetp_imm(0, 0, 4, LT)).add(isetp_imm(1, 0, 2, GE)).add(isetp_imm(2, 0, 6, LT));
  p.add(isetp_imm(3, 0, 1, EQ));
  p.add(bra("b3"), 1);
  p.label("b1").add(iadd32i(1, 1, 1)).add(bra("b6"), 0);
  p.label("b2").add(iadd32i(1, 1, 2));
  p.label("b3").add(iadd32i(1, 1, 4)).add(bra("b8"), 2);
  p.label("b4").add(iadd32i(1, 1, 8)).add(bra("end"));
  p.label("b5").add(iadd32i(1, 1, 16)).add(bra("b7"), 3);
  p.label("b6").add(iadd32i(1, 1, 32));
  p.label("b7").add(iadd32i(1, 1, 64));
  p.label("b8").add(iadd32i(1, 1, 128));
  p.label("end").add(exit_()).add(self_branch());
  return p.words();
}

struct_gen_program struct_gen(uint32_t seed, int budget) {
  gen g(seed);
  g.budget = budget;
  g.add(s2r_tid(0));
  for (int r = 1; r <= 6; r++) {
    if (g.chance(50))
      g.add(iadd32i(unsigned(r), 0, uint32_t(g.pick(8))));
    else
      g.add(mov32i(unsigned(r), uint32_t(g.pick(16))));
  }
  for (unsigned pr = 0; pr < 3; pr++) g.add(isetp_imm(pr, unsigned(g.pick(4)), uint32_t(g.pick(8)), cmp(1 + g.pick(6))));
  frame top;
  while (g.budget > budget / 3) g.list(top, 0);
  g.add(exit_());
  g.p.add(self_branch());

  struct_gen_program out;
  out.words = g.p.words();
  out.outline = g.outline;
  out.consts.assign(g.next_offset / 4, 0);
  for (const table &t : g.tables) {
    const uint32_t base = g.p.at(t.brx) + 8;
    for (size_t e = 0; e < t.entries.size(); e++) out.consts[t.offset / 4 + e] = g.p.at(t.entries[e]) - base;
  }
  return out;
}

std::vector<uint64_t> struct_nested_ifs(int n) {
  mx_program p;
  p.add(s2r_tid(0)).add(isetp_imm(0, 0, 3, LT));
  for (int k = n; k > 0; k--) p.add(bra("j" + std::to_string(k)), 0, k % 2 == 0);
  for (int k = 1; k <= n; k++) p.add(iadd32i(1, 1, uint32_t(k))).label("j" + std::to_string(k));
  p.add(exit_()).add(self_branch());
  return p.words();
}

std::vector<struct_give_up> struct_give_ups() {
  std::vector<struct_give_up> out;
  {
    // Never reached, so the stacks resolve, but the block has no target.
    mx_program p;
    p.add(s2r_tid(0)).add(isetp_imm(0, 0, 4, LT)).add(bra("x"), 0).add(iadd32i(1, 1, 1));
    p.label("x").add(iadd32i(1, 1, 2)).add(exit_()).add(transfer_to(0xE24, 0x800), 0).add(self_branch());
    out.push_back({"a branch past the program's end after the exit", p.words()});
  }
  {
    mx_program p;
    p.add(s2r_tid(0)).add(isetp_imm(0, 0, 4, LT)).add(bra("x"), 0).add(iadd32i(1, 1, 1));
    p.label("x").add(iadd32i(1, 1, 2)).add(exit_()).add(sync_()).add(self_branch());
    out.push_back({"a SYNC that no path reaches", p.words()});
  }
  out.push_back({"257 nested conditionals", struct_nested_ifs(257)});
  return out;
}
