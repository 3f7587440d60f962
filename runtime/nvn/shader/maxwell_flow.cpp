// Control flow: the label scan, jump tables read from the program's constant
// data (with the search for the constant load that feeds an indirect
// branch), the static-stack pass that turns SYNC, BRK and CONT into plain
// jumps where every path agrees, and the text of KIL, EXIT, BRA, SSY, PBK,
// PCNT, SYNC, CONT, BRK and BRX.
#include "nvn/shader/maxwell_flow.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/shader/maxwell_emit.h"

namespace {

enum : uint32_t {
  TOP_BRA = 0xE24,
  TOP_BRX = 0xE25,
  TOP_SSY = 0xE29,
  TOP_PBK = 0xE2A,
  TOP_PCNT = 0xE2B,
  TOP_EXIT = 0xE30,
  TOP_BRK = 0xE34,
  TOP_CONT = 0xE35,
};

enum : uint8_t { KIND_SSY = 0, KIND_PBK = 1, KIND_PCNT = 2 };

inline uint32_t top12(uint64_t w) { return uint32_t(w >> 52); }
inline bool is_sync(uint64_t w) { return ((w >> 48) & 0xFFF8) == 0xF0F8; }
inline bool bit5(uint64_t w) { return (w >> 5) & 1; }
inline int64_t offset24(uint64_t w) { return int64_t(int32_t(mx_bits(w, 20, 24) << 8) >> 8); }
inline unsigned guard(uint64_t w) { return mx_bits(w, 16, 4); }
inline bool unconditional(uint64_t w) { return guard(w) == 0x7; }
// BRA and KIL also test the condition code in bits 0..4; 0xF is "always".
inline bool cc_tested(uint64_t w) { return mx_bits(w, 0, 5) != 0xF; }
inline bool never_runs(uint64_t w) { return guard(w) == 0xF; }

// A relative target; a target on a control word means the instruction after it.
int64_t branch_target(uint64_t w, uint64_t pc) {
  int64_t t = int64_t(pc) + 8 + offset24(w);
  if (t >= 0 && t % 32 == 0) t += 8;
  return t;
}

bool is_push(uint64_t w) {
  const uint32_t t = top12(w);
  return (t == TOP_SSY || t == TOP_PBK || t == TOP_PCNT) && !bit5(w);
}

maxwell_stack_stats g_stats;

// ---- Jump tables ----

// Words of the program that hold a BRX.
bool is_brx(const maxwell_ctx *ctx, uint32_t i) { return i % 4 != 0 && top12(ctx->words[i]) == TOP_BRX; }

void mark_all(maxwell_ctx *ctx) { memset(ctx->labels, 1, ctx->nwords); }

// The constant-data offsets of every BRX's table load, ascending (the load
// search runs once per BRX).
std::vector<int32_t> table_starts(const maxwell_ctx *ctx) {
  std::vector<int32_t> starts;
  for (uint32_t j = 0; j < ctx->nwords; j++) {
    if (!is_brx(ctx, j)) continue;
    const int32_t off = brx_table_ldc(ctx->words, j, ctx->nwords);
    if (off >= 0) starts.push_back(off);
  }
  std::sort(starts.begin(), starts.end());
  return starts;
}

// Finds the table of the BRX at word i and marks its targets; every word
// becomes a label when no table is found, so every target is still a case.
// A table holds at most 256 entries and ends where the next table begins.
void brx_table_labels(maxwell_ctx *ctx, uint32_t i, const std::vector<int32_t> &starts) {
  const uint32_t N = ctx->nwords;
  if (maxwell_env_brx_all_labels() || ctx->limit < 0x80 || ctx->limit >= 0x10000) {
    mark_all(ctx);
    return;
  }
  const int32_t start = brx_table_ldc(ctx->words, i, N);
  if (start < 0) {
    mark_all(ctx);
    return;
  }
  int64_t end = int64_t(start) + 0x400;
  const auto next = std::upper_bound(starts.begin(), starts.end(), start);
  if (next != starts.end() && *next < end) end = *next;
  const int64_t entries = (end - start) / 4;
  if (entries < 1) {
    mark_all(ctx);
    return;
  }
  const uint64_t w = ctx->words[i];
  const uint8_t *data = ctx->code + ctx->limit;
  brx_table rec{};
  rec.word = i;
  for (int64_t c = 0; c < entries; c++) {
    // The table never reads past the stage's own constant data.
    const int64_t at = int64_t(start) + 4 * c;
    if (at + 4 > int64_t(maxwell_const_size)) break;
    int32_t e;
    memcpy(&e, data + at, 4);
    int64_t a = int64_t(i) * 8 + 8 + offset24(w) + e;
    if (a < 8 || a % 8 != 0 || a / 8 >= N) break;
    if (a % 32 == 0) a += 8;
    if (a / 8 >= N) break;
    rec.targets[rec.count++] = uint32_t(a);
  }
  if (rec.count == 0) {
    mark_all(ctx);
    return;
  }
  std::sort(rec.targets, rec.targets + rec.count);
  rec.count = int32_t(std::unique(rec.targets, rec.targets + rec.count) - rec.targets);
  for (int k = 0; k < rec.count; k++) ctx->labels[rec.targets[k] / 8] = 1;
  if (!maxwell_env_structure_brx()) return;
  rec.forward = uint64_t(i) < rec.targets[0] / 8;
  auto *grown = static_cast<brx_table *>(realloc(ctx->brx, sizeof(brx_table) * size_t(ctx->brx_n + 1)));
  if (!grown) {
    fail(ctx, "out of memory");
    return;
  }
  ctx->brx = grown;
  ctx->brx[ctx->brx_n++] = rec;
}

const brx_table *brx_record(const maxwell_ctx *ctx, uint64_t word_index, int *number) {
  for (int k = 0; k < ctx->brx_n; k++) {
    if (ctx->brx[k].word == word_index) {
      if (number) *number = k;
      return &ctx->brx[k];
    }
  }
  return nullptr;
}

// ---- Static stacks ----

// The three hardware stacks as one list of entries, oldest first; entries at
// or above the depth stay zero so that states compare byte for byte.
struct stack_state {
  uint32_t depth;
  uint32_t targets[48];
  uint8_t kinds[48];
};
static_assert(sizeof(stack_state) == 244, "stack states compare without padding");

struct stack_pass {
  maxwell_ctx *ctx;
  std::vector<uint32_t> slot;        // per word: index + 1 into states, 0 = not visited
  std::vector<stack_state> states;
  std::vector<uint32_t> work;
  int reason = 0;

