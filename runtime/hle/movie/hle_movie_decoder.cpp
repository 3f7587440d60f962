// movie::Decoder: the constructor, the method-table handlers over the host
// decoder (movie_decode.h), the game's events and the buffer pool.
//
// The decoder tells the game when it may acquire an input and when an
// output is ready by signalling the game's own events through the game's
// nn::os functions. Those are guest calls, which a reboot may unwind, so
// they are made after the record's mutex is released: the mutex only
// decides whether and what to signal.
#include <cstdlib>
#include <cstring>

#include "hle/movie/hle_movie.h"
#include "hle/movie/movie_decode.h"
#include "hle/movie/movie_store.h"
#include "core/loader/hle_heap.h"
#include "core/loader/hle_registry.h"
#include "core/loader/rt_dispatch.h"
#include "core/loader/rt_guest_call.h"
#include "platform/rt_log.h"

// Bridges the game's decoder objects to the host decoder. Each handler finds the host record in
// the object's second word, calls the matching movie_dec function and turns its outcome into
// out-parameters and a status in x0, where 0 is success. The game configures, starts, then loops
// over acquiring and sending inputs and acquiring, fetching and releasing outputs, paced by the
// events it registered. Input and output buffers come from a shared pool that outlives single
// decoders and has its own lock.
RT_LOG_DEFINE(mlog, "[movie] ");

bool (*g_movie_upload_nv12_hook)(texture_host *t, const void *bytes, uint32_t width, uint32_t height, uint32_t stride,
                                 uint32_t chroma_offset) = nullptr;
void (*g_movie_upload_rgba_hook)(texture_host *t, const void *pixels, uint32_t width, uint32_t height,
                                 uint32_t stride) = nullptr;

