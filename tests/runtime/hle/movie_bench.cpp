// The processor's share of a movie frame: a decoded 1920 x 1080 planar
// 4:2:0 frame brought into its NV12 slot, against libswscale converting the
// same frame to NV12 (its unscaled planar-to-NV12 path); and a frame of a
// form that needs converting (4:4:4) against libswscale's own conversion
// into a plain buffer.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "hle/movie_decode.h"
#include "support/bench_ratio.h"

namespace {

// Times two routes from the same source frame to NV12, the movie decoder's emit step and a plain
// sws_scale call, for 4:2:0 and for 4:4:4 input. Frames, decoders and scaling contexts are set up
// before the timed loops, so only the conversion is measured. main then pairs the results by
// benchmark name.
constexpr int W = 1920, H = 1080;

AVFrame *frame_of(AVPixelFormat fmt) {
  AVFrame *f = av_frame_alloc();
  f->format = fmt;
  f->width = W;
  f->height = H;
  av_frame_get_buffer(f, 0);
  // The fixed seed gives both sides of a pair identical pixels. Chroma planes have 540 rows in
  // 4:2:0 and 1080 in 4:4:4, and each row is filled including its padding.
  std::mt19937 rng(1);
  for (int p = 0; p < 3; p++)
    for (int i = 0; i < f->linesize[p] * (p && fmt == AV_PIX_FMT_YUV420P ? H / 2 : H); i++)
      f->data[p][i] = uint8_t(rng());
  return f;
}

struct decoder {
  movie_decoder d;
  std::vector<std::vector<uint8_t>> mem;
  decoder() {
    movie_dec_init(&d);
    AVCodecParameters *par = avcodec_parameters_alloc();
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_VP9;
    par->width = W;
    par->height = H;
    movie_dec_configure(&d, par);
    avcodec_parameters_free(&par);
    // Runs after configuring, as it needs slot_size. Growing mem moves the inner vectors but not
    // their heap blocks, so pointers already stored in the slots stay valid.
    for (uint8_t *&b : d.slot) b = mem.emplace_back(d.slot_size).data();
  }
  ~decoder() { movie_dec_destroy(&d); }
  void emit(const AVFrame *f) {
    movie_dec_emit_frame(&d, f, 0, 0);
    // Hands the slot back and empties the ready list, as a consumer would; otherwise frames would
    // pile up from one iteration to the next.
    d.slot_busy[d.ready[0].slot] = 0;
    d.nready = 0;
  }
};

void run_ours(benchmark::State &state, AVPixelFormat fmt) {
  decoder dec;
  AVFrame *f = frame_of(fmt);
  for (auto _ : state) {
    dec.emit(f);
    benchmark::DoNotOptimize(dec.d.slot[0][0]);
  }
  av_frame_free(&f);
}

void run_swscale(benchmark::State &state, AVPixelFormat fmt, int flags) {
  AVFrame *f = frame_of(fmt);
  std::vector<uint8_t> out(size_t(W) * H * 3 / 2);
  SwsContext *sws = sws_getContext(W, H, fmt, W, H, AV_PIX_FMT_NV12, flags, nullptr, nullptr, nullptr);
  // NV12 is a full luma plane followed by interleaved chroma at half height: 2073600 + 1036800
  // bytes. A chroma row holds 960 two-byte pairs, so both strides are W.
  uint8_t *dst[4] = {out.data(), out.data() + size_t(W) * H, nullptr, nullptr};
  const int stride[4] = {W, W, 0, 0};
  for (auto _ : state) {
    sws_scale(sws, f->data, f->linesize, 0, H, dst, stride);
    benchmark::DoNotOptimize(out[0]);
  }
  sws_freeContext(sws);
  av_frame_free(&f);
}

void BM_Nv12FromPlanarOurs(benchmark::State &s) { run_ours(s, AV_PIX_FMT_YUV420P); }
void BM_Nv12FromPlanarSwscale(benchmark::State &s) { run_swscale(s, AV_PIX_FMT_YUV420P, SWS_POINT); }
void BM_Nv12From444Ours(benchmark::State &s) { run_ours(s, AV_PIX_FMT_YUV444P); }
void BM_Nv12From444Swscale(benchmark::State &s) { run_swscale(s, AV_PIX_FMT_YUV444P, SWS_BILINEAR); }
BENCHMARK(BM_Nv12FromPlanarOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12FromPlanarSwscale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12From444Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12From444Swscale)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  // These strings must match the registered function names, so renaming a benchmark means changing
  // them too.
  bench_ratio_main(argc, argv,
                   {{"BM_Nv12FromPlanarSwscale", "BM_Nv12FromPlanarOurs"}, {"BM_Nv12From444Swscale", "BM_Nv12From444Ours"}});
  return 0;
}