  bool is_label(int64_t w) const { return w >= 0 && w < int64_t(ctx->nwords) && ctx->labels[w]; }

  void join(const stack_state &s, uint32_t w) {
    if (!slot[w]) {
      states.push_back(s);
      slot[w] = uint32_t(states.size());
      work.push_back(w);
      return;
    }
    if (memcmp(&states[slot[w] - 1], &s, sizeof s) != 0) reason = MAXWELL_STACK_DISAGREE;
  }

  // A transfer to an address: it must reach a label.
  void transfer(const stack_state &s, int64_t address) {
    if (address < 0 || address % 8 != 0 || !is_label(address / 8)) {
      reason = MAXWELL_STACK_NO_LABEL;
      return;
    }
    join(s, uint32_t(address / 8));
  }

  // Follows the path from word s until it ends or the pass fails.
  void walk(uint32_t s) {
    const uint32_t N = ctx->nwords;
    stack_state st = states[slot[s] - 1];
    for (uint32_t w = s; w < N && !reason; w++) {
      if (w % 4 == 0) continue;
      if (w != s && ctx->labels[w]) {
        join(st, w);
        return;
      }
      const uint64_t word = ctx->words[w];
      const uint32_t top = top12(word);
      const uint64_t pc = uint64_t(w) * 8;
      if (is_push(word)) {
        const uint8_t kind = top == TOP_SSY ? KIND_SSY : top == TOP_PBK ? KIND_PBK : KIND_PCNT;
        uint32_t same = 0;
        for (uint32_t k = 0; k < st.depth; k++) same += st.kinds[k] == kind;
        if (same >= 16) {
          reason = MAXWELL_STACK_OVERFLOW;
          return;
        }
        st.targets[st.depth] = uint32_t(branch_target(word, pc));
        st.kinds[st.depth] = kind;
        st.depth++;
        continue;
      }
      if (never_runs(word)) continue;
      if (top == TOP_BRX) {
        const brx_table *rec = bit5(word) ? nullptr : brx_record(ctx, w, nullptr);
        if (!rec) {
          reason = MAXWELL_STACK_INDIRECT;
          return;
        }
        for (int k = 0; k < rec->count && !reason; k++) transfer(st, rec->targets[k]);
        if (unconditional(word)) return;
        continue;
      }
      switch (top) {
        case 0xE20: case 0xE21: case 0xE26: case 0xE27: case 0xE28: case 0xE31: case 0xE32:
          reason = MAXWELL_STACK_INDIRECT;
          return;
        default:
          break;
      }
      if (top == TOP_BRA && !bit5(word)) {
        transfer(st, branch_target(word, pc));
        if (unconditional(word) && !cc_tested(word)) return;
        continue;
      }
      if (top == TOP_EXIT) {
        if (mx_bits(word, 0, 5) == 0x1C || !unconditional(word)) continue;
        return;
      }
      const bool sync = is_sync(word);
      if (sync || top == TOP_BRK || top == TOP_CONT) {
        const uint8_t kind = sync ? KIND_SSY : top == TOP_BRK ? KIND_PBK : KIND_PCNT;
        int64_t at = int64_t(st.depth) - 1;
        while (at >= 0 && st.kinds[at] != kind) at--;
        if (at < 0) {
          reason = MAXWELL_STACK_EMPTY_POP;
          return;
        }
        const uint32_t target = st.targets[at];
        if (ctx->pop_targets[w] && ctx->pop_targets[w] != target) {
          reason = MAXWELL_STACK_POP_TARGET;
          return;
        }
        ctx->pop_targets[w] = target;
        stack_state to = st;
        // SYNC and BRK drop their entry and everything pushed after it; CONT
        // keeps its entry for the next iteration.
        const uint32_t keep = top == TOP_CONT ? uint32_t(at) + 1 : uint32_t(at);
        for (uint32_t k = keep; k < to.depth; k++) {
          to.targets[k] = 0;
          to.kinds[k] = 0;
        }
        to.depth = keep;
        transfer(to, target);
        if (unconditional(word)) return;
        continue;
      }
    }
  }