namespace {

const char kSignalEvent[] = "_ZN2nn2os11SignalEventEPNS0_9EventTypeE";
const char kClearEvent[] = "_ZN2nn2os10ClearEventEPNS0_9EventTypeE";

// ---- the buffer pool ----

enum { POOL_ENTRIES = 64 };
struct pool_entry {
  uint64_t addr;
  uint32_t size;
};
// The first g_nbuf_pool entries are the free buffers, in no particular order; g_pool_lock guards
// both variables.
pool_entry g_buf_pool[POOL_ENTRIES];
int32_t g_nbuf_pool = 0;
pthread_mutex_t g_pool_lock = PTHREAD_MUTEX_INITIALIZER;

// ---- guest memory and events ----

bool in_guest(uint64_t a, uint64_t n) { return a >= GUEST_LO && a < GUEST_HI && n <= GUEST_HI - a; }

template <class T>
void put(uint64_t addr, T v) {
  // A null out-pointer means that the value is not delivered; memcpy also copes with an unaligned
  // address.
  if (addr) memcpy(guest_ptr(addr), &v, sizeof v);
}

movie_buffer *buffer_at(uint64_t object) { return static_cast<movie_buffer *>(guest_ptr(object)); }

// Runs the game's event function on the calling thread's own context;
// x0..x7 are the caller's again afterwards.
void event_call(guest_context *ctx, uint64_t function, uint64_t event) {
  uint64_t saved[8];
  memcpy(saved, ctx->x, sizeof saved);
  ctx->x[0] = event;
  guest_call_fast(ctx, function);
  // This puts the object address back into x0, which is why handlers write their status again
  // after signalling.
  memcpy(ctx->x, saved, sizeof saved);
}

void signal_event(guest_context *ctx, movie_decoder *d, int which) {
  // Index 0 is the event for a free input and 1 the one for a ready output; an event address of 0
  // is skipped.
  if (const uint64_t ev = movie_dec_event(d, which)) event_call(ctx, guest_sym(kSignalEvent), ev);
}

void signal_bits(guest_context *ctx, movie_decoder *d, uint32_t bits) {
  if (bits & MOVIE_SIGNAL_INPUT) signal_event(ctx, d, 0);
  if (bits & MOVIE_SIGNAL_OUTPUT) signal_event(ctx, d, 1);
}

movie_decoder *record_of(guest_context *ctx) { return static_cast<movie_decoder *>(movie_record(ctx->x[0])); }

// The game's NVN texture object holds its host record in its first word.
texture_host *texture_of(uint64_t nvn_texture) {
  if (!in_guest(nvn_texture, 8)) return nullptr;
  uint64_t host = 0;
  memcpy(&host, guest_ptr(nvn_texture), 8);
  return reinterpret_cast<texture_host *>(host);
}

// Buffers go back under the size they were taken with, so this must run before in_size or
// slot_size changes. Clearing each pointer keeps a second call from giving the same buffer twice.
void give_buffers(movie_decoder *d) {
  for (uint8_t *&b : d->in) {
    if (b) movie_pool_give(b, d->in_size);
    b = nullptr;
  }
  for (uint8_t *&b : d->slot) {
    if (b) movie_pool_give(b, d->slot_size);
    b = nullptr;
  }
}

// ---- slots ----

void ok(guest_context *ctx) { ctx->x[0] = 0; }

void dec_stop(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  ctx->x[0] = 0;
  if (!d) return;
  pthread_mutex_lock(&d->lock);
  const bool first = !d->stopped;
  d->stopped = 1;
  uint64_t events[MOVIE_DEC_EVENTS];
  // The addresses are copied under the lock so that the guest calls below can run without it.
  memcpy(events, d->events, sizeof events);
  pthread_mutex_unlock(&d->lock);
  // Only the first stop since the last start clears the events, so destroying a decoder that is
  // already stopped makes no guest calls.
  if (!first) return;
  mlog("decoder %s stopped\n", d->video ? "video" : "audio");
  static uint64_t clear_event = 0;
  for (uint64_t ev : events)
    if (ev) {
      if (!clear_event) clear_event = guest_sym(kClearEvent);
      event_call(ctx, clear_event, ev);
    }
  ctx->x[0] = 0;
}

void dec_dtor(guest_context *ctx) {
  // Saved first, because dec_stop overwrites x0 and the object is needed at the end.
  const uint64_t object = ctx->x[0];
  movie_decoder *d = record_of(ctx);
  if (d) {
    // Must come before the lock is taken, since dec_stop locks the same mutex itself.
    dec_stop(ctx);
    pthread_mutex_lock(&d->lock);
    movie_dec_free(d);
    give_buffers(d);
    pthread_mutex_unlock(&d->lock);
    // Unlisted before it is freed, so that the registry never holds a dangling record.
    movie_track(MOVIE_KIND_DECODER, d, false);
    movie_dec_destroy(d);
    free(d);
    // Later calls on the object then find no record, and a second destructor call does nothing.
    static_cast<uint64_t *>(guest_ptr(object))[1] = 0;
  }
  ctx->x[0] = 0;
}

void dec_configure(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  if (!d) {
    ctx->x[0] = 1;
    return;
  }
  const md_store *md = movie_md(ctx->x[1]);
  // The old buffers are returned while the record still holds their sizes. If configuring then
  // fails, the decoder is left without buffers.
  give_buffers(d);
  if (movie_dec_configure(d, md->par)) {
    ctx->x[0] = 1;
    return;
  }
  for (uint8_t *&b : d->in) b = movie_pool_take(d->in_size);
  for (uint8_t *&b : d->slot) b = movie_pool_take(d->slot_size);
  ctx->x[0] = 0;
}

void dec_register_events(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  if (d && ctx->x[1]) {
    pthread_mutex_lock(&d->lock);
    // Copies the whole array of event addresses, not the events themselves; the events stay in the
    // game's memory.
    memcpy(d->events, guest_ptr(ctx->x[1]), sizeof d->events);
    pthread_mutex_unlock(&d->lock);
  }
  ctx->x[0] = 0;
}

void output_format(guest_context *ctx, uint64_t md) {
  movie_decoder *d = record_of(ctx);
  md_store *s = movie_md(md);
  if (d)
    movie_dec_output_format(d, s);
  else
    md_store_clear(s);
  ctx->x[0] = 0;
}
void dec_get_output_format(guest_context *ctx) { output_format(ctx, ctx->x[1]); }
// Same answer as above, except that the format object comes in x2; x1 is not used.
void dec_get_output_buffer_format(guest_context *ctx) { output_format(ctx, ctx->x[2]); }

void dec_start(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  ctx->x[0] = 0;
  if (!d) return;
  pthread_mutex_lock(&d->lock);
  d->stopped = 0;
  pthread_mutex_unlock(&d->lock);
  // Prompts the game to acquire its first input.
  signal_event(ctx, d, 0);
  ctx->x[0] = 0;
}

void dec_acquire_input(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  uint32_t index = 0, left = 0;
  if (!d || movie_dec_acquire_input(d, &index, &left)) {
    ctx->x[0] = 1;
    return;
  }
  put<uint32_t>(ctx->x[1], index);
  put<uint32_t>(ctx->x[2], left);
  ctx->x[0] = 0;
}

void dec_get_input_buffer(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  const uint64_t index = ctx->x[1];
  // The index is compared as unsigned, so a negative one looks huge and is refused as well.
  if (!d || index >= MOVIE_DEC_INPUTS) {
    ctx->x[0] = 1;
    return;
  }
  movie_buffer *b = buffer_at(ctx->x[2]);
  *b = movie_buffer{};
  // The game writes its packet straight into the decoder's input buffer. Size and offset start at
  // 0, and the filled range arrives later with dec_send_input.
  b->data = reinterpret_cast<uint64_t>(d->in[index]);
  b->capacity = d->in_size;
  ctx->x[0] = 0;
}

void dec_send_input(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  ctx->x[0] = 0;
  if (!d) return;
  // A 32-bit argument occupies only the low half of its register, so the upper half is cut off
  // before the value is taken as signed.
  const uint32_t bits = movie_dec_send_input(d, uint32_t(ctx->x[1]), int32_t(uint32_t(ctx->x[2])),
                                             int32_t(uint32_t(ctx->x[3])), int64_t(ctx->x[4]), uint32_t(ctx->x[5]));
  signal_bits(ctx, d, bits);
  ctx->x[0] = 0;
}

void dec_acquire_output(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  movie_ready r{};
  uint32_t left = 0;
  if (!d || movie_dec_acquire_output(d, &r, &left)) {
    ctx->x[0] = 1;
    return;
  }
  put<uint32_t>(ctx->x[1], r.slot);
  put<int64_t>(ctx->x[2], r.time);
  put<uint32_t>(ctx->x[3], r.flags);
  put<uint32_t>(ctx->x[4], left);
  ctx->x[0] = 0;
}

bool cpu_convert(void) {
  // Read once; the variable counts as set whatever its value, even when empty.
  static const bool set = getenv("CORVHOST_MOVIE_CPU_CONVERT") != nullptr;
  return set;
}

void dec_get_output_buffer(guest_context *ctx) {
  g_movie_stats.get_out.fetch_add(1, std::memory_order_relaxed);
  movie_decoder *d = record_of(ctx);
  const uint64_t index = ctx->x[1];
  if (!d || index >= MOVIE_DEC_SLOTS) {
    ctx->x[0] = 1;
    return;
  }
  movie_buffer *b = buffer_at(ctx->x[2]);
  uint8_t *slot = d->slot[index];
  const uint32_t len = d->slot_len[index];
  ctx->x[0] = 0;
  // There are three ways out. A capacity of 8 marks a buffer that holds a texture address; a video
  // buffer with enough guest memory gets a copy; anything else, including all audio, is pointed at
  // the slot itself.
  if (d->video && b->data && b->capacity == 8) {
    // The buffer names the game's texture the frame goes into.
    uint64_t nvn_texture = 0;
    memcpy(&nvn_texture, guest_ptr(b->data), 8);
    texture_host *t = texture_of(nvn_texture);
    const uint32_t w = uint32_t(d->width), h = uint32_t(d->height), stride = uint32_t(d->stride);
    // NV12 keeps its chroma plane right after the luma rows: a stride of 1280 and a height of 720
    // put it at byte 921600. The RGBA route below is used when this hook is unset, declines the
    // frame or is switched off.
    if (!cpu_convert() && g_movie_upload_nv12_hook && g_movie_upload_nv12_hook(t, slot, w, h, stride, stride * h))
      return;
    const uint8_t *rgba = movie_dec_rgba(d, uint32_t(index));
    if (rgba && g_movie_upload_rgba_hook) g_movie_upload_rgba_hook(t, rgba, w, h, w * 4);
    return;
  }
  if (d->video && b->data && in_guest(b->data, len) && b->capacity >= len) {
    memcpy(guest_ptr(b->data), slot, len);
    b->size = len;
    b->offset = 0;
    return;
  }
  *b = movie_buffer{};
  // No copy is made, so the game reads the slot's memory directly.
  b->data = reinterpret_cast<uint64_t>(slot);
  b->capacity = d->slot_size;
  b->size = len;
}

void dec_get_counts(guest_context *ctx) {
  put<uint32_t>(ctx->x[1], 0);
  put<uint64_t>(ctx->x[2], 0);
  ctx->x[0] = 0;
}

void dec_release_output(guest_context *ctx) {
  movie_decoder *d = record_of(ctx);
  const uint64_t index = ctx->x[1];
  ctx->x[0] = 0;
  if (!d) return;
  signal_event(ctx, d, 0);
  // An index out of range is passed on as MOVIE_DEC_SLOTS, which names no slot.
  signal_bits(ctx, d, movie_dec_release_output(d, index < MOVIE_DEC_SLOTS ? uint32_t(index) : MOVIE_DEC_SLOTS));
  ctx->x[0] = 0;
}

// The position in this list is the virtual slot number, so the order must match the game's class.
// The destructor fills two entries because the Itanium C++ ABI has a complete and a deleting one.
const guest_fn kSlots[19] = {dec_dtor,           dec_dtor,           dec_configure,      dec_register_events,
                             dec_get_output_format, dec_start,       dec_stop,           ok,
                             ok,                 dec_acquire_input,  dec_get_input_buffer, dec_send_input,
                             dec_acquire_output, dec_get_output_buffer, dec_get_counts,  dec_release_output,
                             ok,                 movie_log_slot,     dec_get_output_buffer_format};

void movie_decoder_ctor(guest_context *ctx) {
  uint64_t *w = static_cast<uint64_t *>(guest_ptr(ctx->x[0]));
  // The table is set even when the object is refused, so its virtual calls still reach handlers,
  // which test for a missing record.
  w[0] = movie_method_table(MOVIE_KIND_DECODER, kSlots, 19);
  movie_decoder *d = static_cast<movie_decoder *>(malloc(sizeof(movie_decoder)));
  // Initialised before it is listed, so the registry never shows a half-made record.
  if (d) movie_dec_init(d);
  if (d && !movie_track(MOVIE_KIND_DECODER, d, true)) {
    RT_LOG_CAPPED(10, mlog, "%d decoders are open: another one is refused\n", MOVIE_OBJS);
    movie_dec_destroy(d);
    free(d);
    d = nullptr;
  }
  w[1] = reinterpret_cast<uint64_t>(d);
}

}  // namespace

