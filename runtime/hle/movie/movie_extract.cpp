// The movie extractor over libavformat (see movie_extract.h).
#include "hle/movie/movie_extract.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "hle/movie/movie_store.h"
#include "platform/rt_log.h"
// Last: it renames the FFmpeg calls.
#include "hle/movie/movie_av_calls.h"

// Opens a movie from a path or from a byte range inside a larger file, then pumps packets one at a
// time through a single reused packet. A fill leaves that packet held once it belongs to a
// selected stream; the sample queries and the read only look at it, and advancing or seeking drops
// it so that the next fill can move on. Callers name tracks by position in the track list, while
// the selection mask and the packets use container stream indices, so the functions translate
// between the two.
RT_LOG_DEFINE(mlog, "[movie] ");

uint8_t g_skip_held = 0;
double g_skip_pressed_at = 0;

namespace {

// Game button bits the opening skip listens to.
constexpr uint64_t kButtonA = 1u << 0, kButtonB = 1u << 1, kButtonPlus = 1u << 10;
constexpr int64_t kSkipTail = 500000;  // the opening's last half second

// Compares whole components between slashes: "a/../b" and "a/.." match, "a..b/c" does not.
bool has_dotdot_component(const char *p) {
  for (const char *c = p;;) {
    const char *end = strchr(c, '/');
    const size_t n = end ? size_t(end - c) : strlen(c);
    if (n == 2 && c[0] == '.' && c[1] == '.') return true;
    if (!end) return false;
    c = end + 1;
  }
}

// Stream indices above 63 have no bit in the selection mask, so such
// streams are never offered.
bool stream_selected(const movie_extractor *ex, int index) {
  return index >= 0 && index < 64 && (ex->selected >> index & 1);
}

void drop_held(movie_extractor *ex) {
  if (ex->held) av_packet_unref(ex->pkt);
  ex->held = 0;
}

}  // namespace

bool movie_path_map(const char *game_path, const char *romfs_dir, char *out, size_t cap, const char **relative,
                    const char **why) {
  const char *mount = strstr(game_path, ":/");
  const char *rel = mount ? mount + 2 : game_path;
  if (relative) *relative = rel;
  const char *reason = nullptr;
  if (rel[0] == '/')
    reason = "an absolute path";
  else if (has_dotdot_component(rel))
    reason = "a path that leaves the RomFS folder";
  else {
    const int n = snprintf(out, cap, "%s/%s", romfs_dir ? romfs_dir : "", rel);
    // snprintf returns the length it needed, so n equal to cap already means the terminator did
    // not fit and the path was cut.
    if (n < 0 || size_t(n) >= cap) reason = "a path too long to open";
  }
  if (why) *why = reason;
  // A truncated path must not reach the caller as if it were usable.
  if (reason && cap) out[0] = 0;
  return !reason;
}

// `pos` counts from the start of the movie, not of the larger file; the absolute position is
// offset + pos.
struct movie_range {
  movie_pread pread;
  uint64_t offset, size, pos;
};

namespace {

int range_read(void *opaque, uint8_t *buf, int n) {
  movie_range *r = static_cast<movie_range *>(opaque);
  // A seek may leave pos beyond size, so this test also keeps the subtraction below from wrapping.
  if (r->pos >= r->size) return AVERROR_EOF;
  const uint64_t want = std::min<uint64_t>(uint64_t(n), r->size - r->pos);
  const int64_t got = r->pread(buf, size_t(want), r->offset + r->pos);
  if (got < 0) return AVERROR(EIO);
  // An AVIO read callback reports the end with AVERROR_EOF, not with a count of 0.
  if (got == 0) return AVERROR_EOF;
  r->pos += uint64_t(got);
  return int(got);
}

int64_t range_seek(void *opaque, int64_t to, int whence) {
  movie_range *r = static_cast<movie_range *>(opaque);
  // AVSEEK_SIZE is a question about the length and must not move the position.
  if (whence == AVSEEK_SIZE) return int64_t(r->size);
  // AVSEEK_FORCE is a flag bit mixed into whence, so it is masked off before comparing.
  int64_t base = (whence & ~AVSEEK_FORCE) == SEEK_CUR ? int64_t(r->pos) : (whence & ~AVSEEK_FORCE) == SEEK_END ? int64_t(r->size) : 0;
  const int64_t at = base + to;
  if (at < 0) return AVERROR(EINVAL);
  r->pos = uint64_t(at);
  return at;
}

void close_range_io(movie_extractor *ex) {
  if (ex->io) {
    // Frees the buffer through the context, because libavformat may have replaced the one it was
    // given and avio_context_free leaves it alone.
    av_freep(&ex->io->buffer);
    avio_context_free(&ex->io);
  }
  delete ex->range;
  ex->range = nullptr;
}

}  // namespace

