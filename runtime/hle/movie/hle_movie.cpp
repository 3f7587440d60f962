// The movie library's objects: the registry, the method tables, the
// movie::MediaData and movie::Buffer functions, the library's settings
// functions and the reset hook (see hle_movie.h).
#include "hle/movie/hle_movie.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/movie/movie_extract.h"
#include "hle/movie/movie_store.h"
#include "core/loader/hle_heap.h"
#include "core/loader/hle_registry.h"
#include "platform/rt_log.h"

// Provides the guest-callable MediaData and Buffer functions and the bookkeeping that extractor
// and decoder objects share. Handlers read their arguments from x0 upwards and leave a result in
// x0. A MediaData object is only a pointer to a host store in its first word, while a Buffer is a
// plain structure in guest memory that never owns its data. The registry of live records and the
// method tables each have their own lock, and a reset forgets the tables so that the next
// constructor builds them again.
RT_LOG_DEFINE(mlog, "[movie] ");

void *g_movie_objs[2][MOVIE_OBJS];
pthread_mutex_t g_movie_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Held over the whole table build, so two constructors running at once cannot each build a table
// for the same kind.
pthread_mutex_t g_vt_lock = PTHREAD_MUTEX_INITIALIZER;
// Guest addresses of the tables, indexed by kind; 0 means not built yet.
uint64_t g_vt[2];  // g_ex_vt, g_dec_vt
const char *const kKindName[2] = {"Extractor", "Decoder"};
std::atomic<int> g_log_slot_calls{0};

uint64_t *words(uint64_t object) { return static_cast<uint64_t *>(guest_ptr(object)); }
movie_buffer *buffer_at(uint64_t object) { return static_cast<movie_buffer *>(guest_ptr(object)); }

// ---- movie::MediaData ----

void md_ctor(guest_context *ctx) { words(ctx->x[0])[0] = reinterpret_cast<uint64_t>(md_store_new()); }

// Overwrites the destination word without freeing anything, because a constructor runs on raw
// memory. A source that has no store yet gets one through movie_md.
void md_copy(guest_context *ctx) {
  words(ctx->x[0])[0] = reinterpret_cast<uint64_t>(md_store_copy(movie_md(ctx->x[1])));
}

void md_dtor(guest_context *ctx) {
  uint64_t *w = words(ctx->x[0]);
  md_store_free(reinterpret_cast<md_store *>(w[0]));
  // With the word at zero, movie_md would make a new store instead of following the freed pointer.
  w[0] = 0;
}

void md_clear_hle(guest_context *ctx) { md_store_clear(movie_md(ctx->x[0])); }

void md_find_int32(guest_context *ctx) {
  int64_t v = 0;
  const bool found = md_find_int(movie_md(ctx->x[0]), reinterpret_cast<const char *>(ctx->x[1]), &v);
  if (found && ctx->x[2]) {
    // Only the low 32 bits are handed over: a stored 0x100000005 arrives as 5. When the key is
    // missing, the game's variable is left untouched and x0 is 0.
    const int32_t low = int32_t(uint32_t(uint64_t(v)));
    memcpy(guest_ptr(ctx->x[2]), &low, 4);
  }
  ctx->x[0] = found;
}

void md_find_int64(guest_context *ctx) {
  int64_t v = 0;
  const bool found = md_find_int(movie_md(ctx->x[0]), reinterpret_cast<const char *>(ctx->x[1]), &v);
  if (found && ctx->x[2]) memcpy(guest_ptr(ctx->x[2]), &v, 8);
  ctx->x[0] = found;
}

void md_find_string_hle(guest_context *ctx) {
  const char *s = nullptr;
  const bool found = md_find_string(movie_md(ctx->x[0]), reinterpret_cast<const char *>(ctx->x[1]), &s);
  if (found && ctx->x[2]) {
    // The game gets the address that the lookup returned; no copy of the text is made here.
    const uint64_t a = reinterpret_cast<uint64_t>(s);
    memcpy(guest_ptr(ctx->x[2]), &a, 8);
  }
  ctx->x[0] = found;
}

// ---- movie::Buffer ----

void buf_ctor(guest_context *ctx) { *buffer_at(ctx->x[0]) = movie_buffer{}; }

void buf_ctor_ext(guest_context *ctx) {
  movie_buffer *b = buffer_at(ctx->x[0]);
  *b = movie_buffer{};
  b->data = ctx->x[1];
  b->capacity = ctx->x[2];
  // The whole block counts as filled from the start. The size field has 32 bits, so only the low
  // half of the length is kept.
  b->size = uint32_t(ctx->x[2]);
}

