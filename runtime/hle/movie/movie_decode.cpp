// The movie decoder over libavcodec (see movie_decode.h).
#include "hle/movie/movie_decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hle/movie/movie_store.h"
#include "hle/audio/pcm_s16.h"
#include "platform/rt_log.h"
// Last: it renames the FFmpeg calls.
#include "hle/movie/movie_av_calls.h"

RT_LOG_DEFINE(mlog, "[movie] ");

movie_dec_counters g_movie_stats;

namespace {

// Vorbis orders six channels FL, FC, FR, BL, BR, LFE; FFmpeg hands them over
// as FL, FR, FC, LFE, BL, BR. Output channel k takes source channel kVorbis51[k].
constexpr int kVorbis51[6] = {0, 2, 1, 4, 5, 3};
// The most memory one decoder's frames may take (six slots of a 4K frame
// need 75 MB); a damaged track format asking for more is refused.
constexpr uint64_t kMaxSlotBytes = 32u << 20;

// A slot is usable when it has a buffer and is not busy. It stays busy from the moment output is
// queued in it until movie_dec_release_output, not just until the game acquires it.
int free_slot(const movie_decoder *d) {
  for (int i = 0; i < MOVIE_DEC_SLOTS; i++)
    if (!d->slot_busy[i] && d->slot[i]) return i;
  return -1;
}

// Bytes of one NV12 frame, with the chroma rows rounded down. 1920x1080 gives 2073600 + 540 * 1920
// = 3110400; a 5x5 frame with stride 6 gives 30 + 2 * 6 = 42.
uint32_t nv12_size(const movie_decoder *d) {
  return uint32_t(d->stride) * uint32_t(d->height) + uint32_t(d->height / 2) * uint32_t(d->stride);
}

// Luma rows and interleaved chroma pairs of a planar 4:2:0 frame of the
// configured size. Every chroma pair of a row is written, also the last one
// of an odd width, which the stride's rounding leaves room for.
void copy_yuv420(const movie_decoder *d, const AVFrame *f, uint8_t *out) {
  const int w = d->width, h = d->height, stride = d->stride;
  // Copied row by row because FFmpeg's line size may include padding and differ from the slot's
  // stride.
  for (int y = 0; y < h; y++) memcpy(out + size_t(y) * stride, f->data[0] + size_t(y) * f->linesize[0], size_t(w));
  uint8_t *uv = out + size_t(stride) * h;
  // A width of 5 gives 3 pairs, which fill the 6 bytes of the stride exactly.
  const int pairs = (w + 1) / 2;
  for (int r = 0; r < h / 2; r++) {
    const uint8_t *u = f->data[1] + size_t(r) * f->linesize[1];
    const uint8_t *v = f->data[2] + size_t(r) * f->linesize[2];
    uint8_t *o = uv + size_t(r) * stride;
    for (int x = 0; x < pairs; x++) {
      o[2 * x] = u[x];
      o[2 * x + 1] = v[x];
    }
  }
}

// YUVJ420P has the same plane layout as YUV420P and differs only in its value range, so both can
// be copied without scaling.
bool direct_form(const movie_decoder *d, const AVFrame *f) {
  return (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) && f->width == d->width &&
         f->height == d->height;
}

// Any other frame goes through libswscale into the record's NV12 scratch
// (room for every chroma row of an odd height); false when it cannot.
bool convert_frame(movie_decoder *d, const AVFrame *f) {
  // libswscale aborts the process on a format it cannot read, so ask first.
  const AVPixelFormat fmt = AVPixelFormat(f->format);
  if (f->width <= 0 || f->height <= 0 || !d->conv_buf || fmt <= AV_PIX_FMT_NONE || fmt >= AV_PIX_FMT_NB ||
      !sws_isSupportedInput(fmt))
    return false;
  // Returns the old context if nothing changed, otherwise frees it and makes another, so the
  // result must replace d->conv. The source size may change within a stream; the output keeps the
  // configured size.
  d->conv = sws_getCachedContext(d->conv, f->width, f->height, fmt, d->width, d->height,
                                 AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!d->conv) return false;
  uint8_t *dst[4] = {d->conv_buf, d->conv_buf + size_t(d->stride) * d->height, nullptr, nullptr};
  const int dst_stride[4] = {d->stride, d->stride, 0, 0};
  return sws_scale(d->conv, f->data, f->linesize, 0, f->height, dst, dst_stride) > 0;
}

// Writes interleaved 16-bit samples and reports their size in bytes; a frame without channels or
// samples gives size 0.
void emit_audio(const movie_decoder *d, const AVFrame *f, uint8_t *out, uint32_t *size) {
  const int c = f->ch_layout.nb_channels;
  if (c <= 0 || f->nb_samples <= 0) {
    *size = 0;
    return;
  }
  uint64_t n = uint64_t(f->nb_samples);
  // Cuts the frame to whole sample groups that fit the slot. With room for 10 bytes and 2
  // channels, 10 / 4 leaves 2 groups, or 8 bytes.
  if (n * uint64_t(c) * 2 > d->slot_size) n = d->slot_size / (2 * uint64_t(c));
  const bool vorbis51 = c == 6 && d->ctx && d->ctx->codec_id == AV_CODEC_ID_VORBIS;
  int16_t *o = reinterpret_cast<int16_t *>(out);
  if (f->format == AV_SAMPLE_FMT_FLTP) {
    for (int k = 0; k < c; k++) {
      // extended_data also covers layouts with more planes than the fixed data array holds. In
      // six-channel Vorbis, output 1 (FC) reads source 2.
      const float *src = reinterpret_cast<const float *>(f->extended_data[vorbis51 ? kVorbis51[k] : k]);
      for (uint64_t i = 0; i < n; i++) o[i * c + k] = pcm_float_to_s16(src[i]);
    }
  } else {
    // Other sample formats give silence of the same length, so the reported size still matches the
    // frame's duration.
    memset(out, 0, n * uint64_t(c) * 2);
  }
  *size = uint32_t(n * uint64_t(c) * 2);
}

// Moves the frame's references into a new frame, without copying samples or pixels, and appends
// it. The queue then owns it until flush_pending or movie_dec_free frees it. On false the frame
// stays with the caller, whose unref drops it.
bool enqueue_pending(movie_decoder *d, AVFrame *frame, int64_t time) {
  if (d->npending >= MOVIE_DEC_PENDING) {
    mlog("output queue full, dropping frame\n");
    return false;
  }
  AVFrame *keep = av_frame_alloc();
  if (!keep) return false;
  av_frame_move_ref(keep, frame);
  d->pending[d->npending] = keep;
  d->pending_time[d->npending] = time;
  d->npending++;
  return true;
}

// Moves waiting frames into free slots, then queues the end marker once no
// frame waits; true when anything was queued.
bool flush_pending(movie_decoder *d) {
  bool any = false;
  while (d->npending > 0) {
    // 0 means no free slot: the frame stays first in the queue for a later call. -1 means it
    // cannot be converted, so it is discarded below like a queued one, but does not count as
    // output.
    const int r = movie_dec_emit_frame(d, d->pending[0], d->pending_time[0], 0);
    if (r == 0) return any;
    any |= r == 1;
    av_frame_free(&d->pending[0]);
    d->npending--;
    memmove(d->pending, d->pending + 1, sizeof(d->pending[0]) * size_t(d->npending));
    memmove(d->pending_time, d->pending_time + 1, sizeof(d->pending_time[0]) * size_t(d->npending));
    // Clears the stale copy of the last pointer that the shift leaves behind, so that each frame
    // has one owner.
    d->pending[d->npending] = nullptr;
  }
  // Reached only with the queue empty, so the marker follows the last frame. It takes a slot of
  // its own with length 0; if none is free, `end` stays set and the next flush tries again.
  if (d->end) {
    const int s = free_slot(d);
    if (s < 0) return any;
    d->slot_busy[s] = 1;
    d->slot_len[s] = 0;
    d->ready[d->nready++] = movie_ready{uint32_t(s), d->end_time, MOVIE_FLAG_EOS};
    d->end = 0;
    return true;
  }
  return any;
}

}  // namespace

