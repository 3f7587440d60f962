// The game's movie library answered on the host: movie::MediaData and
// movie::Buffer as HLE functions, and movie::Extractor and movie::Decoder
// objects whose method tables hold HLE pseudo-addresses, so that every
// virtual call of the game lands in a host handler. The extractor
// (movie_extract.h) demultiplexes with libavformat, the decoder
// (movie_decode.h) decodes with libavcodec into the game's buffers and
// textures.
//
// Objects: an Extractor or Decoder's first word is its method table (64
// entries, one table per kind shared by all objects), its second word the
// host record, or 0 for an object that was refused or destroyed. Live
// records are listed in a registry of 32 per kind; a 33rd object is refused
// rather than left unlisted, so every record is freed when its object is
// destroyed or at the next reboot.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "cpu.h"

struct md_store;

enum { MOVIE_OBJS = 32, MOVIE_VT_SLOTS = 64, MOVIE_KIND_EXTRACTOR = 0, MOVIE_KIND_DECODER = 1 };

// movie::Buffer in guest memory (40 bytes).
struct movie_buffer {
  uint64_t data;
  uint64_t capacity;
  uint32_t offset;
  uint32_t size;
  int64_t i64;
  uint32_t u32;
  int32_t i32;
};
static_assert(sizeof(movie_buffer) == 40, "movie::Buffer layout");

// The registry: row 0 extractors, row 1 decoders.
extern void *g_movie_objs[2][MOVIE_OBJS];
extern pthread_mutex_t g_movie_lock;

// Lists (add) or unlists a record in its row; false when adding finds the
// row full. Takes g_movie_lock.
bool movie_track(int kind, void *record, bool add);
// Whether the opening movie is playing: a listed extractor has it open and
// has not reached its end. For the game library.
extern "C" uint8_t movie_opening_playing(void);
// The registry's share of the reboot (hle_movie_reset.h): forgets the method
// tables and the opening skip state.
void movie_registry_reset(void);

// The store of a movie::MediaData object, made on first use.
md_store *movie_md(uint64_t object);
// The method table of a kind: built on first use from the handlers of its
// first `count` slots ("<Extractor slot %d>" / "<Decoder slot %d>" names);
// the rest are unimplemented stubs. Its address in the HLE heap.
uint64_t movie_method_table(int kind, const guest_fn *handlers, int count);
// The record in an object's second word (null when refused or destroyed).
inline void *movie_record(uint64_t object) { return reinterpret_cast<void *>(static_cast<uint64_t *>(guest_ptr(object))[1]); }
// Slots the library never needs: logged for the first 20 calls of all of them; x0 = 0.
void movie_log_slot(guest_context *ctx);

// Each kind's own reset step, run by movie_reset (hle_movie_reset.h) for the
// listed records.
void movie_extractor_reset(void *record);
void movie_decoder_reset(void *record);
// The decoders' buffer pool (guest memory from the HLE heap, reused by size).
uint8_t *movie_pool_take(uint32_t size);
void movie_pool_give(uint8_t *buffer, uint32_t size);
void movie_pool_reset(void);
// Buffers the pool holds now (at most 64).
int movie_pool_count(void);

// Where the decoder's video frames go when the game names a texture: the
// texture code's uploads (NV12, else RGBA when the texture takes no NV12).
// The start-up sets them, since the graphics layers never reach the guest
// services; unset, such frames are dropped.
struct texture_host;
extern bool (*g_movie_upload_nv12_hook)(texture_host *t, const void *bytes, uint32_t width, uint32_t height,
                                        uint32_t stride, uint32_t chroma_offset);
extern void (*g_movie_upload_rgba_hook)(texture_host *t, const void *pixels, uint32_t width, uint32_t height,
                                        uint32_t stride);
