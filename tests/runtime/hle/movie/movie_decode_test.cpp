// The host decoder against FFmpeg's own programs: every video frame it
// delivers equals `ffmpeg -pix_fmt nv12 -f rawvideo` byte for byte (odd
// sizes and frames that need converting included), audio equals ffmpeg's
// decoding converted to 16-bit, six Vorbis channels come in Vorbis order.
// Also the output geometry, the slot and queue rules with the end marker,
// the back-pressure on inputs, and inputs that lie outside their buffer.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "hle/audio/pcm_s16.h"
#include "runtime/hle/services/heaps_capture.h"
#include "runtime/hle/movie/movie_fixture.h"
#include "support/own_process.h"

using moviet::host_decoder;
using moviet::open_movie;
using moviet::output;

namespace {

// Codec parameters of a stream that exists only in the test.
struct params {
  // The struct owns p and frees it in its destructor, so an object must stay a local: a copy would
  // free the same parameters twice.
  AVCodecParameters *p = avcodec_parameters_alloc();
  params(AVMediaType type, AVCodecID id, int w, int h, int channels = 0) {
    p->codec_type = type;
    p->codec_id = id;
    p->width = w;
    p->height = h;
    // Video parameters pass no channels and keep the empty channel layout and sample rate of a
    // fresh allocation.
    if (channels) {
      av_channel_layout_default(&p->ch_layout, channels);
      p->sample_rate = 48000;
    }
  }
  ~params() { avcodec_parameters_free(&p); }
};

// A decoded frame made by the test.
struct frame {
  // The frame is owned here and freed with the struct. Only moving is supported, which is how the
  // two factory functions hand their result out.
  AVFrame *f = av_frame_alloc();
  ~frame() { av_frame_free(&f); }
  static frame video(int w, int h, AVPixelFormat fmt, uint8_t y, uint8_t u, uint8_t v) {
    frame fr;
    fr.f->format = fmt;
    fr.f->width = w;
    fr.f->height = h;
    EXPECT_EQ(av_frame_get_buffer(fr.f, 0), 0);
    // Chroma planes of 4:2:0 are halved and rounded up, so 49 rows give 25. Every other format is
    // filled as if its chroma had full size, as in 4:4:4.
    const int cw = fmt == AV_PIX_FMT_YUV420P ? (w + 1) / 2 : w, ch = fmt == AV_PIX_FMT_YUV420P ? (h + 1) / 2 : h;
    // Rows are filled one by one because linesize may be larger than the width.
    for (int r = 0; r < h; r++) memset(fr.f->data[0] + r * fr.f->linesize[0], y, size_t(w));
    // The data[1] test ends the loop at once for a format without a second plane.
    for (int r = 0; r < ch && fr.f->data[1]; r++) {
      memset(fr.f->data[1] + r * fr.f->linesize[1], u, size_t(cw));
      memset(fr.f->data[2] + r * fr.f->linesize[2], v, size_t(cw));
    }
    return fr;
  }
  static frame audio(int channels, int samples, AVSampleFormat fmt) {
    frame fr;
    fr.f->format = fmt;
    fr.f->nb_samples = samples;
    av_channel_layout_default(&fr.f->ch_layout, channels);
    EXPECT_EQ(av_frame_get_buffer(fr.f, 0), 0);
    return fr;
  }
  frame() = default;
  // The source is left with a null pointer, so its destructor frees nothing and the buffer has one
  // owner.
  frame(frame &&o) noexcept : f(o.f) { o.f = nullptr; }
};

// The index counts 16-bit samples, not bytes. The copy through memcpy avoids reading a byte buffer
// through an int16_t pointer.
int16_t s16_at(const std::vector<uint8_t> &b, size_t i) {
  int16_t v;
  memcpy(&v, b.data() + 2 * i, 2);
  return v;
}

// A decoder configured from a track of a test movie.
void configure_from(host_decoder &hd, const char *movie, int track) {
  // A failed ASSERT in here returns from this helper only. The calling test goes on with an
  // unconfigured decoder, so the first failure in the output is the one to read.
  open_movie m(movie);
  md_store *s = md_store_new();
  ASSERT_EQ(movie_ex_track_format(&m.ex, track, s), 0);
  ASSERT_EQ(hd.configure(s->par), 0);
  // The store is released only after configure, because s->par is read from it.
  md_store_free(s);
}

// Collects up to count encoded samples of one track. The list is shorter when the track ends
// first, so a test that depends on the number has to check it.
std::vector<std::vector<uint8_t>> packets_of(const char *movie, int track, int count) {
  open_movie m(movie);
  movie_ex_select(&m.ex, track);
  std::vector<std::vector<uint8_t>> out;
  while (int(out.size()) < count) {
    // Each round fills the extractor, asks for the sample's size, reads it into a buffer of
    // exactly that size and only then advances. Without the advance the loop would collect the
    // same sample again.
    movie_ex_fill(&m.ex, nullptr);
    uint32_t size;
    if (movie_ex_sample_size(&m.ex, &size)) break;
    out.emplace_back(size);
    movie_ex_read(&m.ex, out.back().data(), size, &size);
    movie_ex_advance(&m.ex);
  }
  return out;
}

// ---- against ffmpeg ----

TEST(MovieDecode, VideoFramesEqualFfmpegsNv12ByteForByte) {
  for (const char *movie : {"vp9_vorbis.webm", "odd.webm", "h264.mkv", "yuv444.webm"}) {
    SCOPED_TRACE(movie);
    const nlohmann::json j = moviet::probe(movie);
    const int w = j["streams"][0]["width"], h = j["streams"][0]["height"];
    // cw is the byte length of an interleaved chroma row, two bytes for each pair of pixels,
    // rounded up. A picture of 85 x 49 has 43 pairs, so cw is 86 and ch is 25.
    const int cw = 2 * ((w + 1) / 2), ch = (h + 1) / 2;
    // The reference file has no row padding in its luma: 85 x 49 takes 4165 bytes of luma and 86 x
    // 25 = 2150 of chroma, 6315 in all.
    const size_t ref_frame = size_t(w) * h + size_t(cw) * ch;
    const std::vector<uint8_t> ref = moviet::file_bytes(moviet::path(std::string(movie) + ".nv12"));
    // A remainder would mean that the size worked out above is not the one ffmpeg wrote, and every
    // later offset would be off.
    ASSERT_EQ(ref.size() % ref_frame, 0u);
    host_decoder hd;
    const std::vector<output> out = moviet::play_track(movie, 0, hd);
    // The slot's rows are rounded up to an even width, 85 to 86, so that a chroma row of whole
    // pairs fits the same stride.
    ASSERT_EQ(hd.d.stride, (w + 1) & ~1);
    ASSERT_EQ(out.size(), ref.size() / ref_frame + 1) << "every frame, then the end marker";
    EXPECT_EQ(out.back().flags, MOVIE_FLAG_EOS);
    EXPECT_TRUE(out.back().bytes.empty());
    std::vector<int64_t> times;
    for (const auto &p : j["packets"])
      if (p["stream_index"] == 0) times.push_back(std::llround(std::stod(std::string(p["pts_time"])) * 1e6));
    // Packets are listed in file order, which for streams with reordered frames is not display
    // order. Frames come out in display order, so the times, in microseconds, are sorted before
    // they are compared.
    std::sort(times.begin(), times.end());
    const int stride = hd.d.stride;
    // The bound leaves out the last output, which is the end marker and has no picture.
    for (size_t f = 0; f + 1 < out.size(); f++) {
      const uint8_t *r = ref.data() + f * ref_frame;
      const std::vector<uint8_t> &o = out[f].bytes;
      // For an odd height the slot holds h / 2 chroma rows, rounded down: 24 for 49 rows, where
      // the reference has 25. The last reference row is therefore never compared.
      ASSERT_EQ(o.size(), size_t(stride) * h + size_t(h / 2) * stride);
      EXPECT_EQ(out[f].flags, 0u);
      EXPECT_EQ(out[f].time, times[f]) << "frame " << f;
      int wrong = 0;
      // Only w bytes of each luma row are compared, since the padding byte of an odd width has no
      // counterpart in the reference. The counter adds up differing rows, not bytes.
      for (int y = 0; y < h; y++) wrong += memcmp(o.data() + y * stride, r + y * w, size_t(w)) != 0;
      // Every chroma row the slot holds, the last pair of an odd width included.
      for (int y = 0; y < h / 2; y++)
        wrong += memcmp(o.data() + size_t(stride) * h + y * stride, r + size_t(w) * h + y * cw, size_t(cw)) != 0;
      EXPECT_EQ(wrong, 0) << "rows differ in frame " << f;
    }
  }
}

TEST(MovieDecode, AudioEqualsFfmpegsDecodingIn16Bit) {
  const std::vector<uint8_t> raw = moviet::file_bytes(moviet::path("vp9_vorbis.webm.f32"));
  // The reference is raw 32-bit float samples, four bytes each, with the channels interleaved.
  std::vector<float> ref(raw.size() / 4);
  memcpy(ref.data(), raw.data(), raw.size());
  host_decoder hd;
  const std::vector<output> out = moviet::play_track("vp9_vorbis.webm", 1, hd);
  ASSERT_EQ(hd.d.slot_size, 65536u);
  ASSERT_EQ(hd.d.in_size, 262144u);
  std::vector<uint8_t> got;
  for (const output &o : out) got.insert(got.end(), o.bytes.begin(), o.bytes.end());
  EXPECT_EQ(out.back().flags, MOVIE_FLAG_EOS);
  // n counts samples of both channels together, as ref.size() does.
  const size_t n = got.size() / 2;
  // ffmpeg drops the padding the last packet marks as such; the game's
  // decoder is never told, so it may hand over up to one block more.
  ASSERT_GE(n, ref.size());
  // The tolerance is two channels of 2048 samples each, 4096 values.
  EXPECT_LE(n - ref.size(), 2u * 2048u);
  int wrong = 0;
  // Only the part both sides have is compared, and there each sample must match exactly after the
  // reference goes through the same float conversion.
  for (size_t i = 0; i < ref.size(); i++) wrong += s16_at(got, i) != pcm_float_to_s16(ref[i]);
  EXPECT_EQ(wrong, 0);
}

TEST(MovieDecode, SixVorbisChannelsComeInVorbisOrder) {
  const std::vector<uint8_t> raw = moviet::file_bytes(moviet::path("vorbis51.webm.f32"));
  std::vector<float> ref(raw.size() / 4);
  memcpy(ref.data(), raw.data(), raw.size());
  host_decoder hd;
  const std::vector<output> out = moviet::play_track("vorbis51.webm", 0, hd);
  std::vector<uint8_t> got;
  for (const output &o : out) got.insert(got.end(), o.bytes.begin(), o.bytes.end());
  // ffmpeg writes 5.1 as FL FR FC LFE BL BR; the game expects FL FC FR BL BR LFE.
  AVChannelLayout l51 = AV_CHANNEL_LAYOUT_5POINT1_BACK;
  const AVChannel vorbis_order[6] = {AV_CHAN_FRONT_LEFT, AV_CHAN_FRONT_CENTER, AV_CHAN_FRONT_RIGHT,
                                     AV_CHAN_BACK_LEFT,  AV_CHAN_BACK_RIGHT,   AV_CHAN_LOW_FREQUENCY};
  const size_t frames = ref.size() / 6;
  // One sample frame is 12 bytes: six channels of two bytes.
  ASSERT_GE(got.size() / 12, frames);
  int wrong = 0;
  for (int k = 0; k < 6; k++) {
    // Maps a position in the decoder's output to the position in ffmpeg's. For k = 1, the front
    // centre, src is 2; for k = 5, the low-frequency channel, src is 3.
    const int src = av_channel_layout_index_from_channel(&l51, vorbis_order[k]);
    ASSERT_GE(src, 0);
    for (size_t i = 0; i < frames; i++) wrong += s16_at(got, i * 6 + k) != pcm_float_to_s16(ref[i * 6 + src]);
  }
  EXPECT_EQ(wrong, 0);
}

// ---- geometry ----

TEST(MovieDecode, GeometryAndOutputFormat) {
  struct row {
    int w, h;
    int stride;
    uint32_t slot;
  } rows[] = {{1920, 1080, 1920, 3110400}, {853, 480, 854, 614880}, {85, 49, 86, 6321}};
  // The slot size is stride x height x 3 / 2. The 85 x 49 row checks the rounding: 86 x 49 = 4214
  // bytes of luma, and 4214 x 3 / 2 = 6321.
  for (const row &r : rows) {
    params p(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9, r.w, r.h);
    host_decoder hd;
    ASSERT_EQ(hd.configure(p.p), 0);
    EXPECT_EQ(hd.d.stride, r.stride);
    EXPECT_EQ(hd.d.slot_size, r.slot);
    EXPECT_EQ(hd.d.in_size, 0x400000u);
    md_store *s = md_store_new();
    movie_dec_output_format(&hd.d, s);
    int64_t v = 0;
    const char *mime = nullptr;
    ASSERT_TRUE(md_find_string(s, "mime", &mime));
    EXPECT_STREQ(mime, "video/raw");
    EXPECT_TRUE(md_find_int(s, "nv12-uv-offset", &v));
    // The chroma plane starts right after the padded luma rows, so the offset uses the stride and
    // not the width.
    EXPECT_EQ(v, int64_t(r.stride) * r.h);
    EXPECT_TRUE(md_find_int(s, "nv12-y-stride", &v));
    EXPECT_EQ(v, r.stride);
    EXPECT_TRUE(md_find_int(s, "nv12-y-offset", &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(md_find_int(s, "nv12-colorspace", &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(md_find_int(s, "width", &v));
    // The reported width stays that of the picture, 85 in the last row, while the stride says 86.
    EXPECT_EQ(v, r.w);
    md_store_free(s);
  }
  params audio(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS, 0, 0, 2);
  host_decoder hd;
  ASSERT_EQ(hd.configure(audio.p), 0);
  md_store *s = md_store_new();
  movie_dec_output_format(&hd.d, s);
  int64_t v = 0;
  EXPECT_TRUE(md_find_int(s, "sample-rate", &v));
  EXPECT_EQ(v, 48000);
  EXPECT_TRUE(md_find_int(s, "channel-count", &v));
  EXPECT_EQ(v, 2);
  // Pins the number of entries for audio, so adding a key to the output format fails here.
  EXPECT_EQ(s->count, 3);
  md_store_free(s);
}

TEST(MovieDecode, ConfigureFailsWithoutParametersDecoderOrMemory) {
  host_decoder hd;
  // The capture starts before the first configure, because the log lines are what tells the four
  // refusals apart; each of them returns 1.
  stderr_capture cap;
  EXPECT_EQ(hd.configure(nullptr), 1);
  params none(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_NONE, 64, 64);
  EXPECT_EQ(hd.configure(none.p), 1);
  params huge(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9, 7680, 4320);
  EXPECT_EQ(hd.configure(huge.p), 1);
  params empty(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9, 0, 64);
  EXPECT_EQ(hd.configure(empty.p), 1);
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "[movie] Configure without codec parameters\n"), 1) << log;
  // The newline in the pattern matters: the two size refusals begin with the same words but go on
  // with a colon, so they are not counted here.
  EXPECT_EQ(count_of(log, "[movie] cannot open decoder\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[movie] cannot open decoder: a video of 7680x4320\n"), 1) << log;
  EXPECT_EQ(count_of(log, "[movie] cannot open decoder: a video of 0x64\n"), 1) << log;
  uint32_t i, left;
  EXPECT_EQ(movie_dec_acquire_input(&hd.d, &i, &left), 1) << "no buffers without a configuration";
}

// ---- frames into slots ----

TEST(MovieDecode, AudioSamplesAreClampedScaledAndCut) {
  host_decoder hd;
  configure_from(hd, "vp9_vorbis.webm", 1);
  // More than a slot takes: 65536 bytes hold 16384 stereo sample frames, so the last 3616 must be
  // cut.
  frame f = frame::audio(2, 20000, AV_SAMPLE_FMT_FLTP);
  const float values[] = {1.5f, -1.0f, 0.99999f, -1.5f, NAN, 0.5f, -0.5f, 0.0f};
  // The second channel starts one value further on, so swapped channels would be noticed.
  for (int c = 0; c < 2; c++)
    for (int i = 0; i < 20000; i++) reinterpret_cast<float *>(f.f->extended_data[c])[i] = values[(i + c) % 8];
  ASSERT_EQ(movie_dec_emit_frame(&hd.d, f.f, 7, 0), 1);
  const uint32_t s = hd.d.ready[0].slot;
  EXPECT_EQ(hd.d.slot_len[s], 65536u) << "16,384 sample frames of two channels";
  const std::vector<uint8_t> b(hd.d.slot[s], hd.d.slot[s] + 65536);
  // Values are limited to the range -1 to 1, multiplied by 32767 and truncated: 0.99999 gives
  // 32766, 0.5 gives 16383, and -1.5 gives -32767, not -32768. NaN becomes 0.
  const int16_t want[] = {32767, -32767, 32766, -32767, 0, 16383, -16383, 0};
  for (int i = 0; i < 16384; i++)
    for (int c = 0; c < 2; c++) ASSERT_EQ(s16_at(b, size_t(i) * 2 + c), want[(i + c) % 8]) << i << " " << c;

  // Samples that are not planar float come out as silence.
  frame other = frame::audio(2, 100, AV_SAMPLE_FMT_S16);
  // Interleaved 16-bit audio lies in data[0] alone: 100 frames x 2 channels x 2 bytes. The
  // non-zero fill makes copied samples distinguishable from silence.
  memset(other.f->data[0], 0x55, 400);
  ASSERT_EQ(movie_dec_emit_frame(&hd.d, other.f, 8, 0), 1);
  // The first frame was never acquired, so the second one is behind it in the ready queue.
  const uint32_t s2 = hd.d.ready[1].slot;
  EXPECT_EQ(hd.d.slot_len[s2], 400u);
  for (int i = 0; i < 200; i++) EXPECT_EQ(s16_at(std::vector<uint8_t>(hd.d.slot[s2], hd.d.slot[s2] + 400), i), 0);
}

TEST(MovieDecode, SixChannelsOfAnotherCodecKeepTheirOrder) {
  params p(AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS, 0, 0, 1);
  host_decoder hd;
  ASSERT_EQ(hd.configure(p.p), 0);
  // The decoder was configured for one channel and the frame brings six: the output has to follow
  // the frame's own channel count.
  frame f = frame::audio(6, 4, AV_SAMPLE_FMT_FLTP);
  for (int c = 0; c < 6; c++)
    for (int i = 0; i < 4; i++) reinterpret_cast<float *>(f.f->extended_data[c])[i] = 0.1f * float(c + 1);
  ASSERT_EQ(movie_dec_emit_frame(&hd.d, f.f, 0, 0), 1);
  const uint32_t s = hd.d.ready[0].slot;
  const std::vector<uint8_t> b(hd.d.slot[s], hd.d.slot[s] + hd.d.slot_len[s]);
  // Only the first sample frame is read. Each channel has its own level, 0.1 to 0.6, so any
  // reordering changes a value; 0.1 becomes 3276.
  for (int c = 0; c < 6; c++) EXPECT_EQ(s16_at(b, size_t(c)), int16_t(0.1f * float(c + 1) * 32767.0f));
}

// The drops are logged ten times in a process: the case runs in a process
// of its own.
TEST(MovieDecode, FramesOfAnotherFormOrSizeAreConvertedOrDropped) {
  testsupport::in_own_process([] {
    host_decoder hd;
    configure_from(hd, "yuv444.webm", 0);  // 64 x 48
    // Twice the size, planar 4:2:0: scaled to the configured size.
    frame big = frame::video(128, 96, AV_PIX_FMT_YUV420P, 200, 90, 160);
    ASSERT_EQ(movie_dec_emit_frame(&hd.d, big.f, 1, 0), 1);
    const uint32_t s = hd.d.ready[0].slot;
    ASSERT_EQ(hd.d.slot_len[s], 64u * 48 + 24 * 64);
    const uint8_t *o = hd.d.slot[s];
    int wrong = 0;
    for (int i = 0; i < 64 * 48; i++) wrong += o[i] != 200;
    // The chroma plane is 24 rows of 32 pairs, U before V. Flat planes keep their values through
    // scaling, so the comparison can be exact.
    for (int i = 0; i < 24 * 32; i++) wrong += o[64 * 48 + 2 * i] != 90 || o[64 * 48 + 2 * i + 1] != 160;
    EXPECT_EQ(wrong, 0);
    // No conversion exists: dropped, logged at most 10 times, the slot stays free.
    frame bad = frame::video(64, 48, AV_PIX_FMT_YUV420P, 0, 0, 0);
    // The format is spoiled only after the buffers exist, as av_frame_get_buffer needs a valid
    // one.
    bad.f->format = AV_PIX_FMT_NONE;
    stderr_capture cap;
    for (int i = 0; i < 12; i++) EXPECT_EQ(movie_dec_emit_frame(&hd.d, bad.f, 2, 0), -1);
    EXPECT_EQ(count_of(cap.stop(), "[movie] dropping a video frame of unknown format 64x48"), 10);
    // The one ready entry is the scaled frame from above; none of the twelve refused frames was
    // queued.
    EXPECT_EQ(hd.d.nready, 1);
  });
}

TEST(MovieDecode, TheProcessorConversionReadsOnlyTheSlot) {
  // An odd height: the slot holds one chroma row less than the scaler reads.
  params p(AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP9, 64, 49);
  host_decoder hd;
  ASSERT_EQ(hd.configure(p.p), 0);
  // The slot is 4704 bytes, 3136 of them luma. A 25th chroma row would end at 3136 + 25 x 64 =
  // 4736, 32 bytes past the slot.
  ASSERT_EQ(hd.d.slot_size, 64u * 49 + 64 * 49 / 2);  // the test's slots are exactly this long
  // Luma 126 with neutral chroma 128 is a mid grey: (126 - 16) x 255 / 219 is about 128, the value
  // expected below within 2.
  memset(hd.d.slot[2], 126, 64 * 49);
  memset(hd.d.slot[2] + 64 * 49, 128, 24 * 64);
  const uint8_t *rgba = movie_dec_rgba(&hd.d, 2);
  ASSERT_NE(rgba, nullptr);
  int wrong = 0;
  for (int i = 0; i < 64 * 49; i++)
    for (int c = 0; c < 3; c++) wrong += std::abs(int(rgba[i * 4 + c]) - 128) > 2;
  EXPECT_EQ(wrong, 0);
  // The six slots are numbered 0 to 5, so 6 is the first index out of range.
  EXPECT_EQ(movie_dec_rgba(&hd.d, 6), nullptr);
}

// ---- slots, queue and inputs ----

// Fills `n` slots with frames nobody releases yet.
void occupy(host_decoder &hd, int n) {
  // The frame has the configured size and takes the plain path into a slot. The times count down
  // from -1, which keeps these frames apart from the decoded ones. At least n slots must be free.
  frame f = frame::video(hd.d.width, hd.d.height, AV_PIX_FMT_YUV420P, 1, 2, 3);
  for (int i = 0; i < n; i++) ASSERT_EQ(movie_dec_emit_frame(&hd.d, f.f, -1 - i, 0), 1);
}

TEST(MovieDecode, InputsWaitForTwoFreeSlotsAndNoPendingFrame) {
  host_decoder hd;
  configure_from(hd, "vp9_vorbis.webm", 0);
  uint32_t index = 9, left = 9;
  ASSERT_EQ(movie_dec_acquire_input(&hd.d, &index, &left), 0);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(left, 3u);
  occupy(hd, 5);
  EXPECT_EQ(movie_dec_acquire_input(&hd.d, &index, &left), 1) << "5 of 6 slots busy";
  movie_ready r;
  ASSERT_EQ(movie_dec_acquire_output(&hd.d, &r, &left), 0);
  EXPECT_EQ(r.time, -1);
  EXPECT_EQ(left, 4u);
  // The release leaves two slots free, the least at which inputs are handed out again.
  movie_dec_release_output(&hd.d, r.slot);
  ASSERT_EQ(movie_dec_acquire_input(&hd.d, &index, &left), 0);
  // Input 0 is still held from the first call, so the next one is 1.
  EXPECT_EQ(index, 1u);
  ASSERT_EQ(movie_dec_acquire_input(&hd.d, &index, &left), 0);
  ASSERT_EQ(movie_dec_acquire_input(&hd.d, &index, &left), 0);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(movie_dec_acquire_input(&hd.d, &index, &left), 1) << "all four inputs busy";
  // Sending gives the input back.
  EXPECT_EQ(movie_dec_send_input(&hd.d, 2, 0, 0, 0, 0) & MOVIE_SIGNAL_INPUT, MOVIE_SIGNAL_INPUT);
  ASSERT_EQ(movie_dec_acquire_input(&hd.d, &index, &left), 0);
  EXPECT_EQ(index, 2u);
}

TEST(MovieDecode, TheEndMarkerComesLastOnceEveryPendingFrameHasASlot) {
  host_decoder hd;
  configure_from(hd, "vp9_vorbis.webm", 0);
  // One slot free: the drained frames outnumber it, so some wait.
  occupy(hd, 5);
  const auto pk = packets_of("vp9_vorbis.webm", 0, 3);
  for (size_t i = 0; i < pk.size(); i++) {
    // The packet goes straight into input 0 without acquiring it, since acquiring is refused while
    // five slots are busy.
    memcpy(hd.d.in[0], pk[i].data(), pk[i].size());
    const uint32_t bits = movie_dec_send_input(&hd.d, 0, 0, int32_t(pk[i].size()), int64_t(1000 * (i + 1)), 0);
    EXPECT_TRUE(bits & MOVIE_SIGNAL_INPUT);
  }
  // An empty input with the end flag makes the decoder give up the frames it still holds; its
  // time, 99999, is the one the marker carries.
  movie_dec_send_input(&hd.d, 0, 0, 0, 99999, MOVIE_FLAG_EOS);
  ASSERT_GE(hd.d.npending, 1) << "frames wait for a slot";
  uint32_t index, left;
  EXPECT_EQ(movie_dec_acquire_input(&hd.d, &index, &left), 1);
  std::vector<movie_ready> seen;
  movie_ready r;
  // Each release frees the slot that the next waiting frame or the marker moves into. The bound of
  // 12 ends the loop if the marker were repeated without end.
  for (int i = 0; i < 12 && movie_dec_acquire_output(&hd.d, &r, &left) == 0; i++) {
    seen.push_back(r);
    movie_dec_release_output(&hd.d, r.slot);
  }
  ASSERT_EQ(seen.size(), 9u) << "five frames of the test, three decoded, the marker";
  for (int i = 0; i < 5; i++) EXPECT_EQ(seen[size_t(i)].time, -1 - i);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen[size_t(5 + i)].time, 1000 * (i + 1));
    EXPECT_EQ(seen[size_t(5 + i)].flags, 0u);
  }
  EXPECT_EQ(seen[8].flags, MOVIE_FLAG_EOS);
  EXPECT_EQ(seen[8].time, 99999);
  // The marker takes a slot of its own, with no bytes in it.
  EXPECT_EQ(hd.d.slot_len[seen[8].slot], 0u);
}

TEST(MovieDecode, BeyondSixteenWaitingFramesFramesAreDropped) {
  host_decoder hd;
  configure_from(hd, "vp9_vorbis.webm", 0);
  occupy(hd, 6);
  const auto pk = packets_of("vp9_vorbis.webm", 0, 20);
  // The count of drops below depends on exactly 20 packets.
  ASSERT_EQ(pk.size(), 20u);
  stderr_capture cap;
  for (const auto &p : pk) {
    memcpy(hd.d.in[1], p.data(), p.size());
    movie_dec_send_input(&hd.d, 1, 0, int32_t(p.size()), 0, 0);
  }
  movie_dec_send_input(&hd.d, 1, 0, 0, 0, MOVIE_FLAG_EOS);
  // With all six slots taken, 16 of the 20 frames wait and 4 are dropped. The end flag sent before
  // this brings out frames the decoder was holding back, so that all 20 are counted.
  EXPECT_EQ(hd.d.npending, 16);
  EXPECT_EQ(count_of(cap.stop(), "[movie] output queue full, dropping frame\n"), 4);
}

TEST(MovieDecode, AnInputOutsideItsBufferIsNotDecoded) {
  host_decoder hd;
  configure_from(hd, "vp9_vorbis.webm", 0);
  const auto pk = packets_of("vp9_vorbis.webm", 0, 1);
  // A valid packet is placed at offset 16 now and sent at the end of the test, after the refused
  // inputs.
  memcpy(hd.d.in[0] + 16, pk[0].data(), pk[0].size());
  // The rows cover a negative offset, a start at the end, a size too long by one, and an end one
  // byte past the buffer. For the pair of 0x7FFFFFFF a 32-bit sum would wrap to -2 and look small.
  const int32_t big = int32_t(hd.d.in_size);
  struct row {
    int32_t offset, size;
  } bad[] = {{-1, 10}, {big, 1}, {1, big}, {0x7FFFFFFF, 0x7FFFFFFF}, {big - 4, 5}};
  stderr_capture cap;
  // The result is the input signal alone: the buffer comes back to the caller although nothing was
  // decoded.
  for (const row &r : bad) EXPECT_EQ(movie_dec_send_input(&hd.d, 0, r.offset, r.size, 0, 0), MOVIE_SIGNAL_INPUT);
  const std::string log = cap.stop();
  EXPECT_EQ(count_of(log, "lie outside its 4194304-byte buffer: not decoded\n"), 5) << log;
  // An index past the inputs sends nothing but still ends the stream.
  EXPECT_EQ(movie_dec_send_input(&hd.d, 4, 0, 100, 5, MOVIE_FLAG_EOS), MOVIE_SIGNAL_INPUT | MOVIE_SIGNAL_OUTPUT);
  movie_ready r;
  uint32_t left;
  ASSERT_EQ(movie_dec_acquire_output(&hd.d, &r, &left), 0);
  EXPECT_EQ(r.flags, MOVIE_FLAG_EOS);
  EXPECT_EQ(r.time, 5);
  // The drained decoder takes the stream again from its start.
  movie_dec_release_output(&hd.d, r.slot);
  // Data and the end flag travel in one call here, with the packet read from offset 16.
  EXPECT_EQ(movie_dec_send_input(&hd.d, 0, 16, int32_t(pk[0].size()), 7, MOVIE_FLAG_EOS),
            MOVIE_SIGNAL_INPUT | MOVIE_SIGNAL_OUTPUT);
  ASSERT_EQ(movie_dec_acquire_output(&hd.d, &r, &left), 0);
  // The frame comes before the marker, so it carries its own time and no end flag.
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.time, 7);
}

}  // namespace
