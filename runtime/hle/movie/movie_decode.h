// The movie decoder's host side: one libavcodec decoder configured from a
// track format, four input buffers the game fills with samples, six output
// slots that decoded frames go to (video as NV12, audio as interleaved
// signed 16-bit samples), the queue of outputs ready for the game and the
// frames waiting for a free slot. The game's movie::Decoder methods
// (hle_movie_decoder.cpp) wrap these functions and own the buffers, the
// events and the textures; everything here touches only the memory the
// record points at.
//
// Decoding runs inside movie_dec_send_input on the calling thread. Each
// record has its own mutex: send, acquire and release take it; the input
// buffer and output slot a game thread acquired belong to it until it sends
// or releases them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct md_store;

enum { MOVIE_DEC_INPUTS = 4, MOVIE_DEC_SLOTS = 6, MOVIE_DEC_PENDING = 16, MOVIE_DEC_EVENTS = 4 };
enum : uint32_t {
  MOVIE_FLAG_EOS = 4,  // input flags / output flags: end of stream
  MOVIE_VIDEO_INPUT_SIZE = 0x400000,
  MOVIE_AUDIO_INPUT_SIZE = 0x40000,
  MOVIE_AUDIO_SLOT_SIZE = 0x10000,
};
// What a call asks its caller to signal once the record's mutex is released.
enum : uint32_t { MOVIE_SIGNAL_INPUT = 1, MOVIE_SIGNAL_OUTPUT = 2 };

struct movie_ready {
  uint32_t slot;
  int64_t time;
  uint32_t flags;  // MOVIE_FLAG_EOS for the end marker
};

struct movie_decoder {
  AVCodecContext *ctx;
  AVFrame *frame;
  AVPacket *pkt;
  uint8_t video;
  uint64_t events[MOVIE_DEC_EVENTS];  // 0 input, 1 output; 2 and 3 only cleared at stop
  uint8_t *in[MOVIE_DEC_INPUTS];
  uint32_t in_size;
  uint8_t in_busy[MOVIE_DEC_INPUTS];
  uint8_t *slot[MOVIE_DEC_SLOTS];
  uint32_t slot_size;
  uint32_t slot_len[MOVIE_DEC_SLOTS];
  uint8_t slot_busy[MOVIE_DEC_SLOTS];
  movie_ready ready[MOVIE_DEC_SLOTS];  // each entry holds a busy slot
  int32_t nready;
  int32_t width, height, stride, rate, channels;
  SwsContext *sws;  // NV12 to RGBA, made at the first processor conversion
  uint8_t *rgba;    // width x height x 4
  SwsContext *conv; // frames of another form or size to NV12
  uint8_t *conv_buf;
  AVFrame *pending[MOVIE_DEC_PENDING];
  int64_t pending_time[MOVIE_DEC_PENDING];
  int32_t npending;
  uint8_t end;       // end of stream received, marker not yet queued
  int64_t end_time;
  uint8_t stopped;
  uint8_t configured;
  pthread_mutex_t lock;
};

// Process-wide counters for the statistics line (relaxed: only counts).
struct movie_dec_counters {
  std::atomic<uint64_t> acq_in, send, frames, acq_out, get_out, rel_out, last;
};
extern movie_dec_counters g_movie_stats;

// A zeroed record with its mutex.
void movie_dec_init(movie_decoder *d);
// Frees the FFmpeg state (context, frames, pending frames, scalers and
// scratch); the ready queue is emptied. Buffers are the caller's.
void movie_dec_free(movie_decoder *d);
// Frees the FFmpeg state and destroys the mutex.
void movie_dec_destroy(movie_decoder *d);

// Opens a decoder for the parameters and sets the geometry and the buffer
// sizes; the caller then supplies the four input buffers (in_size bytes)
// and the six slots (slot_size bytes). 0 on success; 1 (logged) without
// parameters or when no decoder opens. A configured record is freed first.
int movie_dec_configure(movie_decoder *d, const AVCodecParameters *par);
// The input and output geometry, as the output format reports it.
void movie_dec_output_format(const movie_decoder *d, md_store *out);

// Hands out the lowest free input buffer: 0 with its index and the number
// still free, 1 while fewer than 2 slots are free, frames are pending, or
// every input buffer is busy.
int movie_dec_acquire_input(movie_decoder *d, uint32_t *index, uint32_t *free_left);
// Decodes `size` bytes at `offset` of input buffer `index` (copied into a
// padded packet; a span outside the buffer is refused and logged), drains
// the decoder at the end of stream (flags & 4), delivers every frame ready
// and frees the input buffer. Returns MOVIE_SIGNAL_* bits.
uint32_t movie_dec_send_input(movie_decoder *d, uint32_t index, int32_t offset, int32_t size, int64_t time,
                              uint32_t flags);
// Takes the oldest ready output: 0 with its entry and the count left, 1
// when none is ready.
int movie_dec_acquire_output(movie_decoder *d, movie_ready *out, uint32_t *left);
// Frees a slot (0..5) and delivers waiting frames; MOVIE_SIGNAL_OUTPUT
// when something was queued, and always MOVIE_SIGNAL_INPUT.
uint32_t movie_dec_release_output(movie_decoder *d, uint32_t slot);
// The event address to signal for `which` (0 input, 1 output): 0 when
// stopped or none was registered. Takes the mutex.
uint64_t movie_dec_event(movie_decoder *d, int which);

// The NV12 frame in a slot converted to RGBA (width x 4 bytes a row) in
// the record's scratch; null when the scaler cannot be made.
const uint8_t *movie_dec_rgba(movie_decoder *d, uint32_t slot);

// One decoded frame into the lowest free slot and onto the ready queue
// (mutex held): 1 queued, 0 no slot free, -1 dropped (a video frame that
// cannot be brought to the configured form; logged, capped). Flags above 3
// queue an empty end marker.
int movie_dec_emit_frame(movie_decoder *d, const AVFrame *frame, int64_t time, uint32_t flags);