uint8_t *movie_pool_take(uint32_t size) {
  pthread_mutex_lock(&g_pool_lock);
  for (int32_t i = 0; i < g_nbuf_pool; i++)
    if (g_buf_pool[i].size == size) {
      const uint64_t a = g_buf_pool[i].addr;
      // The last entry fills the gap, which keeps the free entries contiguous without shifting.
      g_buf_pool[i] = g_buf_pool[--g_nbuf_pool];
      pthread_mutex_unlock(&g_pool_lock);
      return static_cast<uint8_t *>(guest_ptr(a));
    }
  pthread_mutex_unlock(&g_pool_lock);
  // Reached when no free buffer has exactly this size. A reused buffer keeps its old contents.
  return static_cast<uint8_t *>(hle_alloc(size));
}

void movie_pool_give(uint8_t *buffer, uint32_t size) {
  pthread_mutex_lock(&g_pool_lock);
  // When 64 buffers are already held, this one is not kept for reuse.
  if (g_nbuf_pool < POOL_ENTRIES) g_buf_pool[g_nbuf_pool++] = pool_entry{reinterpret_cast<uint64_t>(buffer), size};
  pthread_mutex_unlock(&g_pool_lock);
}

// Only forgets the entries; nothing is handed back to the heap.
void movie_pool_reset(void) { g_nbuf_pool = 0; }

int movie_pool_count(void) {
  pthread_mutex_lock(&g_pool_lock);
  const int n = g_nbuf_pool;
  pthread_mutex_unlock(&g_pool_lock);
  return n;
}

// Unlike dec_dtor, this makes no guest calls, gives no buffers to the pool and leaves the registry
// and the guest object as they are.
void movie_decoder_reset(void *record) {
  movie_decoder *d = static_cast<movie_decoder *>(record);
  movie_dec_destroy(d);
  free(d);
}

HLE_IMPL("_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", movie_decoder_ctor);
HLE_IMPL("_ZN5movie7DecoderC2ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", movie_decoder_ctor);
