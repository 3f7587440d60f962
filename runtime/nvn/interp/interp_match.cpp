// Draw matching and cuts (see interp_match.h).
#include "nvn/interp/interp_match.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/interp/interp_blend.h"
#include "nvn/interp/interp_frame.h"
#include "core/fatal/rt_diag.h"
#include "platform/rt_log.h"

// Decides at the end of a recorded frame whether in-betweens can be made, and prepares the
// bindings for them. interp_frame_end pairs the current draws with the previous frame's, compares
// the paired uniform buffers element by element, looks for a camera jump, makes identical buffers
// agree and then applies the remaining cut tests. The steps share file-level tables and p_match,
// so they have to run in that order, one frame at a time. Each draw's match stays in its record
// through rotation, which lets the next frame look two frames back. Blending is allowed only when
// every test passes.
RT_LOG_DEFINE(clog_, "[interp-cut] ");
RT_LOG_DEFINE(movelog, "[interp-move] ");
RT_LOG_DEFINE(jumplog, "[interp-jump] ");
RT_LOG_DEFINE(splitlog, "[interp-split] ");

// Indexed by the cut reason, so the order has to follow the CUT_ constants.
const char *const cut_name[CUT_REASONS] = {"no previous frame", "few matches", "jumps",
                                           "object freed",      "camera jump", "game ahead"};

