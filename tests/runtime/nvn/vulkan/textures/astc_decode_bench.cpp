// Decode throughput of a 2048 x 2048 texture, one thread, side by side with
// libastcenc's decompression of the same blocks. Counter "MTexel/s".
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "astc_ref.h"
#include "nvn/vulkan/textures/astc_decode.h"
#include "support/bench_ratio.h"

namespace {

// Divides evenly by 4 and 8 but not by 6: at 6 x 6 a row takes 342 blocks, and the last one covers
// only 2 texels of the image, so that footprint also times clipped edge blocks.
constexpr uint32_t k_size = 2048;

// One picture per footprint, compressed once with every core.
const std::vector<uint8_t> &texture(uint32_t bw, uint32_t bh) {
  // Shared by all the benchmarks here. Inserting into a std::map leaves its other elements in
  // place, so references returned earlier stay valid when another footprint is added.
  static std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> cache;
  auto &v = cache[{bw, bh}];
  if (v.empty()) {
    // hardware_concurrency() may return 0 when the count is unknown; 4 threads are used then.
    const unsigned threads = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 4;
    const auto src = astc_synth_image(k_size, k_size, 1);
    astc_ref enc(bw, bh, false, threads, ASTCENC_PRE_FAST);
    v = enc.compress(src.data(), k_size, k_size, threads);
  }
  return v;
}

// Call after the timing loop, when iterations() is final. kIsRate divides the counter by the
// elapsed time: one iteration is 2048 x 2048 / 1e6 = 4.19 MTexel, so 10 iterations in one second
// show about 41.9.
void rate(benchmark::State &state) {
  state.counters["MTexel/s"] = benchmark::Counter(double(k_size) * k_size * double(state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

void BM_ours(benchmark::State &state) {
  const uint32_t bw = uint32_t(state.range(0)), bh = uint32_t(state.range(1));
  // Fetched before the loop, so that the compression on first use is not timed.
  const auto &blocks = texture(bw, bh);
  std::vector<uint8_t> out(size_t(k_size) * k_size * 4);
  for (auto _ : state) {
    astc_decode_ldr(blocks.data(), blocks.size(), k_size, k_size, bw, bh, false, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  rate(state);
}

void BM_astcenc(benchmark::State &state) {
  const uint32_t bw = uint32_t(state.range(0)), bh = uint32_t(state.range(1));
  const auto &blocks = texture(bw, bh);
  // Built once outside the loop, so its setup stays out of the measured time.
  astc_ref ref(bw, bh, false);
  std::vector<uint8_t> out(size_t(k_size) * k_size * 4);
  for (auto _ : state) {
    ref.decode(blocks.data(), k_size, k_size, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  rate(state);
}

// Both decoders in turn on the same blocks, so that a loaded machine slows
// both alike; "ratio" is this decoder's throughput over astcenc's.
void BM_side_by_side(benchmark::State &state) {
  const uint32_t bw = uint32_t(state.range(0)), bh = uint32_t(state.range(1));
  const auto &blocks = texture(bw, bh);
  astc_ref ref(bw, bh, false);
  std::vector<uint8_t> out(size_t(k_size) * k_size * 4);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    astc_decode_ldr(blocks.data(), blocks.size(), k_size, k_size, bw, bh, false, out.data());
    benchmark::DoNotOptimize(out.data());
    // Ends the first span and starts the second, so no time falls between the two.
    const auto t1 = std::chrono::steady_clock::now();
    ref.decode(blocks.data(), k_size, k_size, out.data());
    benchmark::DoNotOptimize(out.data());
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  const double mtex = double(k_size) * k_size * double(state.iterations()) / 1e6;
  state.counters["ours_MTexel/s"] = mtex / ours;
  state.counters["astcenc_MTexel/s"] = mtex / theirs;
  // Both rates share the same texel count, which cancels out: 2 s for ours and 3 s for astcenc
  // give 1.5, and above 1 this decoder is faster.
  state.counters["ratio"] = theirs / ours;
}

}  // namespace

BENCHMARK(BM_side_by_side)->Args({4, 4})->Args({6, 6})->Args({8, 8})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ours)->Args({4, 4})->Args({6, 6})->Args({8, 8})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_astcenc)->Args({4, 4})->Args({6, 6})->Args({8, 8})->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // These suffixes must match the Args registered above, since the library names a run like
  // "BM_ours/4/4".
  for (const char *footprint : {"/4/4", "/6/6", "/8/8"})
    pairs.push_back({std::string("BM_astcenc") + footprint, std::string("BM_ours") + footprint});
  bench_ratio_main(argc, argv, pairs);
  return 0;
}