  bool run() {
    slot.assign(ctx->nwords + 4, 0);
    stack_state empty{};
    if (ctx->nwords <= 1) return true;
    join(empty, 1);
    while (!work.empty() && !reason) {
      const uint32_t s = work.back();
      work.pop_back();
      walk(s);
    }
    return !reason;
  }
};

void static_stacks(maxwell_ctx *ctx) {
  stack_pass pass{ctx, {}, {}, {}, 0};
  if (pass.run()) {
    ctx->static_stacks = 1;
    g_stats.resolved++;
  } else {
    g_stats.kept++;
    g_stats.reason[pass.reason]++;
  }
  if ((g_stats.resolved + g_stats.kept) % 500 == 0)
    fprintf(stderr,
            "[shader] static stacks: %u branchy shaders resolved, %u kept their stacks (no label %u, paths disagree "
            "%u, overflow %u, call / indirect %u, empty pop %u, pop target %u)\n",
            g_stats.resolved, g_stats.kept, g_stats.reason[1], g_stats.reason[2], g_stats.reason[3],
            g_stats.reason[4], g_stats.reason[5], g_stats.reason[6]);
}

const char *stack_name(mx_op op) {
  switch (op) {
    case MX_SSY:
    case MX_SYNC:
      return "ssy";
    case MX_PBK:
    case MX_BRK:
      return "pbk";
    default:
      return "pcnt";
  }
}

void emit_brx(maxwell_ctx *ctx, uint64_t word, uint32_t pc) {
  const mx_text reg = mx_reg(ctx, mx_bits(word, 8, 8));
  const uint32_t next = pc + 8;
  const uint32_t offset = uint32_t(int32_t(offset24(word)));
  int number = -1;
  const brx_table *rec = ctx->structured ? brx_record(ctx, pc / 8, &number) : nullptr;
  if (!rec) {
    sp(&ctx->body, "    { uint t = %uu + %s + 0x%08xu; if (((t >> 3) & 3u) == 0u) t += 8u; pc = t; continue; }\n", next,
       reg.s, offset);
    return;
  }
  // Structured programs dispatch on a variable instead of jumping; a forward
  // table only takes its own targets, anything else leaves the chain.
  ctx->dispatch_used = 1;
  sp(&ctx->body, "    { uint t = %uu + %s + 0x%08xu; if (((t >> 3) & 3u) == 0u) t += 8u;", next, reg.s, offset);
  if (rec->forward) {
    sp(&ctx->body, " brx_t%d = (", number);
    for (int k = 0; k < rec->count; k++) sp(&ctx->body, "%st == 0x%xu", k ? " || " : "", rec->targets[k]);
    sp(&ctx->body, ") ? t : 1u; }\n");
  } else {
    sp(&ctx->body, " brx_t%d = t; }\n", number);
  }
}

}  // namespace

