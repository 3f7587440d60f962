// The game's hardware Opus decoder, answered with libavcodec's Opus decoder:
// one framed packet (big-endian payload size, 4 bytes of final range, the
// payload) in, interleaved signed 16-bit samples out at the rate the game
// asked for, made by averaging the decoder's 48 kHz output.
//
// Each decoder has its own mutex, taken for a flush and for a whole decode,
// so several game threads may share one.
#pragma once

#include <pthread.h>

#include <cstdint>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

enum : uint32_t {
  // Console result codes of the Opus service (module 111).
  OPUS_RESULT_OPEN_FAILED = 0x26F,  // bad channel count, or no decoder
  OPUS_RESULT_BAD_INPUT = 0xC6F,    // missing buffers, short or inconsistent packet
};

struct opus_decoder_state {
  uint32_t sample_rate;  // as requested
  uint32_t channels;     // 1 or 2
  AVCodecContext *ctx;
  AVPacket *pkt;
  AVFrame *frame;
  pthread_mutex_t lock;
};

enum opus_open_status { OPUS_OPEN_OK, OPUS_OPEN_FAILED, OPUS_OPEN_NO_DECODER };
// A decoder for 1 or 2 channels; the context always runs at 48 kHz.
// OPUS_OPEN_NO_DECODER when libavcodec has no Opus decoder at all.
opus_open_status opus_open(uint32_t sample_rate, uint32_t channels, opus_decoder_state **out);
void opus_close(opus_decoder_state *s);

struct opus_decode_result {
  uint32_t consumed;  // payload size + 8
  uint32_t samples;   // per channel, written to the output
};
// Decodes one framed packet of `in_size` bytes into `out` (out_size bytes,
// little-endian, whole sample frames only). 0, or OPUS_RESULT_BAD_INPUT when `in` or `out`
// is missing, the packet is shorter than 8 bytes, or its payload does not
// fit. A packet the decoder refuses gives 0 samples (logged, capped).
// `reset` first drops the decoder's history (once the packet passed).
uint32_t opus_decode_packet(opus_decoder_state *s, const uint8_t *in, uint64_t in_size, uint8_t *out,
                            uint64_t out_size, bool reset, opus_decode_result *result);
