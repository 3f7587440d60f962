// The audio renderer's host records: voices with their wave buffers, the
// per-channel progress and mix volumes, the mixes with their matrices and
// sample buffers, the effects and the device sink, all sized when the game
// opens a renderer. The update parser fills them, the mixer reads them; both
// run under the renderer's lock, which the service layer owns. Nothing here
// dereferences a guest address except through an audren_mem window, which
// checks every read against the range it was given.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hle/audio/audren_fx.h"

enum : uint32_t {
  AUDREN_MAX_VOICES = 1024,
  AUDREN_MIX_BUFFERS = 24,
  AUDREN_MAX_FRAME = 4096,  // samples per frame the scratch memory holds
  AUDREN_WAVEBUFS = 4,
  AUDREN_MAX_CHANNELS = 6,
  AUDREN_GRAPH_MIXES = 64,  // mixes the mix graph looks at
  AUDREN_HISTORY = 4,       // source samples kept in front of each frame's
  AUDREN_BATCH_CHANNELS = 16,  // voice channels resampled before their filters run and they are mixed
  AUDREN_MAX_RECORD_BYTES = 64u << 20,  // mix and effect records of one renderer
};

// Play states of a voice record.
enum : uint8_t { AUDREN_PLAYING = 0, AUDREN_STOPPED = 1, AUDREN_STOP_REQUESTED = 2, AUDREN_PAUSED = 3 };
// Sample formats a voice can carry.
enum : uint8_t { AUDREN_PCM16 = 2, AUDREN_PCM_FLOAT = 3, AUDREN_ADPCM = 6 };

// Readable guest memory: [lo, hi) of guest addresses, whose first byte lives
// at `host`. In the runtime guest and host addresses are one (host == lo).
struct audren_mem {
  uint64_t lo, hi;
  const uint8_t *host;
};

// The host address of n readable bytes at a guest address, or null when any
// of them lies outside the window (overflow-safe).
inline const uint8_t *audren_mem_at(const audren_mem *m, uint64_t addr, uint64_t n) {
  if (!m || !m->host || addr < m->lo || addr > m->hi || n > m->hi - addr) return nullptr;
  return m->host + (addr - m->lo);
}

struct audren_wavebuf {
  uint64_t addr;  // 0 once the buffer is gone
  uint64_t size;
  uint64_t ctx_addr;
  int32_t start, end;
  uint32_t loop_start, loop_end;
  int32_t loop_count;  // -1 endless
  uint8_t loop;
  uint8_t eos;
  uint8_t handed_over;  // 1: nothing new in this slot
};

struct audren_voice {
  uint8_t in_use;
  uint8_t fresh;
  uint8_t play_state;
  uint8_t format;
  uint8_t channels;
  uint8_t dropped;
  uint32_t sample_rate;
  uint32_t wavebuf_count;
  uint32_t flush_count;
  float pitch;
  float volume;
  float prev_volume;
  int32_t mix_id;
  uint32_t splitter_id;
  uint32_t res_ids[AUDREN_MAX_CHANNELS];
  uint64_t coef_addr;
  uint16_t flags;  // bit 0: played count restarts at loop points and buffer ends
  uint8_t bq_enabled[2];
  uint8_t bq_reset[2];
  float bq[2][5];  // b0, b1, b2, a1, a2
  audren_wavebuf wb[AUDREN_WAVEBUFS];
};

// One voice channel's progress; shared by the voices that name the same id.
struct audren_channel {
  uint8_t valid[AUDREN_WAVEBUFS];
  uint32_t cur_slot;
  uint32_t consumed;
  uint64_t played;
  int32_t offset;
  int32_t loop_counter;
  float frac;
  int16_t hist[AUDREN_HISTORY];
  int16_t adpcm_header, adpcm_h1, adpcm_h2;
  float bq_state[2][2];
};

struct audren_channel_mix {
  float vol[AUDREN_MIX_BUFFERS];
  float prev[AUDREN_MIX_BUFFERS];
  uint8_t in_use;
};

struct audren_mix {
  uint8_t in_use;
  float volume;
  uint32_t buffer_count;  // at most 24
  int32_t dest;
  uint32_t dest_splitter;
  float matrix[AUDREN_MIX_BUFFERS][AUDREN_MIX_BUFFERS];  // [source][destination]
  float *buf;  // 24 buffers of samples-per-frame floats; null until first updated
};

struct audren_sink {
  uint8_t in_use;
  uint8_t inputs;  // at most 6
  int8_t input[AUDREN_MAX_CHANNELS];
};

// The open request's parameters.
struct audren_params {
  uint32_t sample_rate;
  uint32_t samples_per_frame;
  uint32_t mix_buffers;
  uint32_t sub_mixes;
  uint32_t voices;
  uint32_t sinks;
  uint32_t effects;
  uint32_t perf_frames;
  uint32_t splitters;
  uint32_t revision;
};

struct audren_core {
  audren_params p;
  uint32_t voice_capacity;  // min(voices, 1024)
  uint32_t mix_count;       // sub-mixes + 1; mix 0 is the final mix
  uint32_t effect_slots;    // max(effects, 1)
  uint64_t frames_rendered;
  uint32_t state;         // 1 stopped, 0 started
  uint32_t out_channels;  // 2 or 6

  audren_voice *voices;
  audren_channel_mix *chmix;
  audren_channel *chans;
  audren_mix *mixes;
  audren_effect *effects;
  // Effect slots in the order they run: by processing order, then slot;
  // slots whose order is not below the effect count never run.
  uint32_t *fx_order;
  uint32_t fx_order_count;
  audren_sink sink;
  audren_mem mem;

  // Scratch of one frame: history plus decoded source samples, resampled
  // samples of a batch of voice channels (AUDREN_BATCH_CHANNELS buffers of
  // samples-per-frame floats), and the interleaved output frame.
  int16_t *src;
  float *res;
  float *out;
};

// The revision number: the revision word's fourth byte, an ASCII digit.
inline char audren_revision_digit(uint32_t revision) { return char(revision >> 24 & 0xFF); }

// Reads the open request's parameters from its input data (missing bytes read 0).
void audren_params_read(const uint8_t *data, uint32_t size, audren_params *out);

enum audren_init_result { AUDREN_INIT_OK = 0, AUDREN_INIT_BAD_PARAMS, AUDREN_INIT_NO_MEMORY };

// Checks the parameters against what the renderer can hold and allocates the
// records and the scratch. On refusal nothing is kept and `why` says what was
// out of bounds. The renderer starts stopped with 2 output channels.
audren_init_result audren_core_init(audren_core *r, const audren_params *p, const audren_mem *mem, char *why,
                                    size_t why_size);
// Frees every array, the mix sample buffers and the effects' delay lines.
void audren_core_free(audren_core *r);