void movie_ex_release(movie_extractor *ex) {
  if (ex->pkt) av_packet_free(&ex->pkt);
  // The demuxer goes before its I/O context, and that before the range its callbacks read.
  if (ex->fmt) avformat_close_input(&ex->fmt);
  close_range_io(ex);
  ex->selected = 0;
  ex->ntracks = 0;
  ex->held = ex->ended = ex->opening = 0;
}

namespace {

// Opens the demuxer over `fmt` (pre-allocated with custom reads, or null
// for a path), then the packet and the tracks.
int open_demuxer(movie_extractor *ex, AVFormatContext *fmt, const char *url, const char *relative, bool with_audio) {
  if (avformat_open_input(&fmt, url, nullptr, nullptr) < 0) {  // frees fmt on failure
    mlog("cannot open %s\n", url);
    return 1;
  }
  if (avformat_find_stream_info(fmt, nullptr) < 0) {
    mlog("cannot open %s\n", url);
    avformat_close_input(&fmt);
    return 1;
  }
  ex->pkt = av_packet_alloc();
  if (!ex->pkt) {
    avformat_close_input(&fmt);
    return 1;
  }
  // The record takes ownership only here, so the failures above leave ex->fmt untouched.
  ex->fmt = fmt;
  ex->opening = relative && strstr(relative, "movie/opening.webm") != nullptr;
  // A press during an earlier opening must not skip this one. g_skip_held stays, so a button still
  // down from before does not count as a new press.
  if (ex->opening) g_skip_pressed_at = 0;
  for (unsigned i = 0; i < fmt->nb_streams && ex->ntracks < MOVIE_EX_TRACKS && i < 64; i++) {
    const AVMediaType type = fmt->streams[i]->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO || (type == AVMEDIA_TYPE_AUDIO && with_audio)) ex->tracks[ex->ntracks++] = int32_t(i);
  }
  return 0;
}

}  // namespace

int movie_ex_open_file(movie_extractor *ex, const char *host_path, const char *relative, bool with_audio) {
  if (!movie_av_ready()) {
    mlog("cannot open %s: %s\n", host_path, movie_av_error());
    return 1;
  }
  return open_demuxer(ex, nullptr, host_path, relative, with_audio);
}

int movie_ex_open_range(movie_extractor *ex, movie_pread pread, uint64_t offset, uint64_t size, const char *relative,
                        bool with_audio) {
  constexpr int kBuffer = 64 * 1024;
  if (!movie_av_ready()) {
    mlog("cannot open %s: %s\n", relative, movie_av_error());
    return 1;
  }
  ex->range = new (std::nothrow) movie_range{pread, offset, size, 0};
  uint8_t *buffer = static_cast<uint8_t *>(av_malloc(kBuffer));
  AVFormatContext *fmt = avformat_alloc_context();
  if (ex->range && buffer) ex->io = avio_alloc_context(buffer, kBuffer, 0, ex->range, range_read, nullptr, range_seek);
  if (!ex->io || !fmt) {
    // Once the I/O context exists it holds the buffer and close_range_io frees both; before that
    // the buffer is still ours.
    if (!ex->io) av_free(buffer);
    avformat_free_context(fmt);
    close_range_io(ex);
    mlog("cannot open %s: no memory\n", relative);
    return 1;
  }
  fmt->pb = ex->io;
  // Keeps libavformat from closing ex->io with the file, so close_range_io frees it exactly once.
  fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
  if (open_demuxer(ex, fmt, relative, relative, with_audio) != 0) {
    close_range_io(ex);
    return 1;
  }
  return 0;
}

// The division truncates: 30000/1001 gives 29, and 1/2 gives 0 and so 30.
int64_t movie_frame_rate(int num, int den) {
  if (den == 0) return 30;
  const int64_t q = int64_t(num) / den;
  return q ? q : 30;
}

int64_t movie_ex_duration(const movie_extractor *ex) {
  // An unknown duration is AV_NOPTS_VALUE, which is negative and fails the test.
  return ex->fmt && ex->fmt->duration > 0 ? ex->fmt->duration : MOVIE_UNKNOWN_DURATION;
}

int movie_ex_track_format(movie_extractor *ex, int64_t index, md_store *out) {
  md_store_clear(out);
  if (!ex->fmt || index < 0 || index >= ex->ntracks) return 1;
  const AVStream *st = ex->fmt->streams[ex->tracks[index]];
  const AVCodecParameters *par = st->codecpar;
  // Borrowed: the pointer dies with the open file, so the store must not be used to configure a
  // decoder after movie_ex_release.
  out->par = par;
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    md_set_string(out, "mime",
                  par->codec_id == AV_CODEC_ID_VP9   ? "video/x-vnd.on2.vp9"
                  : par->codec_id == AV_CODEC_ID_VP8 ? "video/x-vnd.on2.vp8"
                                                      : "video/avc");
    md_set_int(out, "width", par->width);
    md_set_int(out, "height", par->height);
    md_set_int(out, "frame-rate", movie_frame_rate(st->avg_frame_rate.num, st->avg_frame_rate.den));
  } else {
    md_set_string(out, "mime", par->codec_id == AV_CODEC_ID_VORBIS ? "audio/vorbis" : "audio/mp4a-latm");
    md_set_int(out, "sample-rate", par->sample_rate);
    md_set_int(out, "channel-count", par->ch_layout.nb_channels);
  }
  if (ex->fmt->duration > 0) md_set_int(out, "durationUs", ex->fmt->duration);
  return 0;
}