// Must run before any other call on the record, since it creates the lock. The zeroed record is
// unconfigured and has no buffers.
void movie_dec_init(movie_decoder *d) {
  memset(d, 0, sizeof *d);
  pthread_mutex_init(&d->lock, nullptr);
}

// Drops what movie_dec_configure built and any waiting output. The lock, buffer addresses and
// events are kept, so a configured decoder can be configured again on the same record.
void movie_dec_free(movie_decoder *d) {
  // FFmpeg objects exist only once it loaded; a decoder never configured
  // must not need it to be freed.
  if (d->ctx || d->npending || d->frame || d->pkt || d->sws || d->conv) {
    avcodec_free_context(&d->ctx);
    for (int i = 0; i < d->npending; i++) av_frame_free(&d->pending[i]);
    av_frame_free(&d->frame);
    av_packet_free(&d->pkt);
    // Unlike the FFmpeg calls above, sws_freeContext takes the pointer by value, so the field must
    // be cleared by hand.
    sws_freeContext(d->sws);
    d->sws = nullptr;
    sws_freeContext(d->conv);
    d->conv = nullptr;
  }
  d->npending = 0;
  d->nready = 0;
  free(d->rgba);
  d->rgba = nullptr;
  free(d->conv_buf);
  d->conv_buf = nullptr;
  d->configured = 0;
}