maxwell_stack_stats maxwell_stack_counters(void) { return g_stats; }

bool maxwell_flow_scan(maxwell_ctx *ctx) {
  const uint32_t N = ctx->nwords;
  bool branches = false;
  std::vector<int32_t> starts;
  bool starts_made = false;
  for (uint32_t i = 0; i < N; i++) {
    if (i % 4 == 0) continue;
    const uint64_t w = ctx->words[i];
    const uint32_t top = top12(w);
    if ((top == TOP_BRA && !bit5(w)) || is_push(w)) {
      const int64_t t = branch_target(w, uint64_t(i) * 8);
      if (t >= 0 && t / 8 < int64_t(N)) ctx->labels[t / 8] = 1;
      branches = true;
    } else if (top == TOP_BRX) {
      branches = true;
      if (!starts_made) {
        starts = table_starts(ctx);
        starts_made = true;
      }
      brx_table_labels(ctx, i, starts);
    } else if (top == TOP_BRK || top == TOP_CONT || is_sync(w)) {
      branches = true;
    }
  }
  if (branches && maxwell_env_static_stacks()) static_stacks(ctx);
  return branches;
}

// The condition of a BRA's or KIL's condition-code test ("true" without
// one); null after failing the translation for a test the flags cannot
// answer.
static const char *cc_condition(maxwell_ctx *ctx, uint64_t word, uint32_t pc, const char *name) {
  if (!cc_tested(word)) return "true";
  const unsigned test = mx_bits(word, 0, 5);
  const char *cond = mx_cc_test(test);
  if (!cond) {
    fail(ctx, "%s with condition-code test %#x at %#x", name, test, pc);
    return nullptr;
  }
  ctx->carry = 1;
  return cond;
}

void maxwell_emit_flow(maxwell_ctx *ctx, mx_op op, uint64_t word, uint32_t pc) {
  switch (op) {
    case MX_KIL: {
      const char *cond = cc_condition(ctx, word, pc, "KIL");
      if (!cond) return;
      ctx->res->uses_discard = 1;
      // Looked up at every KIL, so a debugging session can switch it live.
      if (getenv("CORVHOST_NO_DISCARD")) return;
      if (ctx->stage != MAXWELL_STAGE_FS)
        sp(&ctx->body, "    /* kil */\n");
      else if (cc_tested(word))
        sp(&ctx->body, "    if (%s) discard;\n", cond);
      else
        sp(&ctx->body, "    discard;\n");
      return;
    }
    case MX_EXIT: {
      const unsigned test = mx_bits(word, 0, 5);
      if (test == 0x1C) return;
      if (test != 0xF) {
        fail(ctx, "EXIT with flow test %#x at %#x", test, pc);
        return;
      }
      sp(&ctx->body, ctx->pc_switch ? "    exit_now = true; break;\n" : "    break;\n");
      return;
    }
    case MX_BRA: {
      const char *cond = cc_condition(ctx, word, pc, "BRA");
      if (!cond) return;
      ctx->branches = 1;
      if (cc_tested(word))
        sp(&ctx->body, "    if (%s) { pc = %uu; continue; }\n", cond, uint32_t(branch_target(word, pc)));
      else
        sp(&ctx->body, "    pc = %uu; continue;\n", uint32_t(branch_target(word, pc)));
      return;
    }
    case MX_SSY:
    case MX_PBK:
    case MX_PCNT:
      ctx->branches = 1;
      stack_push(ctx, stack_name(op), uint32_t(branch_target(word, pc)));
      return;
    case MX_SYNC:
    case MX_BRK:
      stack_pop(ctx, stack_name(op), 0, pc);
      return;
    case MX_CONT:
      stack_pop(ctx, "pcnt", 1, pc);
      return;
    case MX_BRX:
      emit_brx(ctx, word, pc);
      return;
    default:
      maxwell_unknown(ctx, word, pc);
      return;
  }
}

// Every index is masked to the 16 entries the frame declares, so a program
// that pushes more than 16 entries, or pops an empty stack, wraps around
// inside the stack instead of leaving it.
void stack_push(maxwell_ctx *ctx, const char *name, uint32_t target) {
  if (ctx->static_stacks) return;
  if (maxwell_glsl_stack_vars) {
    sp(&ctx->body, "    { uint i_ = (%s_n++) & 15u;", name);
    for (int k = 0; k < 16; k++) sp(&ctx->body, " %sif (i_ == %du) %s%d = %uu;", k ? "else " : "", k, name, k, target);
    sp(&ctx->body, " }\n");
    return;
  }
  sp(&ctx->body, "    %s[(%s_n++) & 15u] = %uu;\n", name, name, target);
}

