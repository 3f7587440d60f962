// movie::Extractor: the constructor and the method-table handlers over the
// host extractor (movie_extract.h). One lock serialises every handler of
// every extractor for its whole run, file reads and the opening skip
// included; no handler calls into the game.
#include <cstdlib>
#include <cstring>

#include "hle/fs/hle_fs_romfs.h"
#include "hle/input/hle_hid_npad.h"
#include "hle/movie/hle_movie.h"
#include "hle/input/input_script.h"
#include "hle/movie/movie_extract.h"
#include "core/loader/hle_registry.h"
#include "platform/plat_clock.h"
#include "core/frames/rt_hitch.h"
#include "platform/rt_log.h"
#include "core/boot/rt_romfs.h"
#include "core/data/settings.h"

RT_LOG_DEFINE(mlog, "[movie] ");

namespace {

pthread_mutex_t ex_lock = PTHREAD_MUTEX_INITIALIZER;

uint64_t buttons_now(void) { return input_buttons_now(); }
uint64_t now_us(void) { return plat_now_ns() / 1000; }
void offer_plus(void) { g_inject_plus = 1; }
// The three handlers that look at the current sample hand this to movie_ex_fill.
const movie_skip_env kSkipEnv = {buttons_now, now_us, offer_plus};

// Audio tracks are offered unless the player turned movie audio off.
bool movie_audio_on(void) {
  // The environment is read once, and the variable's presence alone counts, so even an empty value
  // turns audio off. The setting is read on each call, so a change applies to the next movie
  // opened.
  static const bool env_off = getenv("CORVHOST_NO_MOVIE_AUDIO") != nullptr;
  return g_settings.movie_audio && !env_off;
}

// Stores a result at a guest address; address 0 skips the store. Callers name T explicitly because
// it fixes how many bytes are written.
template <class T>
void put(uint64_t addr, T v) {
  if (addr) memcpy(guest_ptr(addr), &v, sizeof v);
}

// Runs a handler on the object's record under the extractor lock; a
// refused or destroyed object has none and answers `none`.
template <class F>
void with_record(guest_context *ctx, uint64_t none, F f) {
  // The lookup happens under the lock, so ex_dtor_l cannot free the record while `f` uses it. The
  // mutex is not recursive, so `f` must not lock it again.
  pthread_mutex_lock(&ex_lock);
  movie_extractor *ex = static_cast<movie_extractor *>(movie_record(ctx->x[0]));
  // x[0] carries the object in and the answer out, so the object must be looked up before this
  // store.
  ctx->x[0] = ex ? f(ex) : none;
  pthread_mutex_unlock(&ex_lock);
}

// Movies are read through the RomFS the file-system service serves, so a
// game set up from a RomFS image plays them as one set up from a folder.
uint64_t open_path(movie_extractor *ex, const char *path) {
  // The old movie is closed before the new path is checked, so a refused open leaves the extractor
  // without any movie.
  movie_ex_release(ex);
  if (!path || !*path) return 1;
  char host[1024];
  const char *relative = nullptr, *why = nullptr;
  if (!movie_path_map(path, rt_romfs_dir(), host, sizeof host, &relative, &why)) {
    mlog("open %s refused: %s\n", path, why);
    return 1;
  }
  char error[512] = "";
  uint64_t offset = 0, size = 0;
  if (!fs_romfs_open(rt_romfs_dir(), error, sizeof error)) {
    mlog("open %s: the game data in %s cannot be read %s\n", path, rt_romfs_dir(), error);
    return 1;
  }
  // The lookup yields a byte range inside the game data, not a file of its own; the extractor is
  // then given that range to read through base_pread.
  if (!romfs_find_file(relative, &offset, &size)) {
    mlog("open %s: no such file in the game data\n", path);
    return 1;
  }
  mlog("open %s -> %s in the game data (%llu bytes)\n", path, relative, (unsigned long long)size);
  // Reached only once the file is found, so refused opens record no input event and no hitch.
  input_event(path);
  rt_hitch("a movie");
  return uint64_t(movie_ex_open_range(ex, base_pread, offset, size, relative, movie_audio_on()));
}

void ex_dtor_l(guest_context *ctx) {
  pthread_mutex_lock(&ex_lock);
  uint64_t *w = static_cast<uint64_t *>(guest_ptr(ctx->x[0]));
  // Word 1 of the guest object holds the host record, word 0 the method table.
  movie_extractor *ex = reinterpret_cast<movie_extractor *>(w[1]);
  if (ex) {
    // Delisted before it is freed, because the reset hook frees every record still listed.
    movie_track(MOVIE_KIND_EXTRACTOR, ex, false);
    movie_ex_release(ex);
    free(ex);
    // A second destructor call then finds no record and does nothing.
    w[1] = 0;
  }
  pthread_mutex_unlock(&ex_lock);
  ctx->x[0] = 0;
}

void ex_set_data_source_path(guest_context *ctx) {
  const char *path = reinterpret_cast<const char *>(ctx->x[1]);
  with_record(ctx, 1, [&](movie_extractor *ex) { return open_path(ex, path); });
}

// The same open as ex_set_data_source_path, but the path comes in x[2] and x[1] is ignored.
void ex_set_data_source_l(guest_context *ctx) {
  const char *path = reinterpret_cast<const char *>(ctx->x[2]);
  with_record(ctx, 1, [&](movie_extractor *ex) { return open_path(ex, path); });
}

// Does not use with_record, because the count must be written even without a record: 0 then, and
// also while no movie is open. The answer itself is 0 in each case.
void ex_get_track_count_l(guest_context *ctx) {
  const uint64_t out = ctx->x[1];
  pthread_mutex_lock(&ex_lock);
  const movie_extractor *ex = static_cast<const movie_extractor *>(movie_record(ctx->x[0]));
  put<int32_t>(out, ex && ex->fmt ? ex->ntracks : 0);
  pthread_mutex_unlock(&ex_lock);
  ctx->x[0] = 0;
}

void ex_get_track_config_l(guest_context *ctx) {
  // The index is a 32-bit int, so the upper half of the register is dropped and the rest
  // sign-extended: 0xFFFFFFFF becomes -1, not 4294967295.
  const int64_t index = int32_t(uint32_t(ctx->x[1]));
  const uint64_t md = ctx->x[2];
  with_record(ctx, 1, [&](movie_extractor *ex) { return uint64_t(movie_ex_track_format(ex, index, movie_md(md))); });
}

void ex_select_track_l(guest_context *ctx) {
  const int64_t index = int32_t(uint32_t(ctx->x[1]));
  with_record(ctx, 0, [&](movie_extractor *ex) {
    movie_ex_select(ex, index);
    return uint64_t{0};
  });
}

void ex_seek_l(guest_context *ctx) {
  const int64_t us = int64_t(ctx->x[1]);
  with_record(ctx, 1, [&](movie_extractor *ex) { return uint64_t(movie_ex_seek(ex, us)); });
}

void ex_get_sample_track_l(guest_context *ctx) {
  const uint64_t out = ctx->x[1];
  with_record(ctx, 1, [&](movie_extractor *ex) {
    // Filling comes first so that the query below sees the current sample; a nonzero result from
    // the query answers 1 and leaves the output unwritten.
    movie_ex_fill(ex, &kSkipEnv);
    uint64_t track = 0;
    if (movie_ex_sample_track(ex, &track)) return uint64_t{1};
    put<uint64_t>(out, track);
    return uint64_t{0};
  });
}

void ex_read_l(guest_context *ctx) {
  movie_buffer *b = static_cast<movie_buffer *>(guest_ptr(ctx->x[1]));
  with_record(ctx, 1, [&](movie_extractor *ex) {
    movie_ex_fill(ex, &kSkipEnv);
    uint32_t size = 0;
    if (movie_ex_sample_size(ex, &size)) return uint64_t{1};
    // Only a copy that would really write is refused: an empty sample or a zero capacity passes
    // with a null data pointer. A refusal leaves the buffer's offset and size as they were.
    if (!b->data && size && b->capacity) {
      RT_LOG_CAPPED(10, mlog, "read into a buffer without data: refused\n");
      return uint64_t{1};
    }
    uint32_t n = 0;
    movie_ex_read(ex, reinterpret_cast<uint8_t *>(b->data), b->capacity, &n);
    b->offset = 0;
    b->size = n;
    return uint64_t{0};
  });
}

void ex_advance_l(guest_context *ctx) {
  with_record(ctx, 0, [&](movie_extractor *ex) {
    movie_ex_advance(ex);
    return uint64_t{0};
  });
}

void ex_get_sample_time_l(guest_context *ctx) {
  const uint64_t out = ctx->x[1];
  with_record(ctx, 1, [&](movie_extractor *ex) {
    movie_ex_fill(ex, &kSkipEnv);
    int64_t us = 0;
    if (movie_ex_sample_time(ex, &us)) return uint64_t{1};
    put<int64_t>(out, us);
    return uint64_t{0};
  });
}

void ex_cached_duration_l(guest_context *ctx) {
  const uint64_t flag = ctx->x[1], out = ctx->x[2];
  pthread_mutex_lock(&ex_lock);
  const movie_extractor *ex = static_cast<const movie_extractor *>(movie_record(ctx->x[0]));
  // The flag is 1 even when the duration is unknown; the value alone tells the two cases apart.
  put<uint64_t>(flag, 1);
  put<int64_t>(out, ex ? movie_ex_duration(ex) : MOVIE_UNKNOWN_DURATION);
  pthread_mutex_unlock(&ex_lock);
  ctx->x[0] = 0;
}

// The position is the slot number in the guest's method table, so the order must not change. Slots
// 3, 7 and 13 have no handler of their own and go to movie_log_slot.
const guest_fn kSlots[16] = {ex_dtor_l,        ex_dtor_l,         ex_set_data_source_path, movie_log_slot,
                             ex_get_track_count_l, ex_get_track_config_l, ex_select_track_l, movie_log_slot,
                             ex_seek_l,        ex_get_sample_track_l, ex_read_l,         ex_advance_l,
                             ex_get_sample_time_l, movie_log_slot,    ex_cached_duration_l, ex_set_data_source_l};

// Word 0 is set even when the record is refused, so later method calls still reach the handlers,
// which find no record and give their fallback answer. The zeroed record means that no movie is
// open.
void movie_extractor_ctor(guest_context *ctx) {
  uint64_t *w = static_cast<uint64_t *>(guest_ptr(ctx->x[0]));
  w[0] = movie_method_table(MOVIE_KIND_EXTRACTOR, kSlots, 16);
  movie_extractor *ex = static_cast<movie_extractor *>(calloc(1, sizeof(movie_extractor)));
  if (ex && !movie_track(MOVIE_KIND_EXTRACTOR, ex, true)) {
    RT_LOG_CAPPED(10, mlog, "%d extractors are open: another one is refused\n", MOVIE_OBJS);
    free(ex);
    ex = nullptr;
  }
  w[1] = reinterpret_cast<uint64_t>(ex);
}

}  // namespace

// Does not delist the record: movie_reset walks the list and clears the entry itself.
void movie_extractor_reset(void *record) {
  movie_extractor *ex = static_cast<movie_extractor *>(record);
  movie_ex_release(ex);
  free(ex);
}

// The C++ ABI gives a constructor a complete-object (C1) and a base-object (C2) symbol; guest code
// may call either, so both get the same handler.
HLE_IMPL("_ZN5movie9ExtractorC1ENS_13ContainerTypeE", movie_extractor_ctor);
HLE_IMPL("_ZN5movie9ExtractorC2ENS_13ContainerTypeE", movie_extractor_ctor);