void movie_ex_select(movie_extractor *ex, int64_t index) {
  // With tracks {0, 2}, index 1 sets bit 2. The shift stays below 64 because open_demuxer stops at
  // stream 63.
  if (index >= 0 && index < ex->ntracks) ex->selected |= uint64_t{1} << ex->tracks[index];
}

int movie_ex_seek(movie_extractor *ex, int64_t us) {
  if (!ex->fmt) return 1;
  drop_held(ex);
  ex->ended = 0;
  // With stream -1 the timestamp is in AV_TIME_BASE units, which are microseconds.
  av_seek_frame(ex->fmt, -1, us, AVSEEK_FLAG_BACKWARD);
  return 0;
}

void movie_ex_fill(movie_extractor *ex, const movie_skip_env *env) {
  if (!ex->fmt || !ex->pkt) {
    ex->ended = 1;
    return;
  }
  if (ex->opening && !ex->ended && env) {
    const uint64_t buttons = env->buttons ? env->buttons() : 0;
    const bool pressed = buttons & (kButtonA | kButtonB | kButtonPlus);
    // Acts on the press, not on the hold: g_skip_held carries the button state from the previous
    // fill.
    if (pressed && !g_skip_held) {
      mlog("opening: A/B/+ -> Plus (skip)\n");
      if ((buttons & (kButtonA | kButtonB)) && env->inject_plus) env->inject_plus();
      // Only the first press starts the clock; later ones do not push the deadline back.
      if (g_skip_pressed_at == 0) g_skip_pressed_at = double(env->now_us()) / 1000000.0;
    }
    const int64_t duration = ex->fmt->duration;
    // Gives the game half a second to react to Plus. If the opening is still being pumped after
    // that, a 90 s movie is sought to 89.5 s, or the key frame before it.
    if (g_skip_pressed_at != 0 && double(env->now_us()) / 1000000.0 > g_skip_pressed_at + 0.5 &&
        duration >= 1000001) {
      if (av_seek_frame(ex->fmt, -1, duration - kSkipTail, AVSEEK_FLAG_BACKWARD) >= 0) {
        drop_held(ex);
        mlog("opening: still playing -> seek to the end\n");
      }
      // Cleared even when the seek fails, so it is tried once per opened movie.
      ex->opening = 0;
      g_skip_pressed_at = 0;
    }
    g_skip_held = pressed;
  }
  // Does nothing while a sample is held, so repeated fills without an advance keep the same one.
  // With no track selected this reads through to the end.
  while (!ex->held && !ex->ended) {
    if (av_read_frame(ex->fmt, ex->pkt) < 0) {
      ex->ended = 1;
      break;
    }
    if (stream_selected(ex, ex->pkt->stream_index))
      ex->held = 1;
    else
      av_packet_unref(ex->pkt);
  }
}

void movie_ex_advance(movie_extractor *ex) { drop_held(ex); }

int movie_ex_sample_track(movie_extractor *ex, uint64_t *track) {
  if (!ex->held) return 1;
  uint64_t t = 0;
  // Held packets come from selected streams, which are all in the list, so the search finds its
  // match.
  for (int32_t i = 0; i < ex->ntracks; i++)
    if (ex->tracks[i] == ex->pkt->stream_index) {
      t = uint64_t(i);
      break;
    }
  if (track) *track = t;
  return 0;
}

int movie_ex_sample_size(movie_extractor *ex, uint32_t *size) {
  if (!ex->held) return 1;
  if (size) *size = uint32_t(ex->pkt->size);
  return 0;
}

int movie_ex_read(movie_extractor *ex, uint8_t *dst, uint64_t cap, uint32_t *copied) {
  if (!ex->held) return 1;
  const uint64_t size = uint64_t(ex->pkt->size);
  const uint64_t n = size < cap ? size : cap;
  if (size > cap) mlog("packet %u > buffer %llu\n", unsigned(size), (unsigned long long)cap);
  if (n) memcpy(dst, ex->pkt->data, n);
  if (copied) *copied = uint32_t(n);
  return 0;
}

int movie_ex_sample_time(movie_extractor *ex, int64_t *us) {
  if (!ex->held) return 1;
  const int64_t t = ex->pkt->pts != AV_NOPTS_VALUE ? ex->pkt->pts : ex->pkt->dts;
  const AVRational tb = ex->fmt->streams[ex->pkt->stream_index]->time_base;
  if (us)
    *us = av_rescale_q_rnd(t, tb, AVRational{1, 1000000}, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  return 0;
}
