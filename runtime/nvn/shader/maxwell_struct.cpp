// Control-flow structuring: nested if, else and do-while in place of the pc
// switch.
//
// The program is cut into basic blocks; every forward branch that stays
// inside the region it starts in opens an if, every backward branch that
// stays inside its region closes a do-while, and what is left becomes a goto
// guarded by a flag variable. The gotos are then removed one by one: moved
// outward past loops (break) and ifs, moved inward into the statement that
// holds their label, and finally replaced by an if on the flag (forward) or
// a do-while on it (backward). A program that does not come out clean keeps
// the state machine; nothing but a counter says so.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "nvn/shader/maxwell_emit.h"
#include "nvn/shader/maxwell_flow.h"

namespace {

enum : uint32_t {
  TOP_BRA = 0xE24,
  TOP_BRX = 0xE25,
  TOP_EXIT = 0xE30,
  TOP_BRK = 0xE34,
  TOP_CONT = 0xE35,
};

enum end_kind : uint8_t { END_FALLS, END_BRANCHES, END_LEAVES };
// How a block's end is tested; the dispatch forms read the table's brx_t variable.
enum test_form : uint8_t { TEST_PLAIN, TEST_PRED_EQ, TEST_ABOVE, TEST_EQ1, TEST_NOT0 };

enum { kMaxRegions = 256, kMaxChain = 256 };

struct flow_block {
  int64_t first;  // -1: synthetic, holds no instructions
  int64_t last;
  uint8_t end;
  uint32_t pred;  // 7: always
  uint8_t neg;
  int32_t target;  // word index while building, block number after resolution
  uint8_t test;
  uint8_t target_is_block;
  int32_t table;
  uint32_t value;
};

enum node_kind : uint8_t { N_ROOT, N_IF, N_ELSE, N_DO, N_BLOCK, N_FLAG, N_GOTO, N_BREAK, N_CONTINUE };

struct ast_node {
  node_kind kind;
  ast_node *parent, *prev, *next, *first, *last;
  std::string text;  // condition of an if or do, value of a flag assignment
  int32_t flag;
  int32_t block;
  bool label;          // a block's label: some goto jumps here
  ast_node *all_next;  // every node made, for freeing
};

struct goto_rec {
  ast_node *go;
  ast_node *label;
  std::string flag;  // "g%d"
  bool backward;
  bool unconditional;
};

struct region {
  ast_node *container;
  int32_t region_end;
  int32_t loop_end;
};

maxwell_struct_stats g_struct_stats;

inline uint32_t top12(uint64_t w) { return uint32_t(w >> 52); }
inline bool is_sync(uint64_t w) { return ((w >> 48) & 0xFFF8) == 0xF0F8; }
inline bool bit5(uint64_t w) { return (w >> 5) & 1; }
inline int64_t offset24(uint64_t w) { return int64_t(int32_t(mx_bits(w, 20, 24) << 8) >> 8); }

int64_t branch_target(uint64_t w, uint64_t pc) {
  int64_t t = int64_t(pc) + 8 + offset24(w);
  if (t >= 0 && t % 32 == 0) t += 8;
  return t;
}

bool is_exit(uint64_t w) { return top12(w) == TOP_EXIT && mx_bits(w, 0, 5) != 0x1C; }
bool is_bra(uint64_t w) { return top12(w) == TOP_BRA && !bit5(w); }
bool is_pop(uint64_t w) { return is_sync(w) || top12(w) == TOP_BRK || top12(w) == TOP_CONT; }

// printf into a new string: measure, then print.
std::string a_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string a_fmt(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  if (n <= 0) return s;
  s.resize(size_t(n) + 1);
  va_start(ap, fmt);
  vsnprintf(&s[0], size_t(n) + 1, fmt, ap);
  va_end(ap);
  s.resize(size_t(n));
  return s;
}

// The negation of a condition text, without piling up "!(!(...))".
std::string c_inverse(const std::string &c) {
  if (c == "true") return "false";
  if (c == "false") return "true";
  if (c.size() >= 3 && c[0] == '!' && c[1] == '(' && c.back() == ')') {
    int depth = 0;
    size_t close = std::string::npos;
    for (size_t i = 1; i < c.size(); i++) {
      if (c[i] == '(') depth++;
      if (c[i] == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == c.size() - 1) return a_fmt("%.*s", int(c.size() - 3), c.c_str() + 2);
  }
  return a_fmt("!(%s)", c.c_str());
}

}  // namespace

struct ast_ctx {
  maxwell_ctx *mx = nullptr;
  std::vector<flow_block> blocks;
  int32_t n = 0;                 // blocks; block n is the program's end
  std::vector<int32_t> block_of;  // per word, -1 for control words
  std::vector<int32_t> pending;   // per jump table: the dispatch block whose target is still open