void movie_dec_destroy(movie_decoder *d) {
  movie_dec_free(d);
  pthread_mutex_destroy(&d->lock);
}

// Answers 0 on success and 1 on refusal. Missing parameters or a missing FFmpeg leave an earlier
// configuration in place; a refused size or codec comes after it was freed and leaves the decoder
// unconfigured.
int movie_dec_configure(movie_decoder *d, const AVCodecParameters *par) {
  if (!par) {
    mlog("Configure without codec parameters\n");
    return 1;
  }
  if (!movie_av_ready()) {
    mlog("cannot open decoder: %s\n", movie_av_error());
    return 1;
  }
  if (d->configured) movie_dec_free(d);
  const bool video = par->codec_type == AVMEDIA_TYPE_VIDEO;
  // Rounds the width up to even, 853 to 854, so that a row holds whole chroma pairs.
  const int32_t stride = (par->width + 1) & ~1;
  // Multiplied in 64 bits: 65536x65536 would wrap to 0 in 32 bits and pass the size limit.
  // Negative sizes count as 0.
  const uint64_t s = uint64_t(stride > 0 ? stride : 0) * uint64_t(par->height > 0 ? par->height : 0);
  if (video && (par->width <= 0 || par->height <= 0 || s + s / 2 > kMaxSlotBytes)) {
    mlog("cannot open decoder: a video of %dx%d\n", par->width, par->height);
    return 1;
  }
  const AVCodec *codec = avcodec_find_decoder(par->codec_id);
  // The context stays local until it is open, so a failure up to there frees it without touching
  // the record; avcodec_free_context accepts a null one.
  AVCodecContext *ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx || avcodec_parameters_to_context(ctx, par) < 0 ||
      (ctx->thread_count = 4, avcodec_open2(ctx, codec, nullptr)) < 0) {
    mlog("cannot open decoder\n");
    avcodec_free_context(&ctx);
    return 1;
  }
  // From here on the record owns the context, so a later failure cleans up through movie_dec_free,
  // which copes with partly made state.
  d->ctx = ctx;
  d->frame = av_frame_alloc();
  d->pkt = av_packet_alloc();
  d->video = video;
  d->width = par->width;
  d->height = par->height;
  d->stride = stride;
  d->rate = par->sample_rate;
  d->channels = par->ch_layout.nb_channels;
  d->in_size = video ? MOVIE_VIDEO_INPUT_SIZE : MOVIE_AUDIO_INPUT_SIZE;
  // s + s / 2 covers nv12_size also for odd heights: 5x5 with stride 6 gives 30 + 15 = 45 bytes
  // for the 42 needed.
  d->slot_size = video ? uint32_t(s + s / 2) : MOVIE_AUDIO_SLOT_SIZE;
  // Rounds the chroma rows up, one more than nv12_size for an odd height: 5x5 with stride 6 takes
  // 6 * (5 + 3) = 48 bytes.
  if (video) d->conv_buf = static_cast<uint8_t *>(malloc(size_t(stride) * size_t(par->height + (par->height + 1) / 2)));
  if (!d->frame || !d->pkt || (video && !d->conv_buf)) {
    mlog("cannot open decoder\n");
    movie_dec_free(d);
    return 1;
  }
  d->configured = 1;
  mlog("decoder %s configured: %dx%d %d Hz %d ch\n", codec->name, d->width, d->height, d->rate, d->channels);
  return 0;
}

