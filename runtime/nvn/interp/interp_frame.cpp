// Frame recording for interpolation (see interp_frame.h).
#include "nvn/interp/interp_frame.h"

#include <cstdlib>
#include <cstring>

#include "nvn/exec/exec_interp.h"
#include "nvn/interp/interp_blend.h"
#include "nvn/interp/interp_replay.h"

namespace {

// Keeps three frame records in memory and swaps their roles by pointer. While recording, the first
// submitted list opens the current record, each draw appends an entry, and the bindings after it
// are copied into the arena and counted on that draw. While replaying, the same entry points walk
// the current record with two cursors and return recorded or blended bytes. Running out of memory
// or arena room marks the record overflowed and the caller goes on with live data. Replays read
// the current record, which interp_frame_rotate swaps for an emptied one, so they have to come
// before it.
interp_frame frames[3];
interp_frame *cur_ = &frames[0], *prev_ = &frames[1], *prev2_ = &frames[2];
bool open_ = false;
bool prev_valid_ = false;

uint64_t occ_keys[IF_OCC_SLOTS];
uint32_t occ_cnt[IF_OCC_SLOTS];

// Replay cursors and misses.
uint32_t draw_cursor = 0, bind_cursor = 0;
int64_t cur_draw = -1;
uint64_t replay_draws = 0, draw_misses = 0, uniform_misses = 0;

// Grows an array to hold one more element, doubling from `start`. When
// memory runs out the frame is marked unusable instead: interpolation is an
// extra, the game goes on without it.
template <typename T>
bool grow(T *&array, uint32_t count, uint32_t &cap, uint32_t start) {
  if (count < cap) return true;
  const uint32_t n = cap ? cap * 2 : start;
  // realloc leaves the old block alone when it fails, so the entries recorded so far stay
  // readable.
  T *p = static_cast<T *>(realloc(array, size_t(n) * sizeof(T)));
  if (!p) {
    cur_->overflow = 1;
    return false;
  }
  array = p;
  cap = n;
  return true;
}

// Returns how often the key came up earlier in this frame: the first call stores a count of 1 and
// returns 0, the second returns 1. The shift by 49 leaves 15 bits, the range of the 32768 slots.
uint32_t occurrence_of(uint64_t key) {
  uint32_t slot = uint32_t((key * 0x9e3779b97f4a7c15ull) >> 49);
  for (uint32_t i = 0; i < IF_OCC_SLOTS; i++, slot = (slot + 1) & (IF_OCC_SLOTS - 1)) {
    if (occ_keys[slot] == key) return occ_cnt[slot]++;
    if (occ_keys[slot] == 0) {
      occ_keys[slot] = key;
      occ_cnt[slot] = 1;
      return 0;
    }
  }
  return 0;
}

void open_frame(void) {
  open_ = true;
  g_interp_frame_open = 1;
  g_interp_texture_lost = 0;
  memset(occ_keys, 0, sizeof occ_keys);
  cur_->free_gen = interp_free_generation();
  interp_free_kinds_clear();
}

void empty(interp_frame *f) {
  f->ndraws = f->nbinds = f->nlists = 0;
  f->used = 0;
  f->overflow = f->texture_destroyed = 0;
}

const void *record(int kind, int slot, const void *data, uint32_t size, uint32_t used) {
  interp_frame *f = cur_;
  // A binding needs a draw to belong to, so what arrives before the frame's first draw is passed
  // through unrecorded.
  if (!open_ || !f->ndraws) return data;
  if (f->used + size > IF_ARENA_LIMIT) {
    f->overflow = 1;
    return data;
  }
  if (f->used + size > f->arena_cap) {
    uint64_t n = f->arena_cap ? f->arena_cap : IF_ARENA_START;
    while (n < f->used + size) n *= 2;
    uint8_t *p = static_cast<uint8_t *>(realloc(f->arena, n));
    if (!p) {
      // Without room the frame cannot be interpolated; the game goes on.
      f->overflow = 1;
      return data;
    }
    f->arena = p;
    f->arena_cap = n;
  }
  if (!grow(f->binds, f->nbinds, f->binds_cap, 4096)) return data;
  interp_bind_rec &b = f->binds[f->nbinds++];
  b = interp_bind_rec{};
  b.kind = uint8_t(kind);
  b.slot = uint8_t(slot);
  // An offset and not a pointer, because a later realloc may move the arena.
  b.offset = uint32_t(f->used);
  b.size = size;
  // Kinds 0 and 1 get a blend length, the others 0: size 256 with used 100 gives 100, while used 0
  // or 300 gives 256.
  b.blend_length = kind <= IB_FS_UNIFORM ? (used && used < size ? used : size) : 0;
  b.source = uint64_t(reinterpret_cast<uintptr_t>(data));
  b.paired = b.blended = b.paired2 = -1;
  b.max_change = -1.0f;
  b.unify = -1;
  f->draws[f->ndraws - 1].binding_count++;
  if (size) memcpy(f->arena + f->used, data, size);
  // Copies start on 16-byte steps: a 20-byte buffer takes 32.
  f->used += (uint64_t(size) + 15) & ~15ull;
  return data;
}

}  // namespace