  ast_node *root = nullptr;
  ast_node *container = nullptr;
  ast_node *all = nullptr;

  region stack[kMaxRegions];
  int depth = 0;
  int32_t region_end = 0;
  int32_t loop_end = 0;

  std::vector<uint8_t> latch_used;
  std::vector<std::vector<int32_t>> preds;
  std::vector<ast_node *> label;
  std::vector<sp_buf> captured;

  int32_t next_flag = 0;
  std::vector<goto_rec> gotos;
  bool failed = false;
};

namespace {

void ast_free(ast_ctx *a) {
  if (!a) return;
  for (ast_node *x = a->all; x;) {
    ast_node *next = x->all_next;
    delete x;
    x = next;
  }
  for (sp_buf &b : a->captured) sp_free(&b);
  delete a;
}

// ---- The tree ----

ast_node *node_new(ast_ctx *a, node_kind kind, std::string text = std::string()) {
  ast_node *x = new (std::nothrow) ast_node{kind, nullptr, nullptr, nullptr, nullptr, nullptr, std::move(text), -1, -1,
                                            false, a->all};
  if (!x) {
    a->failed = true;
    return nullptr;
  }
  a->all = x;
  return x;
}

void unlink(ast_node *x) {
  ast_node *p = x->parent;
  if (!p) return;
  (x->prev ? x->prev->next : p->first) = x->next;
  (x->next ? x->next->prev : p->last) = x->prev;
  x->parent = x->prev = x->next = nullptr;
}

void append(ast_node *container, ast_node *x) {
  unlink(x);
  x->parent = container;
  x->prev = container->last;
  (container->last ? container->last->next : container->first) = x;
  container->last = x;
}

// Places x directly before `at` (at's container), or at the end of
// `container` when `at` is null.
void insert_before(ast_node *container, ast_node *at, ast_node *x) {
  if (!at) {
    append(container, x);
    return;
  }
  unlink(x);
  x->parent = at->parent;
  x->next = at;
  x->prev = at->prev;
  (at->prev ? at->prev->next : at->parent->first) = x;
  at->prev = x;
}

void insert_after(ast_node *at, ast_node *x) { insert_before(at->parent, at->next, x); }

// Number of containers from c up to and including the root.
int depth_of(const ast_node *c) {
  int d = 0;
  for (; c; c = c->parent) d++;
  return d;
}
int level(const ast_node *x) { return depth_of(x->parent); }

// a is c or one of c's containers.
bool holds(const ast_node *a, const ast_node *c) {
  for (; c; c = c->parent)
    if (c == a) return true;
  return false;
}

ast_node *flag_if(ast_ctx *a, const std::string &flag, node_kind inner);

// The breaks and continues of a run that a new do-while now encloses, outside
// any loop of the run itself.
void loose_exits(ast_node *x, std::vector<ast_node *> &out) {
  for (ast_node *c = x->first; c; c = c->next) {
    if (c->kind == N_DO) continue;
    if (c->kind == N_IF && c->first && c->first == c->last &&
        (c->first->kind == N_BREAK || c->first->kind == N_CONTINUE))
      out.push_back(c);
    else
      loose_exits(c, out);
  }
}

// A do-while made around code that already leaves an outer loop would catch
// that break or continue itself: each one now leaves the new loop, and the
// same test right after the new loop passes it on to the loop it meant.
void keep_exits(ast_ctx *a, ast_node *loop) {
  std::vector<ast_node *> exits;
  loose_exits(loop, exits);
  ast_node *at = loop;
  for (ast_node *e : exits) {
    bool seen = false;
    for (ast_node *x = loop->next; x && x != at->next && !seen; x = x->next)
      seen = x->kind == N_IF && x->text == e->text && x->first && x->first->kind == e->first->kind;
    if (!seen) {
      ast_node *pass = flag_if(a, e->text, e->first->kind);
      if (!pass) return;
      insert_after(at, pass);
      at = pass;
    }
    e->first->kind = N_BREAK;
  }
}

// Wraps the siblings from `first` up to, not including, `stop` (null: to
// the end) into a new node of `kind` where `first` was. An if takes the
// negated condition.
ast_node *g_enclose(ast_ctx *a, node_kind kind, const std::string &cond, ast_node *first, ast_node *stop) {
  if (first == stop) return nullptr;
  if (!first) {
    a->failed = true;
    return nullptr;
  }
  const std::string text = kind == N_IF ? c_inverse(cond) : kind == N_DO ? cond : std::string();
  ast_node *end = first;
  while (end && end != stop) end = end->next;
  if (stop && !end) {
    a->failed = true;
    return nullptr;
  }
  if (first->next == stop && first->kind == kind && first->text == text) return first;
  ast_node *w = node_new(a, kind, text);
  if (!w) return nullptr;
  ast_node *container = first->parent;
  insert_before(container, first, w);
  for (ast_node *x = w->next; x && x != stop;) {
    ast_node *next = x->next;
    append(w, x);
    x = next;
  }
  if (kind == N_DO) keep_exits(a, w);
  return w;
}

ast_node *flag_if(ast_ctx *a, const std::string &flag, node_kind inner) {
  ast_node *i = node_new(a, N_IF, flag);
  ast_node *s = node_new(a, inner);
  if (!i || !s) return nullptr;
  append(i, s);
  return i;
}

// "(c) op (x)" unless the condition already ends in that term.
void or_and(std::string &c, const char *op, const std::string &x) {
  const std::string term = a_fmt(") %s (%s)", op, x.c_str());
  if (c.find(term) != std::string::npos) return;
  c = a_fmt("(%s) %s (%s)", c.c_str(), op, x.c_str());
}

// ---- Blocks ----

const brx_table *table_at(const maxwell_ctx *ctx, uint64_t word, int *number) {
  for (int k = 0; k < ctx->brx_n; k++) {
    if (ctx->brx[k].word == word) {
      *number = k;
      return &ctx->brx[k];
    }
  }
  return nullptr;
}

int32_t add_block(ast_ctx *a, int64_t first, uint8_t end, uint32_t pred, uint8_t neg, int32_t target, uint8_t test,
                  uint8_t target_is_block, int32_t table, uint32_t value) {
  a->blocks.push_back({first, first, end, pred, neg, target, test, target_is_block, table, value});
  if (first < 0) a->blocks.back().last = -1;
  return int32_t(a->blocks.size() - 1);
}

bool build_blocks(ast_ctx *a) {
  const maxwell_ctx *ctx = a->mx;
  const uint32_t N = ctx->nwords;
  a->block_of.assign(N, -1);
  a->pending.assign(size_t(ctx->brx_n), -1);
  bool start = true;
  int64_t prev_insn = -1;
  for (uint32_t i = 0; i < N; i++) {
    if (i % 4 == 0) continue;
    const uint64_t w = ctx->words[i];
    if (start || ctx->labels[i]) {
      if (!a->blocks.empty() && a->blocks.back().first >= 0) a->blocks.back().last = prev_insn;
      for (int k = 0; k < ctx->brx_n; k++) {
        const brx_table &t = ctx->brx[k];
        if (!t.forward || a->pending[k] < 0) continue;
        for (int pos = 0; pos < t.count; pos++) {
          if (t.targets[pos] != 8 * i) continue;
          a->blocks[a->pending[k]].target = int32_t(a->blocks.size());
          a->pending[k] = -1;
          if (pos + 1 < t.count)
            a->pending[k] = add_block(a, -1, END_BRANCHES, 7, 0, -1, TEST_ABOVE, 1, k, t.targets[pos]);
          break;
        }
      }
      add_block(a, i, END_FALLS, 7, 0, -1, TEST_PLAIN, 0, -1, 0);
    }
    prev_insn = i;
    const int32_t cur = int32_t(a->blocks.size() - 1);
    a->block_of[i] = cur;
    const unsigned guard = mx_bits(w, 16, 4);
    if (guard == 0xF) {
      start = false;
      continue;
    }
    flow_block &b = a->blocks[cur];
    const uint32_t pred = guard & 7;
    const uint8_t neg = uint8_t(guard >> 3);
    if (is_bra(w) || is_pop(w)) {
      b.end = END_BRANCHES;
      b.pred = pred;
      b.neg = neg;
      b.target = is_bra(w) ? int32_t(branch_target(w, uint64_t(i) * 8) / 8) : int32_t(ctx->pop_targets[i] / 8);
      start = true;
    } else if (is_exit(w)) {
      b.end = END_LEAVES;
      b.pred = pred;
      b.neg = neg;
      start = true;
    } else if (top12(w) == TOP_BRX) {
      int number = -1;
      const brx_table *t = bit5(w) ? nullptr : table_at(ctx, i, &number);
      if (!t) return false;
      b.last = i;
      if (t->forward) {
        b.end = END_LEAVES;
        b.test = TEST_EQ1;
        b.table = number;
        a->pending[number] = add_block(a, -1, END_BRANCHES, 7, 0, -1, TEST_NOT0, 1, number, 0);
      } else {
        b.end = END_BRANCHES;
        b.pred = pred;
        b.neg = neg;
        b.target = int32_t(t->targets[0] / 8);
        b.test = TEST_PRED_EQ;
        b.table = number;
        b.value = t->targets[0];
        for (int k = 1; k < t->count; k++)
          add_block(a, -1, END_BRANCHES, pred, neg, int32_t(t->targets[k] / 8), TEST_PRED_EQ, 0, number,
                    t->targets[k]);
        add_block(a, -1, END_LEAVES, pred, neg, -1, TEST_PLAIN, 0, -1, 0);
      }
      start = true;
    } else {
      start = false;
    }
  }
  if (!a->blocks.empty() && a->blocks.back().first >= 0) a->blocks.back().last = prev_insn;
  for (int32_t p : a->pending)
    if (p >= 0) return false;
  a->n = int32_t(a->blocks.size());
  return a->n > 0;
}

bool unconditional(const flow_block &b) { return b.pred == 7 && !b.neg && b.test == TEST_PLAIN; }

bool resolve(ast_ctx *a) {
  const int64_t N = a->mx->nwords;
  for (flow_block &b : a->blocks) {
    if (b.end != END_BRANCHES || b.target_is_block) continue;
    const int64_t t = b.target;
    if (t < 0 || t >= N || a->block_of[size_t(t)] < 0) return false;
    const int32_t at = a->block_of[size_t(t)];
    if (a->blocks[size_t(at)].first != t) return false;
    b.target = at;
  }
  const int32_t n = a->n;
  a->preds.assign(size_t(n) + 1, {});
  for (int32_t j = 0; j < n; j++) {
    const flow_block &b = a->blocks[size_t(j)];
    if (b.target_is_block && b.end == END_BRANCHES && (b.target < 0 || b.target >= n)) return false;
    const bool uncond = unconditional(b);
    if (b.end == END_FALLS || !uncond) {
      if (j + 1 < n) a->preds[size_t(j) + 1].push_back(j);
    }
    if (b.end == END_BRANCHES) a->preds[size_t(b.target)].push_back(j);
  }
  return true;
}

// ---- Regions ----

std::string pred_text(ast_ctx *a, const flow_block &b, bool flip) {
  if (b.pred != 7) a->mx->pred_used[b.pred] = 1;
  return a_fmt("%sp%u", flip ? "!" : "", b.pred);
}

// The condition under which block j's end is taken (negated: not taken).
std::string a_pred(ast_ctx *a, int32_t j, bool negated) {
  const flow_block &b = a->blocks[size_t(j)];
  switch (b.test) {
    case TEST_PLAIN:
      if (b.pred == 7) return (bool(b.neg) != negated) ? "false" : "true";
      return pred_text(a, b, bool(b.neg) != negated);
    case TEST_PRED_EQ: {
      if (b.pred == 7 && !b.neg) return a_fmt("brx_t%d %s 0x%xu", b.table, negated ? "!=" : "==", b.value);
      const std::string p = b.pred == 7 ? std::string("false") : pred_text(a, b, bool(b.neg));
      return a_fmt("%s(%s && brx_t%d == 0x%xu)", negated ? "!" : "", p.c_str(), b.table, b.value);
    }
    case TEST_ABOVE:
      return a_fmt(negated ? "brx_t%d <= 0x%xu" : "brx_t%d > 0x%xu", b.table, b.value);
    case TEST_EQ1:
      return a_fmt("brx_t%d %s 1u", b.table, negated ? "!=" : "==");
    default:
      return a_fmt("brx_t%d %s 0u", b.table, negated ? "==" : "!=");
  }
}

bool push_region(ast_ctx *a, ast_node *container) {
  if (a->depth >= kMaxRegions) {
    a->failed = true;
    return false;
  }
  a->stack[a->depth++] = {a->container, a->region_end, a->loop_end};
  append(a->container, container);
  a->container = container;
  return true;
}

ast_node *label_of(ast_ctx *a, int32_t b) {
  if (!a->label[size_t(b)]) {
    ast_node *l = node_new(a, N_FLAG, "false");
    if (!l) return nullptr;
    l->flag = a->next_flag++;
    l->label = true;
    a->label[size_t(b)] = l;
  }
  return a->label[size_t(b)];
}

void attach_label(ast_ctx *a, int32_t b) {
  ast_node *l = label_of(a, b);
  if (l && !l->parent) append(a->container, l);
}

void a_enter(ast_ctx *a, int32_t b) {
  while (a->depth > 0 && a->region_end == b) {
    const region &r = a->stack[--a->depth];
    a->container = r.container;
    a->region_end = r.region_end;
    a->loop_end = r.loop_end;
  }
  if (b >= a->n) return;
  if (a->label[size_t(b)] && !a->label[size_t(b)]->parent) append(a->container, a->label[size_t(b)]);
  int32_t latch = -1;
  for (int32_t p : a->preds[size_t(b)])
    if (p >= b && p > latch) latch = p;
  if (latch >= 0) {
    bool label = true;
    if (latch < a->region_end) {
      ast_node *d = node_new(a, N_DO, a_pred(a, latch, false));
      if (!d || !push_region(a, d)) return;
      a->region_end = a->loop_end = latch + 1;
      a->latch_used[size_t(latch)] = 1;
      label = false;
      for (int32_t p : a->preds[size_t(b)])
        if (p >= b && !a->latch_used[size_t(p)]) label = true;
    }
    if (label) attach_label(a, b);
  }
  ast_node *s = node_new(a, N_BLOCK);
  if (!s) return;
  s->block = b;
  append(a->container, s);
}

void a_goto(ast_ctx *a, int32_t t, const std::string &cond, bool backward, bool uncond) {
  ast_node *l = label_of(a, t);
  ast_node *f = node_new(a, N_FLAG, cond);
  ast_node *g = node_new(a, N_GOTO);
  if (!l || !f || !g) return;
  f->flag = l->flag;
  append(a->container, f);
  append(a->container, g);
  a->gotos.push_back({g, l, a_fmt("g%d", l->flag), backward, uncond});
}

void build_regions(ast_ctx *a) {
  const int32_t n = a->n;
  a->region_end = a->loop_end = n;
  for (int32_t j = 0; j < n && !a->failed; j++) {
    a_enter(a, j);
    if (a->failed) return;
    const flow_block &b = a->blocks[size_t(j)];
    const bool uncond = unconditional(b);
    if (b.end == END_LEAVES) {
      a_goto(a, n, a_pred(a, j, false), false, uncond);
    } else if (b.end == END_BRANCHES) {
      const int32_t t = b.target;
      if (t <= j) {
        if (!a->latch_used[size_t(j)]) a_goto(a, t, a_pred(a, j, false), true, uncond);
      } else if (t < a->region_end || (t == a->region_end && t < a->loop_end)) {
        ast_node *i = node_new(a, N_IF, a_pred(a, j, true));
        if (!i || !push_region(a, i)) return;
        a->region_end = t;
      } else {
        a_goto(a, t, a_pred(a, j, false), false, uncond);
      }
    }
  }
  if (a->failed) return;
  a_enter(a, n);
  if (a->label[size_t(n)]) append(a->root, a->label[size_t(n)]);
}

// ---- Goto elimination ----

// A label stands in the run from x to the end of its container, at any
// depth: some jump enters the run there.
bool entered(const ast_node *x) {
  for (; x; x = x->next)
    if (x->label || entered(x->first)) return true;
  return false;
}

// Moves the goto out of its containers until it stands at `to` levels:
// loops are left with a break on the flag, ifs by guarding what follows.
void g_move_outward(ast_ctx *a, goto_rec &g, int to) {
  ast_node *go = g.go;
  ast_node *const began = go->parent;
  for (ast_node *c = go->parent; c && depth_of(c) > to; c = c->parent) {
    if (c->kind != N_DO) continue;
    ast_node *brk = flag_if(a, g.flag, N_BREAK);
    if (!brk) return;
    insert_after(go, brk);
    insert_after(c, go);
  }
  while (!a->failed && level(go) > to) {
    ast_node *p = go->parent;
    // Code after the goto that a label enters runs on to the end of the if
    // without the goto, and from there into what follows the if.
    const bool reached = entered(go->next);
    g_enclose(a, N_IF, g.flag, go->next, nullptr);
    if (a->failed) return;
    ast_node *after = p->kind == N_IF && p->next && p->next->kind == N_ELSE ? p->next : p;
    insert_after(after, go);
    if (p == began && p->kind == N_IF && g.unconditional && after == p && !reached) {
      // The goto stood directly in the if's body and always ran there, and
      // nothing else reaches the if's end, so what follows the if runs only
      // when the if did not: an else.
      ast_node *stop = g.label->parent == go->parent && !g.backward ? g.label : nullptr;
      ast_node *e = g_enclose(a, N_ELSE, std::string(), go->next, stop);
      if (a->failed) return;
      if (e) insert_after(e, go);
      // The else must follow its if directly.
      if (e && e->prev != p) {
        insert_after(p, e);
        insert_after(e, go);
      }
    }
  }
}

// Loop elimination: the goto jumps back to `label`, its sibling.
ast_node *g_enclose_dowhile(ast_ctx *a, goto_rec &g, ast_node *label) {
  ast_node *c = g.go->parent;
  if (c->kind == N_DO && c->first == label) {
    if (g.go->next || c->text != g.flag) {
      ast_node *cont = flag_if(a, g.flag, N_CONTINUE);
      if (!cont) return nullptr;
      insert_after(g.go, cont);
      or_and(c->text, "||", g.flag);
    }
    return c;
  }
  return g_enclose(a, N_DO, g.flag, label, g.go);
}

void eliminate(ast_ctx *a, goto_rec &g) {
  ast_node *go = g.go, *label = g.label;
  if (!label->parent) {
    a->failed = true;
    return;
  }
  if (go->parent != label->parent && !holds(go->parent, label->parent) && !holds(label->parent, go->parent)) {
    ast_node *common = go->parent;
    while (common && !holds(common, label->parent)) common = common->parent;
    if (!common) {
      a->failed = true;
      return;
    }
    g_move_outward(a, g, depth_of(common));
    if (a->failed) return;
    if (go->prev && go->prev->kind == N_ELSE && holds(go->prev, label->parent)) g.backward = true;
  }
  if (go->parent != label->parent && holds(label->parent, go->parent)) {
    g_move_outward(a, g, level(label));
    if (a->failed) return;
  }
  if (go->parent != label->parent) {
    if (g.backward) {
      ast_node *x = label;
      int steps = 0;
      while (x && x->parent != go->parent && steps++ < kMaxChain) x = x->parent;
      if (!x || x->parent != go->parent) {
        a->failed = true;
        return;
      }
      if (x->kind == N_ELSE) {
        if (!x->prev || x->prev->kind != N_IF) {
          a->failed = true;
          return;
        }
        x = x->prev;
      }
      ast_node *d = g_enclose_dowhile(a, g, x);
      if (a->failed || !d || d->kind != N_DO) {
        a->failed = true;
        return;
      }
      insert_before(d, d->first, go);
      g.backward = false;
    }
    std::vector<ast_node *> chain;
    for (ast_node *c = label->parent; c != go->parent; c = c->parent) {
      if (!c || chain.size() >= kMaxChain) {
        a->failed = true;
        return;
      }
      chain.push_back(c);
    }
    for (size_t k = chain.size(); k-- > 0 && !a->failed;) {
      ast_node *x = chain[k];
      ast_node *stop = x;
      if (x->kind == N_ELSE) {
        if (!x->prev || x->prev->kind != N_IF) {
          a->failed = true;
          return;
        }
        stop = x->prev;
        or_and(stop->text, "&&", c_inverse(g.flag));
      } else if (x->kind == N_IF) {
        or_and(x->text, "||", g.flag);
      }
      g_enclose(a, N_IF, g.flag, go->next, stop);
      if (a->failed) return;
      insert_before(x, x->first, go);
    }
    if (a->failed) return;
  }
  if (go->parent != label->parent) {
    a->failed = true;
    return;
  }
  if (g.backward)
    g_enclose_dowhile(a, g, label);
  else
    g_enclose(a, N_IF, g.flag, go->next, label);
  if (a->failed) return;
  unlink(go);
}

bool any_goto(const ast_node *x) {
  for (const ast_node *c = x->first; c; c = c->next)
    if (c->kind == N_GOTO || any_goto(c)) return true;
  return false;
}

// ---- Printing ----

bool a_print(ast_ctx *a, const ast_node *container, int indent, sp_buf *out) {
  for (const ast_node *x = container->first; x; x = x->next) {
    switch (x->kind) {
      case N_IF:
      case N_ELSE:
      case N_DO:
        if (x->kind == N_IF) sp(out, "%*sif (%s) {\n", indent, "", x->text.c_str());
        if (x->kind == N_ELSE) sp(out, "%*selse {\n", indent, "");
        if (x->kind == N_DO) sp(out, "%*sdo {\n", indent, "");
        if (!a_print(a, x, indent + 2, out)) return false;
        if (x->kind == N_DO)
          sp(out, "%*s} while (%s);\n", indent, "", x->text.c_str());
        else
          sp(out, "%*s}\n", indent, "");
        break;
      case N_BLOCK: {
        const sp_buf &t = a->captured[size_t(x->block)];
        sp_raw(out, t.text, t.len);
        break;
      }
      case N_FLAG:
        sp(out, "%*sg%d = %s;\n", indent, "", x->flag, x->text.c_str());
        break;
      case N_BREAK:
        sp(out, "%*sbreak;\n", indent, "");
        break;
      case N_CONTINUE:
        sp(out, "%*scontinue;\n", indent, "");
        break;
      default:
        a->failed = true;
        return false;
    }
  }
  return true;
}

bool try_structure(ast_ctx *a) {
  maxwell_ctx *ctx = a->mx;
  if (ctx->key && !ctx->key->glsl) return false;
  if (ctx->nwords <= 1) return false;
  // A branch that tests the condition code has no block condition here; the
  // state machine takes such programs.
  for (uint32_t i = 1; i < ctx->nwords; i++)
    if (i % 4 && is_bra(ctx->words[i]) && mx_bits(ctx->words[i], 0, 5) != 0xF) return false;
  if (!build_blocks(a) || !resolve(a)) return false;
  const size_t slots = size_t(a->n) + 1;
  a->latch_used.assign(slots, 0);
  a->label.assign(slots, nullptr);
  a->captured.assign(slots, sp_buf{});
  a->gotos.reserve(16);
  a->root = node_new(a, N_ROOT);
  if (!a->root) return false;
  a->container = a->root;
  build_regions(a);
  for (size_t k = a->gotos.size(); k-- > 0 && !a->failed;) eliminate(a, a->gotos[k]);
  return !a->failed && !any_goto(a->root);
}

}  // namespace

maxwell_struct_stats maxwell_struct_counters(void) { return g_struct_stats; }

bool maxwell_structure(maxwell_ctx *ctx) {
  ast_free(ctx->ast);
  ctx->ast = nullptr;
  ast_ctx *a = new (std::nothrow) ast_ctx;
  bool ok = false;
  if (a) {
    a->mx = ctx;
    // Condition texts mark the predicates they read; a refused program must
    // not declare what only the tree used.
    uint8_t preds[8];
    memcpy(preds, ctx->pred_used, sizeof preds);
    ok = try_structure(a);
    if (!ok) memcpy(ctx->pred_used, preds, sizeof preds);
  }
  if (ok) {
    ctx->ast = a;
    ctx->structured = 1;
    ctx->struct_flags = a->next_flag;
    g_struct_stats.structured++;
  } else {
    ast_free(a);
    g_struct_stats.kept++;
  }
  if ((g_struct_stats.structured + g_struct_stats.kept) % 500 == 0)
    fprintf(stderr, "[shader] structured: %u shaders, %u kept the state machine\n", g_struct_stats.structured,
            g_struct_stats.kept);
  return ok;
}

bool maxwell_structure_emit(maxwell_ctx *ctx) {
  ast_ctx *a = ctx->ast;
  if (!a) return false;
  const uint32_t N = ctx->nwords;
  sp_buf main = ctx->body;
  ctx->body = sp_buf{};
  bool oom = false;
  for (uint32_t i = 0; i < N && !ctx->failed; i++) {
    if (i % 4 == 0) continue;
    const int32_t b = a->block_of[i];
    const flow_block &blk = a->blocks[size_t(b)];
    const uint64_t w = ctx->words[i];
    const uint32_t pc = 8 * i;
    if (blk.first == int64_t(i)) {
      ctx->body = sp_buf{};
      for (int k = 0; k < ctx->brx_n; k++) {
        const brx_table &t = ctx->brx[k];
        if (!t.forward) continue;
        for (int pos = 0; pos < t.count; pos++) {
          if (t.targets[pos] != pc) continue;
          sp(&ctx->body, "    brx_t%d = 0u;\n", k);
          ctx->dispatch_used = 1;
          break;
        }
      }
    }
    // Transfers are the tree's; an EXIT with an unknown flow test still
    // fails as it does in the state machine.
    const bool transfer = is_bra(w) || is_pop(w) || (is_exit(w) && mx_bits(w, 0, 5) == 0xF);
    if (!transfer) emit_insn(ctx, w, pc);
    ctx->res->insn_count++;
    if (blk.last == int64_t(i)) {
      oom |= ctx->body.oom;
      a->captured[size_t(b)] = ctx->body;
      ctx->body = sp_buf{};
    }
  }
  sp_free(&ctx->body);
  ctx->body = main;
  if (oom) ctx->body.oom = true;
  bool printed = true;
  if (!ctx->failed) printed = a_print(a, a->root, 4, &ctx->body);
  ast_free(a);
  ctx->ast = nullptr;
  return printed;
}