// Describes the layout the slots are filled with, chroma directly after stride * height luma
// bytes, so it must change together with copy_yuv420. The values are those stored by
// movie_dec_configure.
void movie_dec_output_format(const movie_decoder *d, md_store *out) {
  md_store_clear(out);
  if (d->video) {
    md_set_string(out, "mime", "video/raw");
    md_set_int(out, "width", d->width);
    md_set_int(out, "height", d->height);
    md_set_int(out, "nv12-y-stride", d->stride);
    md_set_int(out, "nv12-y-offset", 0);
    md_set_int(out, "nv12-uv-offset", int64_t(d->stride) * d->height);
    md_set_int(out, "nv12-colorspace", 0);
  } else {
    md_set_string(out, "mime", "audio/raw");
    md_set_int(out, "sample-rate", d->rate);
    md_set_int(out, "channel-count", d->channels);
  }
}

int movie_dec_acquire_input(movie_decoder *d, uint32_t *index, uint32_t *free_left) {
  movie_dec_counters &c = g_movie_stats;
  const uint64_t total = c.acq_in.fetch_add(1, std::memory_order_relaxed) + 1 + c.send.load(std::memory_order_relaxed) +
                         c.acq_out.load(std::memory_order_relaxed) + c.rel_out.load(std::memory_order_relaxed);
  // Logs when the sum of calls enters another block of 200. Comparing quotients also catches a
  // multiple that was jumped over: from 198 to 203 the quotient goes from 0 to 1.
  if (total / 200 != c.last.load(std::memory_order_relaxed) / 200)
    mlog("acq_in %llu send %llu frames %llu acq_out %llu get_out %llu rel_out %llu\n",
         (unsigned long long)c.acq_in.load(), (unsigned long long)c.send.load(), (unsigned long long)c.frames.load(),
         (unsigned long long)c.acq_out.load(), (unsigned long long)c.get_out.load(),
         (unsigned long long)c.rel_out.load());
  c.last.store(total, std::memory_order_relaxed);

  pthread_mutex_lock(&d->lock);
  int slots_free = 0;
  for (int i = 0; i < MOVIE_DEC_SLOTS; i++) slots_free += !d->slot_busy[i];
  int got = -1;
  // Input is held back while frames wait or fewer than two slots are free, so decoding does not
  // run far ahead of the game's releases.
  if (d->configured && slots_free >= 2 && d->npending == 0)
    for (int i = 0; i < MOVIE_DEC_INPUTS && got < 0; i++)
      if (!d->in_busy[i] && d->in[i]) got = i;
  uint32_t left = 0;
  if (got >= 0) {
    d->in_busy[got] = 1;
    // Counted after the chosen buffer was marked busy, so it is not included.
    for (int i = 0; i < MOVIE_DEC_INPUTS; i++) left += !d->in_busy[i] && d->in[i];
  }
  pthread_mutex_unlock(&d->lock);
  if (got < 0) return 1;
  if (index) *index = uint32_t(got);
  if (free_left) *free_left = left;
  return 0;
}

