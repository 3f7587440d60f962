// The Opus decoder behind "hwopus" (see opus_decode.h).
#include "hle/movie/opus_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstdlib>
#include <cstring>

#include "hle/audio/pcm_s16.h"
#include "platform/rt_log.h"
// Last: it renames the FFmpeg calls.
#include "hle/movie/movie_av_calls.h"

// Each framed packet becomes one send to a 48 kHz libavcodec context, followed by receives until
// no frame is left; every frame is averaged down and appended to the caller's buffer. The count of
// sample frames written carries over from frame to frame, so one packet's output is contiguous.
// The context, packet and frame are reused between calls, which is why the mutex covers everything
// from the flush to the last frame.
RT_LOG_DEFINE(olog, "[hwopus] ");

namespace {

// Averages `d` consecutive 48 kHz samples into each output sample, channel
// by channel (a mono frame feeds every output channel), until the output
// holds no further whole sample frame.
void take_frame(const opus_decoder_state *s, const AVFrame *f, uint32_t d, uint8_t *out, uint64_t out_size,
                uint32_t *written) {
  const uint32_t fs = uint32_t(f->nb_samples > 0 ? f->nb_samples : 0);
  const int fc = f->ch_layout.nb_channels;
  if (fs < d || fc <= 0) return;
  const bool planar = f->format == AV_SAMPLE_FMT_FLTP;
  const bool interleaved = f->format == AV_SAMPLE_FMT_FLT;
  // A 960-sample frame with d = 2 gives 480 outputs; a remainder smaller than d is dropped.
  const uint32_t n = fs / d;
  for (uint32_t j = 0; j < n; j++) {
    const uint64_t i = *written;
    // Checked before any channel is written, so no partial sample frame appears: stereo with 10
    // bytes takes two frames (8 bytes) and stops at the third.
    if ((i + 1) * s->channels * 2 > out_size) return;
    for (uint32_t c = 0; c < s->channels; c++) {
      const int sc = int(c) < fc ? int(c) : fc - 1;
      float sum = 0;
      for (uint32_t k = 0; k < d; k++) {
        const uint32_t at = j * d + k;
        if (planar)
          sum += reinterpret_cast<const float *>(f->extended_data[sc])[at];
        else if (interleaved)
          sum += reinterpret_cast<const float *>(f->data[0])[size_t(at) * fc + sc];
      }
      // The game's buffer need not be aligned.
      const int16_t v = pcm_float_to_s16(sum / float(d));
      memcpy(out + (i * s->channels + c) * 2, &v, 2);
    }
    *written = uint32_t(i + 1);
  }
}

}  // namespace

opus_open_status opus_open(uint32_t sample_rate, uint32_t channels, opus_decoder_state **out) {
  *out = nullptr;
  if (channels != 1 && channels != 2) return OPUS_OPEN_FAILED;
  if (!movie_av_ready()) {
    olog("cannot open the Opus decoder: %s\n", movie_av_error());
    return OPUS_OPEN_FAILED;
  }
  const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_OPUS);
  if (!codec) return OPUS_OPEN_NO_DECODER;
  AVCodecContext *ctx = avcodec_alloc_context3(codec);
  if (ctx) {
    ctx->sample_rate = 48000;
    av_channel_layout_uninit(&ctx->ch_layout);
    av_channel_layout_default(&ctx->ch_layout, int(channels));
  }
  if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) {
    olog("cannot open the Opus decoder\n");
    // Accepts a null context, so one path serves both a failed allocation and a failed open.
    avcodec_free_context(&ctx);
    return OPUS_OPEN_FAILED;
  }
  opus_decoder_state *s = static_cast<opus_decoder_state *>(calloc(1, sizeof *s));
  AVPacket *pkt = av_packet_alloc();
  AVFrame *frame = av_frame_alloc();
  if (!s || !pkt || !frame) {
    free(s);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return OPUS_OPEN_FAILED;
  }
  s->sample_rate = sample_rate;
  s->channels = channels;
  s->ctx = ctx;
  s->pkt = pkt;
  s->frame = frame;
  // Made last, so the failure paths above have no mutex to destroy.
  pthread_mutex_init(&s->lock, nullptr);
  *out = s;
  return OPUS_OPEN_OK;
}

// Takes no lock, so no other thread may still be decoding with `s`.
void opus_close(opus_decoder_state *s) {
  if (!s) return;
  avcodec_free_context(&s->ctx);
  av_packet_free(&s->pkt);
  av_frame_free(&s->frame);
  pthread_mutex_destroy(&s->lock);
  free(s);
}

uint32_t opus_decode_packet(opus_decoder_state *s, const uint8_t *in, uint64_t in_size, uint8_t *out,
                            uint64_t out_size, bool reset, opus_decode_result *result) {
  if (!in || !out || in_size < 8) return OPUS_RESULT_BAD_INPUT;
  // Bytes 00 00 01 00 mean 256, so in_size must be at least 264. Bytes 4 to 7 are skipped unread.
  const uint32_t payload = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
  // 64-bit sum: a payload size near 2^32 must not wrap past the check.
  if (uint64_t(payload) + 8 > in_size) return OPUS_RESULT_BAD_INPUT;

  uint32_t written = 0;
  pthread_mutex_lock(&s->lock);
  if (reset) avcodec_flush_buffers(s->ctx);
  // An empty packet would read as the decoder's end of stream, after which
  // it takes no more input.
  bool sent = payload > 0 && av_new_packet(s->pkt, int(payload)) == 0;
  if (sent) {
    // The copy gives the decoder the zeroed padding it may read past the payload, which the
    // caller's buffer does not promise.
    memcpy(s->pkt->data, in + 8, payload);
    sent = avcodec_send_packet(s->ctx, s->pkt) >= 0;
    av_packet_unref(s->pkt);
  }
  if (!sent) {
    RT_LOG_CAPPED(10, olog, "packet of %u bytes failed to decode\n", payload);
  } else {
    // 24000 gives 2, 16000 gives 3 and 8000 gives 6; a rate of 0, or of 48000 and above, passes
    // samples through one to one.
    const uint32_t d = s->sample_rate >= 1 && s->sample_rate <= 47999 ? 48000 / s->sample_rate : 1;
    // Keeps receiving even when the output is full, so no frame is left over to appear in the next
    // packet's output.
    while (avcodec_receive_frame(s->ctx, s->frame) == 0) {
      take_frame(s, s->frame, d, out, out_size, &written);
      av_frame_unref(s->frame);
    }
  }
  pthread_mutex_unlock(&s->lock);
  // A refused packet still counts as consumed, so the caller can step over it.
  if (result) *result = opus_decode_result{payload + 8, written};
  return 0;
}