namespace {

constexpr uint64_t kGold = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kMix = 0xff51afd7ed558ccdull;
constexpr uint64_t kMix2 = 0xc4ceb9fe1a85ec53ull;
// The two draw indexes take at most 16384 entries in 32768 slots, so they stay at most half full
// and a failed lookup soon reaches an empty slot.
constexpr uint32_t kSlots = 32768, kIndexed = 16384, kMaxCand = 64;
constexpr float kNoPair = 1e30f;

// Unset or empty variables give a cut of 4.0 and stages 3, a bit mask with bit 0 for the vertex
// and bit 1 for the fragment stage. The order check and unifying stay on unless the value is
// exactly 0.
match_opts read_env(void) {
  match_opts o{};
  const char *c = getenv("CORVHOST_INTERP_CUT");
  o.cut = c && *c ? float(atof(c)) : 4.0f;
  const char *s = getenv("CORVHOST_INTERP_STAGES");
  o.stages = s && *s ? atoi(s) : 3;
  const char *oc = getenv("CORVHOST_INTERP_ORDER_CHECK");
  o.order_check = !(oc && strcmp(oc, "0") == 0);
  const char *u = getenv("CORVHOST_INTERP_UNIFY");
  o.unify = !(u && strcmp(u, "0") == 0);
  return o;
}
// Holds the caller's pointer and not a copy, so the options must live as long as they are set;
// null goes back to the environment's.
const match_opts *test_opts = nullptr;
const match_opts &opts(void) {
  static const match_opts from_env = read_env();
  return test_opts ? *test_opts : from_env;
}

uint64_t fe_count = 0;
match_stats stats{};

// The diagnostic logs' switches (read once) and line counts.
struct log_switches {
  double moves = -1;  // threshold; negative: off
  uint64_t moves_from = 0, jumps_from = 0;
  bool splits = false;
  long dump_frame = 0;
  char dump_path[256] = "";
};
const log_switches &logs(void) {
  static const log_switches l = [] {
    log_switches s;
    if (const char *v = getenv("CORVHOST_INTERP_LOG_MOVES"); v && *v) s.moves = atof(v);
    if (const char *v = getenv("CORVHOST_INTERP_LOG_MOVES_FROM"); v && *v) s.moves_from = strtoull(v, nullptr, 10);
    if (const char *v = getenv("CORVHOST_INTERP_LOG_JUMPS"); v && *v) s.jumps_from = strtoull(v, nullptr, 10);
    s.splits = getenv("CORVHOST_INTERP_LOG_SPLITS") != nullptr;
    // Expects a frame number, a colon and a path. Both parts have to parse or the dump stays off,
    // and the path ends at the first white space.
    if (const char *v = getenv("CORVHOST_INTERP_DUMP"); v && *v)
      if (sscanf(v, "%ld:%255s", &s.dump_frame, s.dump_path) != 2) s.dump_frame = 0;
    return s;
  }();
  return l;
}
uint64_t move_lines = 0, jump_lines = 0, split_lines = 0;

// The frame dump: both frames' draws and bindings with every word of their
// copies, for comparing what the matcher saw with what the game drew.
void dump_frame(const char *name, const interp_frame *f, FILE *out) {
  fprintf(out, "F %s %u\n", name, f->ndraws);
  for (uint32_t i = 0; i < f->ndraws; i++) {
    const interp_draw_rec &d = f->draws[i];
    fprintf(out, "D %u %016llx %u %u\n", i, (unsigned long long)d.key, d.occurrence, d.binding_count);
    for (uint32_t k = 0; k < d.binding_count; k++) {
      const interp_bind_rec &b = f->binds[d.first_binding + k];
      fprintf(out, "C %d %d %u %llx", b.kind, b.slot, b.size, (unsigned long long)b.source);
      for (uint32_t w = 0; w + 4 <= b.size; w += 4) {
        uint32_t v;
        memcpy(&v, f->arena + b.offset + w, 4);
        fprintf(out, " %08x", v);
      }
      fprintf(out, "\n");
    }
  }
}

void maybe_dump(const interp_frame *prev, const interp_frame *cur) {
  const log_switches &l = logs();
  if (l.dump_frame <= 0) return;
  // Up to three frames in a row are dumped: with 100 asked for, frames 100, 101 and 102 go to the
  // suffixes .0, .1 and .2.
  const long k = long(fe_count) - l.dump_frame;
  if (k < 0 || k > 2) return;
  char path[300];
  snprintf(path, sizeof path, "%s.%ld", l.dump_path, k);
  FILE *out = fopen(path, "w");
  if (!out) return;
  dump_frame("prev", prev, out);
  dump_frame("cur", cur, out);
  fclose(out);
}

// Previous-frame index and object index: value -1 marks an empty slot.
uint64_t m_keys[kSlots];
uint32_t m_occ[kSlots];
int32_t m_idx[kSlots];
uint64_t i_keys[kSlots];
int32_t i_idx[kSlots];
uint64_t o_keys[kSlots];
uint32_t o_cnt[kSlots];
uint64_t u_keys[kSlots];
int32_t u_idx[kSlots];

// Scratch that keeps its memory between frames. p_match holds for each current draw the index of a
// previous draw or a negative IM_ code; inv2 maps a prev2 draw to the prev draw matched with it.
std::vector<int32_t> p_match, p_order, inv2;
std::vector<uint8_t> p_used;
struct pair_rec {
  float cost;
  uint16_t member, cand, tie;
};
// Room for the largest group that is sorted by cost: up to 64 members with fewer than 64
// candidates, at most 4032 pairs.
pair_rec pairs[4096];

const float *floats(const interp_frame *f, uint64_t offset) {
  return reinterpret_cast<const float *>(f->arena + offset);
}

// Keeps the top 15 bits, 0 to 32767, so the result needs no mask. A change of kSlots needs a new
// shift as well.
uint32_t slot_of(uint64_t h) { return uint32_t(h >> 49); }

void index_prev(const interp_frame *prev) {
  std::fill(std::begin(m_idx), std::end(m_idx), -1);
  // Draws past the first 16384 are left out and cannot be found by key and occurrence.
  const uint32_t n = std::min(prev->ndraws, kIndexed);
  for (uint32_t i = 0; i < n; i++) {
    const interp_draw_rec &d = prev->draws[i];
    uint32_t s = slot_of((d.key ^ (uint64_t(d.occurrence) * kMix)) * kGold);
    for (uint32_t p = 0; p < kSlots; p++, s = (s + 1) & (kSlots - 1)) {
      if (m_idx[s] < 0) {
        m_keys[s] = d.key;
        m_occ[s] = d.occurrence;
        m_idx[s] = int32_t(i);
        break;
      }
    }
  }
}

int32_t find_prev(uint64_t key, uint32_t occurrence) {
  uint32_t s = slot_of((key ^ (uint64_t(occurrence) * kMix)) * kGold);
  for (uint32_t p = 0; p < kSlots; p++, s = (s + 1) & (kSlots - 1)) {
    // Entries are not removed one by one, so an empty slot proves that the key is not further
    // along the chain.
    if (m_idx[s] < 0) return -1;
    if (m_keys[s] == key && m_occ[s] == occurrence) return m_idx[s];
  }
  return -1;
}

// Slots 0 and 1 are handled as per-view data by camera_jump and unify, so an object is told by the
// slots from 2 up.
bool object_buffer(const interp_bind_rec &b) { return b.kind == IB_VS_UNIFORM && b.slot >= 2 && b.size >= 48; }

void assign_objects(interp_frame *cur) {
  memset(o_keys, 0, sizeof o_keys);
  for (uint32_t i = 0; i < cur->ndraws; i++) {
    interp_draw_rec &d = cur->draws[i];
    uint64_t h = 0;
    for (uint32_t k = 0; k < d.binding_count; k++) {
      const interp_bind_rec &b = cur->binds[d.first_binding + k];
      // The slot and the guest address go into the hash, not the contents, so a moving object
      // keeps its identity while its buffers stay at the same addresses.
      if (object_buffer(b)) h = (h ^ (uint64_t(b.slot) << 56) ^ b.source) * kGold;
    }
    d.object = h;
    d.object_occurrence = 0;
    // Without an object buffer the identity stays 0, and match skips the draw in its search by
    // object.
    if (!h) continue;
    // The low bit is set so that the key can never be 0, which marks an empty slot in o_keys.
    const uint64_t key = (((h * kMix) ^ d.key) * kGold) | 1;
    uint32_t s = slot_of(key);
    for (uint32_t p = 0; p < kSlots; p++, s = (s + 2) & (kSlots - 1)) {
      if (o_keys[s] == key) {
        d.object_occurrence = o_cnt[s]++;
        break;
      }
      if (!o_keys[s]) {
        o_keys[s] = key;
        o_cnt[s] = 1;
        break;
      }
    }
  }
}

// The draw key and the object occurrence are mixed in, so an object drawn several times gets
// separate entries. The record must have been through assign_objects.
uint64_t object_key(const interp_draw_rec &d) {
  return ((d.object * kMix) ^ d.key ^ (uint64_t(d.object_occurrence) * kMix2)) * kGold;
}

// Sum of element differences of the object buffers of two draws; 1e30 when
// their bindings are not laid out alike.
float pair_cost(const interp_frame *cur, const interp_draw_rec &m, const interp_frame *prev, const interp_draw_rec &c) {
  float cost = 0;
  // Compares the bindings both draws have; extra ones on either side add no cost.
  const uint32_t n = std::min(m.binding_count, c.binding_count);
  for (uint32_t j = 0; j < n; j++) {
    const interp_bind_rec &bb = cur->binds[m.first_binding + j], &ba = prev->binds[c.first_binding + j];
    if (bb.kind != ba.kind || bb.slot != ba.slot || bb.size != ba.size) return kNoPair;
    if (bb.kind != IB_VS_UNIFORM || bb.slot < 2) continue;
    if (!memcmp(cur->arena + bb.offset, prev->arena + ba.offset, bb.blend_length)) continue;
    const float *a = floats(prev, ba.offset), *b = floats(cur, bb.offset);
    for (uint32_t e = 0; e < bb.blend_length / 4; e++) {
      // A change from 0.5 to 2.0 adds 1.5. Elements that interp_valid rejects add a flat 1 when
      // they differ, since their difference has no useful size.
      if (interp_valid(a[e]) && interp_valid(b[e]))
        cost += std::fabs(b[e] - a[e]);
      else if (a[e] != b[e])
        cost += 1.0f;
    }
  }
  return cost;
}

// Returns the largest change of an object buffer element beyond 5 per cent of its larger
// magnitude. From 100 to 110 the change is 10 and the allowance 5.5, which leaves 4.5, over the
// default cut of 4. Bindings that are not laid out alike are skipped here, where pair_cost refuses
// the whole pair.
float move_measure(const interp_frame *cur, const interp_draw_rec &m, const interp_frame *prev,
                   const interp_draw_rec &c) {
  float worst = 0;
  const uint32_t n = std::min(m.binding_count, c.binding_count);
  for (uint32_t j = 0; j < n; j++) {
    const interp_bind_rec &bb = cur->binds[m.first_binding + j], &ba = prev->binds[c.first_binding + j];
    if (bb.kind != IB_VS_UNIFORM || ba.kind != IB_VS_UNIFORM || bb.slot < 2 || bb.slot != ba.slot ||
        bb.size != ba.size)
      continue;
    if (!memcmp(cur->arena + bb.offset, prev->arena + ba.offset, bb.blend_length)) continue;
    const float *a = floats(prev, ba.offset), *b = floats(cur, bb.offset);
    for (uint32_t e = 0; e < bb.blend_length / 4; e++) {
      if (!interp_valid(a[e]) || !interp_valid(b[e])) continue;
      worst = std::fmax(worst, std::fabs(b[e] - a[e]) - 0.05f * std::fmax(std::fabs(a[e]), std::fabs(b[e])));
    }
  }
  return worst;
}

// Matches member i with prev draw j unless the move measure says it is a new
// object. Returns true when matched.
bool try_pair(const interp_frame *cur, uint32_t i, const interp_frame *prev, uint32_t j, bool check, uint64_t &counter) {
  // The refused draw gets its own code, so it is not offered another partner, while prev draw j
  // stays free for other draws.
  if (check && move_measure(cur, cur->draws[i], prev, prev->draws[j]) > opts().cut) {
    p_match[i] = IM_NEW_OBJECT;
    stats.new_objects++;
    return false;
  }
  p_match[i] = int32_t(j);
  p_used[j] = 1;
  counter++;
  return true;
}

// Works in two stages: first by object identity over two frames, then by groups of equal draw keys
// for what is left. p_used sees to it that a previous draw is given to at most one current draw.
void match(interp_frame *cur, const interp_frame *prev, const interp_frame *prev2) {
  const uint32_t nd = cur->ndraws;
  p_match.assign(nd, IM_UNMATCHED);
  p_used.assign(prev->ndraws, 0);
  // Object identities come from guest addresses and are looked up two frames back, then followed
  // forward. If current draw 7 has the identity of prev2 draw 4, and prev draw 6 was matched to
  // that draw 4, then 7 is paired with 6.
  if (prev2->ndraws && !prev2->overflow) {
    std::fill(std::begin(i_idx), std::end(i_idx), -1);
    const uint32_t n2 = std::min(prev2->ndraws, kIndexed);
    for (uint32_t i = 0; i < n2; i++) {
      const interp_draw_rec &d = prev2->draws[i];
      if (!d.object) continue;
      const uint64_t key = object_key(d);
      uint32_t s = slot_of(key);
      for (uint32_t p = 0; p < kSlots; p++, s = (s + 1) & (kSlots - 1))
        if (i_idx[s] < 0) {
          i_keys[s] = key;
          i_idx[s] = int32_t(i);
          break;
        }
    }
    inv2.assign(prev2->ndraws, -1);
    for (uint32_t j = 0; j < prev->ndraws; j++) {
      // The matches stored in prev were made before the rotation and index the record that is now
      // prev2.
      const int32_t m = prev->draws[j].match;
      if (m >= 0 && uint32_t(m) < prev2->ndraws) inv2[m] = int32_t(j);
    }
    for (uint32_t i = 0; i < nd; i++) {
      const interp_draw_rec &d = cur->draws[i];
      if (!d.object) continue;
      const uint64_t key = object_key(d);
      uint32_t s = slot_of(key);
      for (uint32_t p = 0; p < kSlots; p++, s = (s + 1) & (kSlots - 1)) {
        if (i_idx[s] < 0) break;
        if (i_keys[s] != key) continue;
        const interp_draw_rec &o = prev2->draws[i_idx[s]];
        // Different draws can share a hash, so the fields themselves decide.
        if (o.object != d.object || o.key != d.key || o.object_occurrence != d.object_occurrence) continue;
        const int32_t j = inv2[i_idx[s]];
        if (j >= 0 && !p_used[j] && prev->draws[j].key == d.key &&
            prev->draws[j].object_occurrence == d.object_occurrence) {
          // Pairs found this way skip the move check; compare can still mark their bindings as
          // jumped.
          p_match[i] = j;
          p_used[j] = 1;
          stats.by_object++;
        }
        break;
      }
    }
  }
  p_order.resize(nd);
  for (uint32_t i = 0; i < nd; i++) p_order[i] = int32_t(i);
  // Puts draws with the same key side by side, in the order they were drawn, so each group is one
  // run of p_order.
  std::sort(p_order.begin(), p_order.end(), [&](int32_t x, int32_t y) {
    const interp_draw_rec &a = cur->draws[x], &b = cur->draws[y];
    return a.key != b.key ? a.key < b.key : a.occurrence < b.occurrence;
  });
  const bool check = opts().order_check;
  for (uint32_t g = 0; g < nd;) {
    const uint64_t key = cur->draws[p_order[g]].key;
    uint32_t e = g;
    while (e < nd && cur->draws[p_order[e]].key == key) e++;
    const uint32_t members = e - g;
    int32_t cand[kMaxCand];
    uint32_t nc = 0;
    // Occurrences count up from 0, so asking for 0, 1, 2 and so on until the first miss gathers
    // the previous draws with this key in draw order. The search stops at 64.
    while (nc < kMaxCand) {
      const int32_t j = find_prev(key, nc);
      if (j < 0) break;
      cand[nc++] = j;
    }
    bool all = true;
    for (uint32_t k = g; k < e; k++) all = all && p_match[p_order[k]] >= 0;
    const interp_draw_rec &first = cur->draws[p_order[g]];
    uint32_t object_bytes = 0;
    for (uint32_t k = 0; k < first.binding_count; k++) {
      const interp_bind_rec &b = cur->binds[first.first_binding + k];
      if (b.kind == IB_VS_UNIFORM && b.slot >= 2) object_bytes += b.size;
    }
    if (all) {
    } else if (!first.binding_count || object_bytes <= 47) {
      // Judged by the group's first draw: under 48 bytes of object buffers there is too little to
      // match by. These draws count as accounted for in interp_frame_end but have no partner, so
      // compare passes over them.
      for (uint32_t k = g; k < e; k++) p_match[p_order[k]] = IM_NO_NEED;
    } else if (members == 1 && nc == 1) {
      if (p_match[p_order[g]] == IM_UNMATCHED && !p_used[cand[0]])
        try_pair(cur, uint32_t(p_order[g]), prev, uint32_t(cand[0]), true, stats.by_content);
    } else if (nc >= 1 && nc < kMaxCand && members <= kMaxCand) {
      uint32_t np = 0;
      for (uint32_t m = 0; m < members; m++)
        for (uint32_t c = 0; c < nc; c++) {
          const interp_draw_rec &dm = cur->draws[p_order[g + m]], &dc = prev->draws[cand[c]];
          const uint32_t dist = m > c ? m - c : c - m;
          const uint32_t od = dm.object_occurrence > dc.object_occurrence ? dm.object_occurrence - dc.object_occurrence
                                                                          : dc.object_occurrence - dm.object_occurrence;
          // Equal costs are settled by object occurrence first and then by distance in draw order:
          // a difference of 1 and a distance of 3 give 259. Both parts are capped at 255, so the
          // largest value, 65535, still fits 16 bits.
          pairs[np++] = pair_rec{pair_cost(cur, dm, prev, dc), uint16_t(m), uint16_t(c),
                                 uint16_t(std::min(dist, 255u) + 256 * std::min(od, 255u))};
        }
      std::sort(pairs, pairs + np, [](const pair_rec &x, const pair_rec &y) {
        return x.cost != y.cost ? x.cost < y.cost : x.tie < y.tie;
      });
      // Takes the cheapest pair first, and each match removes its member and its candidate. With
      // costs A-x 1, A-y 2, B-x 3 and B-y 9, A gets x and B is left with y, provided the move
      // check lets both through.
      for (uint32_t k = 0; k < np; k++) {
        const pair_rec &pr = pairs[k];
        const uint32_t i = uint32_t(p_order[g + pr.member]);
        const uint32_t j = uint32_t(cand[pr.cand]);
        if (p_match[i] != IM_UNMATCHED || p_used[j] || pr.cost >= kNoPair) continue;
        try_pair(cur, i, prev, j, true, stats.by_content);
      }
    } else {
      // Groups with no candidates or too many for the pair table come here and go by occurrence:
      // the third draw with this key takes the third one of the previous frame. Only on this path
      // can the option turn the move check off.
      for (uint32_t k = g; k < e; k++) {
        const uint32_t i = uint32_t(p_order[k]);
        if (p_match[i] != IM_UNMATCHED) continue;
        const int32_t j = find_prev(key, cur->draws[i].occurrence);
        if (j >= 0 && !p_used[j]) try_pair(cur, i, prev, uint32_t(j), check, stats.by_order);
      }
    }
    g = e;
  }
}

bool same_shape(const interp_bind_rec &a, const interp_bind_rec &b) {
  return a.kind == b.kind && a.slot == b.slot && a.size == b.size;
}

// Element changes of every matched pair; returns (changed, jumps).
void compare(interp_frame *cur, const interp_frame *prev, const interp_frame *prev2, uint64_t &changed,
             uint64_t &jumps) {
  const float cut = opts().cut;
  const int stages = opts().stages;
  for (uint32_t i = 0; i < cur->ndraws; i++) {
    const int32_t j = cur->draws[i].match;
    if (j < 0) continue;
    const interp_draw_rec &dc = cur->draws[i], &dp = prev->draws[j];
    // The previous draw's own match leads on to prev2, which gives a binding a second, older copy
    // when the shapes agree.
    const interp_draw_rec *d2 = dp.match >= 0 && uint32_t(dp.match) < prev2->ndraws ? &prev2->draws[dp.match] : nullptr;
    const uint32_t n = std::min(dc.binding_count, dp.binding_count);
    for (uint32_t k = 0; k < n; k++) {
      interp_bind_rec &b = cur->binds[dc.first_binding + k];
      const interp_bind_rec &a = prev->binds[dp.first_binding + k];
      // The mask is shifted by the kind: stages 3 takes both uniform kinds, 1 the vertex stage
      // alone and 2 the fragment stage alone.
      if (b.kind > IB_FS_UNIFORM || !same_shape(a, b) || !(stages >> b.kind & 1)) continue;
      if (!memcmp(cur->arena + b.offset, prev->arena + a.offset, b.blend_length)) {
        // Zero means compared and at rest, unlike -1. The binding stays unpaired and is not
        // counted as changed.
        b.max_change = 0;
        continue;
      }
      const float *av = floats(prev, a.offset), *bv = floats(cur, b.offset);
      float mc = 0;
      bool candidate = false;
      uint32_t at_max = 0, at_far = 0;
      for (uint32_t e = 0; e < b.blend_length / 4; e++) {
        if (!interp_valid(av[e]) || !interp_valid(bv[e])) continue;
        const float d = std::fabs(bv[e] - av[e]);
        if (d > mc) at_max = e;
        mc = std::fmax(mc, d);
        if (!candidate && d > cut + 0.05f * std::fmax(std::fabs(av[e]), std::fabs(bv[e]))) {
          candidate = true;
          at_far = e;
        }
      }
      b.max_change = mc;
      // A large change is a jump only if it also breaks with the last frame's motion. From 100 to
      // 110 passes the first test, 10 against 4 + 5.5. After a last change of 3 the limit is 2.5 *
      // 3 + 4 = 11.5 and it counts as motion; after a change of 2 the limit is 9 and it is a jump.
      // With no earlier comparison the first test decides.
      if (candidate && (a.max_change < 0 || mc > 2.5f * a.max_change + cut)) {
        b.jump = 1;
        jumps++;
        if (logs().jumps_from && fe_count >= logs().jumps_from && jump_lines < 3000) {
          jump_lines++;
          jumplog("f%llu draw %u stage %d slot %d size %u elem %u: %g -> %g\n", (unsigned long long)fe_count, i,
                  b.kind, b.slot, b.size, at_far, double(av[at_far]), double(bv[at_far]));
        }
      }
      if (logs().moves >= 0 && mc > logs().moves && fe_count >= logs().moves_from && move_lines < 40000) {
        move_lines++;
        movelog("f%llu draw %u occ %u key %016llx stage %d slot %d size %u ncb %u: maxd %g at elem %u (%g -> %g) far %d\n",
                (unsigned long long)fe_count, i, dc.occurrence, (unsigned long long)dc.key, b.kind, b.slot, b.size,
                dc.binding_count, double(mc), at_max, double(av[at_max]), double(bv[at_max]), candidate ? 1 : 0);
      }
      changed++;
      // Jumped bindings are paired as well; the jump flag is what sets them apart later.
      b.paired = a.offset;
      if (d2 && k < d2->binding_count) {
        const interp_bind_rec &c = prev2->binds[d2->first_binding + k];
        if (same_shape(c, b)) b.paired2 = c.offset;
      }
    }
  }
}

// Per-view buffers (slots 0 and 1) grouped by size: a jump seen in a shadow
// pass is that view's own, a jump in a colour draw's vertex stage is the
// camera's.
bool camera_jump(interp_frame *cur) {
  struct cls {
    uint8_t slot;
    uint32_t size;
    bool jumped;
  } classes[32];
  int ncls = 0;
  auto find = [&](const interp_bind_rec &b) -> int {
    for (int c = 0; c < ncls; c++)
      if (classes[c].slot == b.slot && classes[c].size == b.size) return c;
    return -1;
  };
  // Unchanged buffers have no pair and therefore play no part in the decision.
  auto view = [](const interp_bind_rec &b) { return b.kind <= IB_FS_UNIFORM && b.slot <= 1 && b.paired >= 0; };
  for (uint32_t i = 0; i < cur->ndraws; i++) {
    const interp_draw_rec &d = cur->draws[i];
    for (uint32_t k = 0; k < d.binding_count; k++) {
      const interp_bind_rec &b = cur->binds[d.first_binding + k];
      if (!view(b)) continue;
      int c = find(b);
      if (d.depth_only) {
        // Depth-only draws alone create classes. Once 32 exist, a further slot and size gets none,
        // and a jump in it is then taken for the camera's.
        if (c < 0 && ncls < 32) {
          classes[ncls] = {b.slot, b.size, false};
          c = ncls++;
        }
        if (c >= 0 && b.jump) classes[c].jumped = true;
      } else if (b.kind == IB_FS_UNIFORM && c >= 0 && b.jump) {
        classes[c].jumped = true;
      }
    }
  }
  // A second walk, because a class may learn of its jump from a later draw than the one that
  // created it.
  for (uint32_t i = 0; i < cur->ndraws; i++) {
    const interp_draw_rec &d = cur->draws[i];
    for (uint32_t k = 0; k < d.binding_count; k++) {
      interp_bind_rec &b = cur->binds[d.first_binding + k];
      if (!view(b)) continue;
      if (b.kind == IB_VS_UNIFORM && !d.depth_only && b.jump) return true;
      const int c = find(b);
      if (c >= 0) {
        // The verdict of the class replaces the binding's own flag, so the buffers of one class
        // jump or blend together.
        b.jump = classes[c].jumped ? 1 : 0;
        if (b.jump) stats.class_jumps++;
      } else if (b.jump) {
        return true;
      }
    }
  }
  return false;
}

uint64_t content_key(const uint8_t *p, uint32_t blen) {
  uint64_t h = uint64_t(blen) ^ kGold;
  // Hashes at most 16 words, the first 128 bytes. Longer buffers may share a key, which is why
  // unify compares the full blend length before it accepts a hit.
  const uint32_t words = std::min(blen / 8, 16u);
  for (uint32_t w = 0; w < words; w++) {
    uint64_t v;
    memcpy(&v, p + 8 * w, 8);
    h = (h ^ v) * kMix;
  }
  h ^= h >> 29;
  return h | 1;
}

// Finds bindings of this frame that hold the same bytes and gives them the same pairing, so that a
// buffer shared by several draws is not blended for one and left alone for another. It compares
// against the first such binding, whose index stays in the table.
void unify(interp_frame *cur, const interp_frame *prev, const interp_frame *prev2) {
  std::fill(std::begin(u_idx), std::end(u_idx), -1);
  const bool copy = opts().unify;
  // A copy missing on either side is no difference here; the tests on paired and paired2 below
  // catch that case.
  auto differ_copies = [&](const interp_frame *f, int64_t x, int64_t y, uint32_t n) {
    return x >= 0 && y >= 0 && memcmp(f->arena + x, f->arena + y, n) != 0;
  };
  // Pass 0 takes the view buffers of matched draws and pass 1 all the others, so an unmatched draw
  // follows a matched one even if it was drawn earlier.
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t i = 0; i < cur->ndraws; i++) {
      if (p_match[i] == IM_NO_NEED) continue;
      const interp_draw_rec &d = cur->draws[i];
      for (uint32_t k = 0; k < d.binding_count; k++) {
        const uint32_t bi = d.first_binding + k;
        interp_bind_rec &b = cur->binds[bi];
        if (b.kind > IB_FS_UNIFORM || !b.blend_length) continue;
        const bool view = b.slot <= 1;
        const bool first_pass = view && d.match >= 0;
        if ((pass == 0) != first_pass) continue;
        // View buffers are looked up by content, object buffers by guest address and size. The low
        // bit, set for the first and clear for the second, keeps the two sorts of key apart in one
        // table.
        const uint64_t key = view ? content_key(cur->arena + b.offset, b.blend_length)
                                  : ((b.source * kGold) ^ b.size) & ~1ull;
        uint32_t s = slot_of(key);
        for (uint32_t p = 0; p < kSlots; p++, s = (s + 1) & (kSlots - 1)) {
          if (u_idx[s] < 0) {
            u_keys[s] = key;
            u_idx[s] = int32_t(bi);
            break;
          }
          const interp_bind_rec &f = cur->binds[u_idx[s]];
          if (u_keys[s] != key || f.size != b.size || f.blend_length != b.blend_length ||
              (!view && f.source != b.source) || memcmp(cur->arena + f.offset, cur->arena + b.offset, b.blend_length))
            continue;
          const bool differ = (f.paired >= 0) != (b.paired >= 0) || f.jump != b.jump ||
                              (f.paired2 >= 0) != (b.paired2 >= 0) ||
                              differ_copies(prev, f.paired, b.paired, b.blend_length) ||
                              differ_copies(prev2, f.paired2, b.paired2, b.blend_length);
          // Another stage or slot may hold the same bytes. Such a binding can take over the
          // pairing, but it does not point to the first one through unify.
          const bool alike = f.kind == b.kind && f.slot == b.slot;
          if (!differ) {
            if (alike) b.unify = u_idx[s];
          } else {
            stats.splits++;
            if (logs().splits && split_lines < 5000) {
              split_lines++;
              splitlog("frame %llu draw %u (%d) stage %d slot %d size %u: first %s%s, this %s%s\n",
                       (unsigned long long)fe_count, i, p_match[i], b.kind, b.slot, b.size,
                       f.paired >= 0 ? "paired" : "unpaired", f.jump ? " snap" : "",
                       b.paired >= 0 ? "paired" : "unpaired", b.jump ? " snap" : "");
            }
            // With the option off, a disagreement is counted and logged but each binding keeps its
            // own pairing.
            if (copy) {
              b.paired = f.paired;
              b.paired2 = f.paired2;
              b.jump = f.jump;
              if (alike) b.unify = u_idx[s];
            }
          }
          break;
        }
      }
    }
  }
}

}  // namespace