// Copies the frame into a free slot and queues it; the frame stays the caller's. Answers 1 when
// queued, 0 when no slot is free, and -1 when it cannot be converted. The callers here hold the
// decoder lock.
int movie_dec_emit_frame(movie_decoder *d, const AVFrame *frame, int64_t time, uint32_t flags) {
  const int s = free_slot(d);
  if (s < 0) return 0;
  uint32_t size = 0;
  if (flags <= 3 && d->video) {
    if (direct_form(d, frame)) {
      copy_yuv420(d, frame, d->slot[s]);
    } else if (convert_frame(d, frame)) {
      // Luma, then the chroma rows the slot holds.
      memcpy(d->slot[s], d->conv_buf, nv12_size(d));
    } else {
      RT_LOG_CAPPED(10, mlog, "dropping a video frame of %s %dx%d: it does not convert to %dx%d NV12\n",
                    av_get_pix_fmt_name(AVPixelFormat(frame->format)) ? av_get_pix_fmt_name(AVPixelFormat(frame->format))
                                                                      : "unknown format",
                    frame->width, frame->height, d->width, d->height);
      return -1;
    }
    size = nv12_size(d);
  } else if (flags <= 3) {
    emit_audio(d, frame, d->slot[s], &size);
  }
  // Marked busy only after the conversion succeeded, so a dropped frame leaves its slot free.
  d->slot_busy[s] = 1;
  d->slot_len[s] = size;
  d->ready[d->nready++] = movie_ready{uint32_t(s), time, flags};
  return 1;
}

uint32_t movie_dec_send_input(movie_decoder *d, uint32_t index, int32_t offset, int32_t size, int64_t time,
                              uint32_t flags) {
  g_movie_stats.send.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_lock(&d->lock);
  int received = 0;
  if (d->ctx) {
    if (size > 0 && index < MOVIE_DEC_INPUTS) {
      // Offset and size come from the game.
      if (offset < 0 || uint64_t(offset) + uint64_t(size) > d->in_size || !d->in[index]) {
        RT_LOG_CAPPED(10, mlog, "input %u: %d bytes at offset %d lie outside its %u-byte buffer: not decoded\n", index,
                      size, offset, d->in_size);
      } else if (av_new_packet(d->pkt, size) == 0) {
        // The packet has its own padded storage, as FFmpeg requires, so the game may reuse the
        // input buffer once it is marked free below.
        memcpy(d->pkt->data, d->in[index] + offset, size_t(size));
        d->pkt->pts = time;
        avcodec_send_packet(d->ctx, d->pkt);
        av_packet_unref(d->pkt);
      }
    }
    // A null packet starts draining: the decoder hands out its delayed frames and then reports
    // AVERROR_EOF.
    if (flags & MOVIE_FLAG_EOS) avcodec_send_packet(d->ctx, nullptr);
    for (;;) {
      const int r = avcodec_receive_frame(d->ctx, d->frame);
      if (r == AVERROR_EOF) {
        // Drained: a stream sent again after its end (a movie played once
        // more) decodes from a clean state.
        avcodec_flush_buffers(d->ctx);
        break;
      }
      // Normally this means that the decoder needs more input; a decoding error ends the loop the
      // same way.
      if (r < 0) break;
      g_movie_stats.frames.fetch_add(1, std::memory_order_relaxed);
      received++;
      // A frame without a timestamp takes the time of the input just sent.
      const int64_t t = d->frame->pts != AV_NOPTS_VALUE ? d->frame->pts : time;
      // While older frames wait, a new one must queue behind them even if a slot is free, or the
      // output would change order.
      if (d->npending > 0 || movie_dec_emit_frame(d, d->frame, t, 0) == 0) enqueue_pending(d, d->frame, t);
      av_frame_unref(d->frame);
    }
  }
  // Recorded even without a codec context, so an unconfigured decoder still delivers the end
  // marker.
  if (flags & MOVIE_FLAG_EOS) {
    d->end = 1;
    d->end_time = time;
  }
  const bool queued = flush_pending(d);
  if (index < MOVIE_DEC_INPUTS) d->in_busy[index] = 0;
  pthread_mutex_unlock(&d->lock);
  // Input is signalled on each call, refused data included, because the buffer is free again.
  // Output may be signalled for a frame that was dropped or still waits; movie_dec_acquire_output
  // then answers 1 if nothing is ready.
  return MOVIE_SIGNAL_INPUT | (received || queued ? MOVIE_SIGNAL_OUTPUT : 0);
}