void stack_pop(maxwell_ctx *ctx, const char *name, int keep, uint32_t pc) {
  if (ctx->static_stacks) {
    sp(&ctx->body, "    pc = %uu; continue;\n", ctx->pop_targets ? ctx->pop_targets[pc / 8] : 0u);
    return;
  }
  if (maxwell_glsl_stack_vars) {
    if (keep)
      sp(&ctx->body, "    { uint i_ = (%s_n - 1u) & 15u; pc = ", name);
    else
      sp(&ctx->body, "    { uint i_ = (--%s_n) & 15u; pc = ", name);
    for (int k = 0; k < 15; k++) sp(&ctx->body, "i_ == %du ? %s%d : ", k, name, k);
    sp(&ctx->body, "%s15; } continue;\n", name);
    return;
  }
  if (keep)
    sp(&ctx->body, "    pc = %s[(%s_n - 1u) & 15u]; continue;\n", name, name);
  else
    sp(&ctx->body, "    pc = %s[(--%s_n) & 15u]; continue;\n", name, name);
}

namespace {

inline bool is_ldc(uint64_t w) { return ((w >> 48) & 0xFFF8) == 0xEF90; }

// A BRA, SSY, PBK or PCNT with a relative target (bit 5 clear) and that target.
bool relative_target(uint64_t w, uint64_t index, int64_t *target) {
  const uint32_t t = top12(w);
  if ((t != 0xE24 && t != 0xE29 && t != 0xE2A && t != 0xE2B) || ((w >> 5) & 1)) return false;
  int64_t a = int64_t(index) * 8 + 8 + int64_t(int32_t(mx_bits(w, 20, 24) << 8) >> 8);
  if (a >= 0 && a % 32 == 0) a += 8;
  *target = a;
  return true;
}

// Registers an instruction may write from its destination field.
uint32_t registers_written(uint64_t d) {
  const uint32_t top16 = uint32_t(d >> 48) & 0xFFF8;
  if (top12(d) == 0xEF4 || top16 == 0xEED0 || top16 == 0xEF90) {
    const uint32_t size = mx_bits(d, 48, 3);
    return size == 6 || size == 7 ? 4 : size == 5 ? 2 : 1;
  }
  if (top16 == 0xEFD8) return mx_bits(d, 47, 2) + 1;
  const uint32_t top4 = uint32_t(d >> 60);
  if (top4 == 0x8 || top4 == 0x9 || top4 == 0xC || top4 == 0xD) return 4;
  return 1;
}

}  // namespace

// Walks back from the BRX over straight-line code to the 32-bit load from the
// program's constant buffer that gives the branch its table entry. A load
// more than 32 instructions back is taken only when nothing written in
// between can reach its register and no branch lands between it and the BRX.
int32_t brx_table_ldc(const uint64_t *words, uint64_t brx_index, uint64_t word_count) {
  if (brx_index >= word_count) return -1;
  const uint32_t reg = mx_bits(words[brx_index], 8, 8);
  if (reg == 255) return -1;
  uint32_t stepped = 0;
  for (uint64_t j = brx_index; stepped < 256;) {
    if (j <= 1) return -1;  // the next step would reach index 0
    j--;
    if (j % 4 == 0) continue;
    const uint64_t d = words[j];
    int64_t target;
    if (top12(d) == 0xE24 && relative_target(d, j, &target) && int64_t(8 * j) < target &&
        target <= int64_t(8 * brx_index)) {
      stepped++;
      continue;
    }
    if (top12(d) >= 0xE20 && top12(d) <= 0xE35) return -1;
    const uint32_t dest = mx_bits(d, 0, 8);
    if (dest == reg) {
      if (!is_ldc(d) || mx_bits(d, 48, 3) != 4 || mx_bits(d, 36, 5) != 1) return -1;
      if (stepped >= 32) {
        for (uint64_t k = 0; k < word_count; k++) {
          if (k % 4 == 0 || (k > j && k < brx_index)) continue;
          if (relative_target(words[k], k, &target) && target > int64_t(8 * j) && target <= int64_t(8 * brx_index))
            return -1;
        }
      }
      return int32_t(mx_bits(d, 20, 16));
    }
    if (stepped >= 32 && dest < reg && dest + registers_written(d) > reg) return -1;
    stepped++;
  }
  return -1;
}