interp_frame *interp_cur(void) { return cur_; }
interp_frame *interp_prev(void) { return prev_; }
interp_frame *interp_prev2(void) { return prev2_; }
bool interp_prev_valid(void) { return prev_valid_; }
bool interp_frame_open(void) { return open_; }
bool interp_take_frame_open(void) {
  const bool was = open_;
  if (open_ && g_interp_texture_lost) cur_->texture_destroyed = 1;
  open_ = false;
  g_interp_frame_open = 0;
  return was;
}

bool interp_list_submitted(uint64_t handle) {
  if (g_interp_log != 1 || g_interp_replaying) return false;
  bool opened = false;
  if (!open_) {
    open_frame();
    opened = true;
  }
  interp_frame *f = cur_;
  if (!grow(f->lists, f->nlists, f->lists_cap, 64)) return opened;
  f->lists[f->nlists++] = handle;
  return opened;
}

void interp_draw(uint64_t key, int depth_only) {
  if (g_interp_replaying) {
    replay_draws++;
    const interp_frame *f = cur_;
    // Looks at most 8 draws ahead: with the cursor at 5, entries 5 to 12. A miss leaves the cursor
    // where it was, so one unknown draw does not lose the place.
    const uint32_t end = draw_cursor + 8 < f->ndraws ? draw_cursor + 8 : f->ndraws;
    for (uint32_t i = draw_cursor; i < end; i++) {
      if (f->draws[i].key != key) continue;
      cur_draw = i;
      draw_cursor = i + 1;
      bind_cursor = f->draws[i].first_binding;
      return;
    }
    cur_draw = -1;
    draw_misses++;
    return;
  }
  if (!open_) return;
  interp_frame *f = cur_;
  if (!grow(f->draws, f->ndraws, f->draws_cap, 1024)) return;
  interp_draw_rec &d = f->draws[f->ndraws++];
  d = interp_draw_rec{};
  d.key = key;
  d.occurrence = occurrence_of(key);
  d.first_binding = f->nbinds;
  d.depth_only = depth_only ? 1 : 0;
  d.match = -1;
}

const void *interp_cbuf(int kind, int, int slot, const void *data, uint32_t size, uint32_t used) {
  if (!g_interp_replaying) return record(kind, slot, data, size, used);
  if (cur_draw < 0) return data;
  const interp_frame *f = cur_;
  const interp_draw_rec &d = f->draws[cur_draw];
  if (bind_cursor < d.first_binding + d.binding_count) {
    const interp_bind_rec &b = f->binds[bind_cursor];
    // On a mismatch the cursor stays, so the next binding is tried against the same recorded
    // entry.
    if (b.kind == kind && b.slot == slot && b.size == size) {
      bind_cursor++;
      if (b.blended >= 0) return interp_blend_bytes() + b.blended;
      return f->arena + b.offset;
    }
  }
  uniform_misses++;
  return data;
}


uint32_t interp_handles(const uint64_t **out) {
  *out = cur_->lists;
  return cur_->nlists;
}

interp_frame *interp_frame_rotate(void) {
  g_interp_serial++;
  interp_frame *old_prev2 = prev2_;
  prev2_ = prev_;
  prev_ = cur_;
  cur_ = old_prev2;
  prev_valid_ = prev_->ndraws > 0 && !prev_->overflow;
  empty(cur_);
  // These offsets came from the comparison with the frame that is now prev2. max_change is kept,
  // as the next comparison uses it to tell a jump from steady motion.
  for (uint32_t i = 0; i < prev_->nbinds; i++) prev_->binds[i].paired = prev_->binds[i].blended = -1;
  return prev_;
}

uint64_t interp_frame_serial(void) { return g_interp_serial; }

void interp_hooks_rewind(void) {
  draw_cursor = bind_cursor = 0;
  cur_draw = -1;
}

void interp_replay_misses(uint64_t *draws, uint64_t *dmiss, uint64_t *umiss) {
  *draws = replay_draws;
  *dmiss = draw_misses;
  *umiss = uniform_misses;
  replay_draws = draw_misses = uniform_misses = 0;
}

void interp_frames_reset(void) {
  for (interp_frame &f : frames) empty(&f);
  open_ = false;
  g_interp_frame_open = 0;
  prev_valid_ = false;
  g_interp_log = 0;
  interp_hooks_rewind();
}

uint64_t interp_frames_bytes(void) {
  uint64_t n = 0;
  for (const interp_frame &f : frames)
    n += uint64_t(f.draws_cap) * sizeof(interp_draw_rec) + uint64_t(f.binds_cap) * sizeof(interp_bind_rec) +
         f.arena_cap + uint64_t(f.lists_cap) * 8;
  return n;
}

namespace {
// The executor hands over its lists, draws and uniform buffers, and drops the
// records at its reset, through these.
struct exec_hooks {
  // Runs during static initialisation, so no explicit setup call is needed.
  exec_hooks() {
    g_interp_list_hook = interp_list_submitted;
    g_interp_draw_hook = interp_draw;
    g_interp_cbuf_hook = interp_cbuf;
    g_interp_reset_hook = interp_frames_reset;
  }
} g_exec_hooks;
}  // namespace