// Takes the oldest ready entry, or answers 1 when there is none. The slot stays busy until the
// game releases it; `left` counts the entries still ready.
int movie_dec_acquire_output(movie_decoder *d, movie_ready *out, uint32_t *left) {
  g_movie_stats.acq_out.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_lock(&d->lock);
  if (d->nready == 0) {
    pthread_mutex_unlock(&d->lock);
    return 1;
  }
  const movie_ready r = d->ready[0];
  d->nready--;
  memmove(d->ready, d->ready + 1, sizeof(d->ready[0]) * size_t(d->nready));
  const uint32_t n = uint32_t(d->nready);
  pthread_mutex_unlock(&d->lock);
  if (out) *out = r;
  if (left) *left = n;
  return 0;
}

uint32_t movie_dec_release_output(movie_decoder *d, uint32_t slot) {
  g_movie_stats.rel_out.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_lock(&d->lock);
  if (slot < MOVIE_DEC_SLOTS) d->slot_busy[slot] = 0;
  // The freed slot goes at once to a waiting frame or the end marker, and the signal tells the
  // game that output was queued this way.
  const bool queued = flush_pending(d);
  pthread_mutex_unlock(&d->lock);
  return queued ? MOVIE_SIGNAL_OUTPUT : 0;
}

// Answers 0 for a stopped decoder or an index out of range.
uint64_t movie_dec_event(movie_decoder *d, int which) {
  pthread_mutex_lock(&d->lock);
  const uint64_t a = d->stopped || which < 0 || which >= MOVIE_DEC_EVENTS ? 0 : d->events[which];
  pthread_mutex_unlock(&d->lock);
  return a;
}

// Converts a slot to RGBA. The returned buffer belongs to the decoder: the next call overwrites it
// and movie_dec_free frees it. Null for an unusable slot, an audio decoder or a failed allocation.
const uint8_t *movie_dec_rgba(movie_decoder *d, uint32_t slot) {
  if (slot >= MOVIE_DEC_SLOTS || !d->slot[slot] || !d->video || !d->conv_buf) return nullptr;
  const int w = d->width, h = d->height, stride = d->stride;
  // Made on the first call and kept, since the size only changes through movie_dec_configure,
  // which frees both.
  if (!d->sws) {
    d->sws = sws_getContext(w, h, AV_PIX_FMT_NV12, w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    d->rgba = static_cast<uint8_t *>(malloc(size_t(w) * size_t(h) * 4));
  }
  if (!d->sws || !d->rgba) return nullptr;
  const uint8_t *src = d->slot[slot];
  if (h & 1) {
    // The slot holds height / 2 chroma rows; the scaler reads one more.
    const size_t have = nv12_size(d);
    memcpy(d->conv_buf, src, have);
    // Repeats the last chroma row in the scratch buffer, which has room for it. For 5x5 with
    // stride 6, bytes 36 to 41 are copied to 42 to 47, filling all 48.
    memcpy(d->conv_buf + have, d->conv_buf + have - size_t(stride), size_t(stride));
    src = d->conv_buf;
  }
  const uint8_t *planes[4] = {src, src + size_t(stride) * h, nullptr, nullptr};
  const int strides[4] = {stride, stride, 0, 0};
  uint8_t *dst[4] = {d->rgba, nullptr, nullptr, nullptr};
  const int dst_stride[4] = {w * 4, 0, 0, 0};
  sws_scale(d->sws, planes, strides, 0, h, dst, dst_stride);
  return d->rgba;
}