float cut_threshold(void) { return opts().cut; }
int blend_stages(void) { return opts().stages; }
uint64_t interp_frame_end_count(void) { return fe_count; }

void interp_match_set_options_for_test(const match_opts *o) { test_opts = o; }

void log_cut(int reason, const char *detail) {
  // Cuts are counted whether or not the log is switched on.
  stats.cuts[reason]++;
  static const bool on = getenv("CORVHOST_INTERP_LOG_CUTS") != nullptr;
  if (on)
    clog_("f%llu %s: %s%s\n", (unsigned long long)fe_count, game_level_name(), cut_name[reason],
          detail ? detail : "");
}

bool interp_replays_allowed(uint64_t frame, uint64_t presented, uint64_t) {
  // For frame 10, a presented count of 11 still allows replays and 12 does not.
  if (presented >= frame + 2) {
    log_cut(CUT_GAME_AHEAD, nullptr);
    return false;
  }
  return true;
}

bool interp_frame_end(int record_next) {
  fe_count++;
  const bool was_open = interp_take_frame_open();
  // Blending is switched off first, so each early return below leaves it off.
  interp_set_can_blend(false);
  // The new recording mode is for the next frame; the old value tells whether this one was
  // recorded.
  const uint8_t old_log = g_interp_log;
  g_interp_log = uint8_t(record_next);
  interp_frame *cur = interp_cur();
  const interp_frame *prev = interp_prev(), *prev2 = interp_prev2();
  if (!old_log || !cur->ndraws) return false;
  // Reset ahead of the later returns, because match and compare follow these values into prev2
  // once this record has become prev.
  for (uint32_t i = 0; i < cur->ndraws; i++) cur->draws[i].match = -1;
  p_match.clear();
  if (!was_open || cur->overflow) return false;
  stats.frames++;
  if (!interp_prev_valid() || prev->overflow) {
    log_cut(CUT_NO_PREVIOUS, nullptr);
    return false;
  }
  index_prev(prev);
  assign_objects(cur);
  maybe_dump(prev, cur);
  match(cur, prev, prev2);
  uint64_t m = 0;
  for (uint32_t i = 0; i < cur->ndraws; i++) {
    cur->draws[i].match = p_match[i] >= 0 ? p_match[i] : -1;
    // Draws that need no partner and new objects count as accounted for, so only those left at
    // IM_UNMATCHED lower the share.
    if (p_match[i] >= 0 || p_match[i] == IM_NO_NEED || p_match[i] == IM_NEW_OBJECT) m++;
  }
  uint64_t changed = 0, jumps = 0;
  compare(cur, prev, prev2, changed, jumps);
  // Comes before unify, which compares and copies the jump flags settled here. A cut at this point
  // also leaves the draws out of the totals below.
  if (camera_jump(cur)) {
    log_cut(CUT_CAMERA_JUMP, nullptr);
    return false;
  }
  unify(cur, prev, prev2);
  const uint32_t d = cur->ndraws;
  stats.draws += d;
  stats.matched += m;
  stats.changed += changed;
  stats.jumped += jumps;
  stats.blended += changed - jumps;
  char detail[96];
  // The division drops the remainder: for 101 draws the limit is 80, so 80 matches pass and 79 are
  // a cut.
  if (m < uint64_t(8) * d / 10) {
    snprintf(detail, sizeof detail, " (%llu of %u draws)", (unsigned long long)m, d);
    log_cut(CUT_FEW_MATCHES, detail);
    return false;
  }
  // Takes at least 9 jumps that are more than half of the changed buffers: 9 of 17 is a cut, 9 of
  // 18 is not. The count is compare's, before camera_jump and unify alter any flags.
  if (jumps >= 9 && 2 * jumps > changed) {
    snprintf(detail, sizeof detail, " (%llu of %llu changed buffers)", (unsigned long long)jumps,
             (unsigned long long)changed);
    log_cut(CUT_JUMPS, detail);
    return false;
  }
  if (cur->texture_destroyed) {
    log_cut(CUT_OBJECT_FREED, " (a texture)");
    return false;
  }
  interp_set_can_blend(true);
  return true;
}

// Reading starts a new period: the counters go back to zero.
match_stats interp_match_stats_take(void) {
  const match_stats s = stats;
  stats = match_stats{};
  return s;
}

// Points into p_match itself, so the results must be used before the next interp_frame_end, which
// can clear or refill it.
const int32_t *interp_match_results(uint32_t *count) {
  *count = uint32_t(p_match.size());
  return p_match.data();
}