// The library's own buffers live as long as the process.
void buf_ctor_alloc(guest_context *ctx) {
  movie_buffer *b = buffer_at(ctx->x[0]);
  *b = movie_buffer{};
  const uint64_t n = ctx->x[1];
  // The block is zeroed and has 64 spare bytes beyond the capacity the game is told. The
  // comparison keeps n + 64 from wrapping; a length too large for it gives a null data pointer.
  b->data = n < UINT64_MAX - 64 ? reinterpret_cast<uint64_t>(calloc(1, n + 64)) : 0;
  b->capacity = n;
  b->size = uint32_t(n);
}

// A shallow copy: both objects then name the same data. It also serves operator=, where memmove
// allows self-assignment and x0 still holds the object that the operator must return.
void buf_copy(guest_context *ctx) { memmove(buffer_at(ctx->x[0]), buffer_at(ctx->x[1]), sizeof(movie_buffer)); }
// Nothing is freed, because copies share their data pointer and the block may be the caller's own.
void buf_dtor(guest_context *) {}
void buf_base(guest_context *ctx) { ctx->x[0] = buffer_at(ctx->x[0])->data; }
void buf_size(guest_context *ctx) { ctx->x[0] = buffer_at(ctx->x[0])->size; }
void buf_offset(guest_context *ctx) { ctx->x[0] = buffer_at(ctx->x[0])->offset; }
void buf_capacity(guest_context *ctx) { ctx->x[0] = buffer_at(ctx->x[0])->capacity; }

void buf_set_range(guest_context *ctx) {
  movie_buffer *b = buffer_at(ctx->x[0]);
  // Only records the range. buf_base still returns the unshifted start of the block, so the offset
  // has to be applied by whoever reads the data.
  b->offset = uint32_t(ctx->x[1]);
  b->size = uint32_t(ctx->x[2]);
}

void buf_set_data(guest_context *ctx) {
  movie_buffer *b = buffer_at(ctx->x[0]);
  // Offset and size keep their old values here, unlike in the constructor that takes the same two
  // arguments.
  b->data = ctx->x[1];
  b->capacity = ctx->x[2];
}

// The three value fields are separate members, not a union, so setting one leaves the others as
// they were.
void buf_set_i64(guest_context *ctx) { buffer_at(ctx->x[0])->i64 = int64_t(ctx->x[1]); }
void buf_get_i64(guest_context *ctx) { ctx->x[0] = uint64_t(buffer_at(ctx->x[0])->i64); }
void buf_set_u32(guest_context *ctx) { buffer_at(ctx->x[0])->u32 = uint32_t(ctx->x[1]); }
void buf_get_u32(guest_context *ctx) { ctx->x[0] = buffer_at(ctx->x[0])->u32; }
void buf_set_i32(guest_context *ctx) { buffer_at(ctx->x[0])->i32 = int32_t(uint32_t(ctx->x[1])); }

// ---- the library's settings ----

void movie_set_thread_priority(guest_context *) {}
void movie_get_thread_priority(guest_context *ctx) { ctx->x[0] = 16; }

}  // namespace

md_store *movie_md(uint64_t object) {
  uint64_t *w = words(object);
  // A zero first word stands for "no store yet", so the word must be either zero or a pointer to a
  // store.
  if (!w[0]) w[0] = reinterpret_cast<uint64_t>(md_store_new());
  return reinterpret_cast<md_store *>(w[0]);
}

bool movie_track(int kind, void *record, bool add) {
  // Removal always reports success, even for a record that was not listed; adding succeeds only
  // once a free slot is found.
  bool done = !add;
  pthread_mutex_lock(&g_movie_lock);
  for (void *&slot : g_movie_objs[kind]) {
    if (add && !slot) {
      slot = record;
      done = true;
      break;
    }
    if (!add && slot == record) slot = nullptr;
  }
  pthread_mutex_unlock(&g_movie_lock);
  return done;
}

extern "C" uint8_t movie_opening_playing(void) {
  uint8_t playing = 0;
  pthread_mutex_lock(&g_movie_lock);
  for (void *r : g_movie_objs[MOVIE_KIND_EXTRACTOR]) {
    // Records are dereferenced under the lock, so a record has to be unlisted before it is freed.
    const movie_extractor *ex = static_cast<const movie_extractor *>(r);
    if (ex && ex->opening && !ex->ended) playing = 1;
  }
  pthread_mutex_unlock(&g_movie_lock);
  return playing;
}

