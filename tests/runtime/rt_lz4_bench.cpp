// LZ4 block decoding: our decoder against liblz4's LZ4_decompress_safe on the
// same blocks, in bytes of decoded output per second.
#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rt_lz4.h"

namespace {

// raw is the plain data, whose size both decoders need as output room; block is the same data
// compressed by liblz4.
struct corpus {
  std::vector<uint8_t> raw, block;
};

// Module-like data: code-like words with repeats, zero runs and some noise.
const corpus &data(int kind) {
  // Each kind is built once and kept, so both benchmarks decode the same block. kind indexes this
  // array and must be 0 or 1.
  static corpus c[2];
  corpus &k = c[kind];
  if (k.raw.empty()) {
    // A fixed seed per kind repeats the same data in every run.
    std::mt19937 rng(kind + 1);
    while (k.raw.size() < (8u << 20)) {
      if (kind == 0) {
        uint32_t w = 0x91000000u | (rng() % 64);  // instruction-like words
        for (int i = 0; i < 4; i++) k.raw.push_back(static_cast<uint8_t>(w >> (8 * i)));
        if (rng() % 16 == 0) k.raw.insert(k.raw.end(), rng() % 256, 0);
        if (rng() % 8 == 0 && k.raw.size() > 4096) {
          // The source starts at most 4000 bytes back and is copied byte by byte. When len exceeds
          // that distance, the copy reads bytes it has just appended, which makes a repeating run.
          size_t from = k.raw.size() - 1 - rng() % 4000, len = 8 + rng() % 120;
          for (size_t i = 0; i < len; i++) k.raw.push_back(k.raw[from + i]);
        }
      } else {
        size_t period = 1 + rng() % 12, len = 16 + rng() % 200;
        for (size_t i = 0; i < len; i++) k.raw.push_back(static_cast<uint8_t>('a' + i % period));
      }
    }
    // The bound leaves room for incompressible input; afterwards the block is trimmed to the n
    // bytes really written, because the decoders are given its exact size.
    k.block.resize(LZ4_compressBound(static_cast<int>(k.raw.size())));
    int n = LZ4_compress_default(reinterpret_cast<const char *>(k.raw.data()), reinterpret_cast<char *>(k.block.data()),
                                 static_cast<int>(k.raw.size()), static_cast<int>(k.block.size()));
    k.block.resize(static_cast<size_t>(n));
  }
  return k;
}

void BM_rt_lz4(benchmark::State &st) {
  const corpus &c = data(static_cast<int>(st.range(0)));
  // Allocated outside the timed loop, so the figure covers decoding alone.
  std::vector<uint8_t> out(c.raw.size());
  for (auto _ : st) {
    size_t n = rt_lz4_decompress(c.block.data(), c.block.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  // Counts decoded bytes, not block bytes, so the two decoders compare directly.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.raw.size()));
}

void BM_liblz4(benchmark::State &st) {
  const corpus &c = data(static_cast<int>(st.range(0)));
  std::vector<uint8_t> out(c.raw.size());
  for (auto _ : st) {
    int n = LZ4_decompress_safe(reinterpret_cast<const char *>(c.block.data()), reinterpret_cast<char *>(out.data()),
                                static_cast<int>(c.block.size()), static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * c.raw.size()));
}

}  // namespace

// Arg 0: module-like data (long offsets); 1: short-period runs (overlapping matches).
BENCHMARK(BM_rt_lz4)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_liblz4)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
