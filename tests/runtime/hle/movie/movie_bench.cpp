// The processor's share of a movie frame: a decoded 1920 x 1080 planar
// 4:2:0 frame brought into its NV12 slot, against libswscale converting the
// same frame to NV12 (its unscaled planar-to-NV12 path); and a frame of a
// form that needs converting (4:4:4) against libswscale's own conversion
// into a plain buffer. And the whole of playing a movie's video track
// (reading its samples, decoding them into the NV12 slots the game takes)
// against the ffmpeg program decoding the same file to nothing. Both sides
// run as whole processes (this program started again to play the movie), so
// each pays its own start-up, library loading and exit, and neither is
// charged for something the other is not. Both decoders use four threads.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hle/movie/movie_decode.h"
#include "hle/movie/movie_extract.h"
#include "hle/movie/movie_store.h"
#include "support/bench_ratio.h"

namespace {

constexpr int W = 1920, H = 1080;

AVFrame *frame_of(AVPixelFormat fmt) {
  AVFrame *f = av_frame_alloc();
  f->format = fmt;
  f->width = W;
  f->height = H;
  av_frame_get_buffer(f, 0);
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
    for (uint8_t *&b : d.slot) b = mem.emplace_back(d.slot_size).data();
  }
  ~decoder() { movie_dec_destroy(&d); }
  void emit(const AVFrame *f) {
    movie_dec_emit_frame(&d, f, 0, 0);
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
// ---- decoding a whole movie ----

std::string g_movie;  // made by main with ffmpeg, in a folder under TMPDIR

extern "C" char **environ;
int run(const std::vector<std::string> &argv) {
  std::vector<char *> a;
  for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

constexpr int kMovieFrames = 300;

// Plays the video track as the game's player does: a free input buffer,
// the next sample into it, decode, hand every ready frame back. The number
// of frames taken.
int play_video() {
  movie_extractor ex{};
  if (movie_ex_open_file(&ex, g_movie.c_str(), "movie/bench.webm", false)) return -1;
  md_store *fmt = md_store_new();
  movie_decoder d;
  movie_dec_init(&d);
  std::vector<std::vector<uint8_t>> mem;
  int frames = 0;
  if (movie_ex_track_format(&ex, 0, fmt) == 0 && movie_dec_configure(&d, fmt->par) == 0) {
    for (uint8_t *&b : d.in) b = mem.emplace_back(d.in_size).data();
    for (uint8_t *&b : d.slot) b = mem.emplace_back(d.slot_size).data();
    movie_ex_select(&ex, 0);
    auto drain = [&] {
      movie_ready r;
      uint32_t left;
      while (movie_dec_acquire_output(&d, &r, &left) == 0) {
        frames += r.flags & MOVIE_FLAG_EOS ? 0 : 1;
        movie_dec_release_output(&d, r.slot);
      }
    };
    for (;;) {
      uint32_t index, left;
      if (movie_dec_acquire_input(&d, &index, &left)) {
        drain();
        continue;
      }
      movie_ex_fill(&ex, nullptr);
      uint32_t n = 0;
      int64_t t = 0;
      const bool last = movie_ex_read(&ex, d.in[index], d.in_size, &n) != 0;
      if (!last) movie_ex_sample_time(&ex, &t);
      movie_ex_advance(&ex);
      movie_dec_send_input(&d, index, 0, int32_t(n), t, last ? MOVIE_FLAG_EOS : 0);
      if (last) break;
    }
    drain();
  }
  movie_dec_destroy(&d);
  md_store_free(fmt);
  movie_ex_release(&ex);
  return frames;
}

// This program as a child that plays the movie and exits; its exit code
// says whether every frame came out.
void BM_DecodeMovieOurs(benchmark::State &state) {
  for (auto _ : state)
    if (run({"/proc/self/exe", "--play", g_movie}) != 0) state.SkipWithError("not every frame was decoded");
}

void BM_DecodeMovieFfmpegNull(benchmark::State &state) {
  for (auto _ : state)
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-threads", "4", "-i", g_movie, "-map", "0:v:0", "-f", "null",
             "-"}) != 0)
      state.SkipWithError("ffmpeg failed");
}
BENCHMARK(BM_DecodeMovieOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeMovieFfmpegNull)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_Nv12FromPlanarOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12FromPlanarSwscale)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12From444Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nv12From444Swscale)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--play") == 0) {
    g_movie = argv[2];
    return play_video() == kMovieFrames ? 0 : 1;
  }
  // Ten seconds of 1280 x 720 VP9 at 30 frames a second.
  const char *tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/movie_bench.XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  g_movie = dir + "/bench.webm";
  if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=10",
           "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "30", "-pix_fmt", "yuv420p",
           g_movie}) != 0) {
    fprintf(stderr, "movie_bench: ffmpeg could not make the test movie\n");
    return 1;
  }
  bench_ratio_main(argc, argv,
                   {{"BM_Nv12FromPlanarSwscale", "BM_Nv12FromPlanarOurs"},
                    {"BM_Nv12From444Swscale", "BM_Nv12From444Ours"},
                    {"BM_DecodeMovieFfmpegNull", "BM_DecodeMovieOurs"}});
  std::filesystem::remove_all(dir);
  return 0;
}