uint64_t movie_method_table(int kind, const guest_fn *handlers, int count) {
  pthread_mutex_lock(&g_vt_lock);
  // Only the first call for a kind uses handlers and count; later calls get the finished table
  // whatever they pass.
  if (!g_vt[kind]) {
    uint64_t *table = static_cast<uint64_t *>(hle_alloc(MOVIE_VT_SLOTS * 8));
    for (int i = 0; i < MOVIE_VT_SLOTS; i++) {
      char name[48];
      snprintf(name, sizeof name, "<%s slot %d>", kKindName[kind], i);
      // Slots from count up to 63 are registered without a handler but still get a name. With the
      // decoder's 19 handlers these are slots 19 to 63.
      table[i] = hle_register(name, i < count ? handlers[i] : nullptr);
    }
    g_vt[kind] = reinterpret_cast<uint64_t>(table);
  }
  const uint64_t t = g_vt[kind];
  pthread_mutex_unlock(&g_vt_lock);
  return t;
}

void movie_log_slot(guest_context *ctx) {
  // x30 is the link register, so the logged value points to the guest code that made the call.
  if (g_log_slot_calls.fetch_add(1, std::memory_order_relaxed) < 20)
    mlog("unimplemented virtual (lr=%llx)\n", (unsigned long long)ctx->x[30]);
  ctx->x[0] = 0;
}

void movie_registry_reset(void) {
  // The table memory is not freed here; zeroing the addresses makes the next constructor allocate
  // and register new tables.
  g_vt[0] = g_vt[1] = 0;
  g_skip_held = 0;
  g_skip_pressed_at = 0;
}

// Constructors and destructors under both of their symbols: callers name
// the complete-object one, the library's own code may name the base one.
HLE_IMPL("_ZN5movie9MediaDataC1Ev", md_ctor);
HLE_IMPL("_ZN5movie9MediaDataC2Ev", md_ctor);
HLE_IMPL("_ZN5movie9MediaDataC1ERKS0_", md_copy);
HLE_IMPL("_ZN5movie9MediaDataC2ERKS0_", md_copy);
HLE_IMPL("_ZN5movie9MediaDataD1Ev", md_dtor);
HLE_IMPL("_ZN5movie9MediaDataD2Ev", md_dtor);
HLE_IMPL("_ZN5movie9MediaData5ClearEv", md_clear_hle);
// The mangled names fix the argument registers: here x0 is the object, x1 the key and x2 the int
// pointer for the result.
HLE_IMPL("_ZNK5movie9MediaData9FindInt32EPKcPi", md_find_int32);
HLE_IMPL("_ZNK5movie9MediaData9FindInt64EPKcPl", md_find_int64);
HLE_IMPL("_ZNK5movie9MediaData10FindStringEPKcPS2_", md_find_string_hle);
HLE_IMPL("_ZN5movie6BufferC1Ev", buf_ctor);
HLE_IMPL("_ZN5movie6BufferC2Ev", buf_ctor);
HLE_IMPL("_ZN5movie6BufferC1EPvm", buf_ctor_ext);
HLE_IMPL("_ZN5movie6BufferC2EPvm", buf_ctor_ext);
HLE_IMPL("_ZN5movie6BufferC1Em", buf_ctor_alloc);
HLE_IMPL("_ZN5movie6BufferC2Em", buf_ctor_alloc);
HLE_IMPL("_ZN5movie6BufferC1ERKS0_", buf_copy);
HLE_IMPL("_ZN5movie6BufferC2ERKS0_", buf_copy);
HLE_IMPL("_ZN5movie6BufferaSERKS0_", buf_copy);
HLE_IMPL("_ZN5movie6BufferD1Ev", buf_dtor);
HLE_IMPL("_ZN5movie6BufferD2Ev", buf_dtor);
HLE_IMPL("_ZNK5movie6Buffer4BaseEv", buf_base);
HLE_IMPL("_ZNK5movie6Buffer4SizeEv", buf_size);
HLE_IMPL("_ZNK5movie6Buffer6OffsetEv", buf_offset);
HLE_IMPL("_ZNK5movie6Buffer8CapacityEv", buf_capacity);
HLE_IMPL("_ZN5movie6Buffer8SetRangeEii", buf_set_range);
HLE_IMPL("_ZN5movie6Buffer18SetDataAndCapacityEPvm", buf_set_data);
HLE_IMPL("_ZN5movie6Buffer12SetInt64DataEl", buf_set_i64);
HLE_IMPL("_ZNK5movie6Buffer12GetInt64DataEv", buf_get_i64);
HLE_IMPL("_ZN5movie6Buffer13SetUint32DataEj", buf_set_u32);
HLE_IMPL("_ZNK5movie6Buffer13GetUint32DataEv", buf_get_u32);
HLE_IMPL("_ZN5movie6Buffer12SetInt32DataEi", buf_set_i32);
HLE_IMPL("_ZN5movie17SetThreadPriorityEi", movie_set_thread_priority);
HLE_IMPL("_ZN5movie17GetThreadPriorityEv", movie_get_thread_priority);
