// Decode throughput per kind for a 2048 x 2048 texture, one thread, and
// libsquish's decompression of the same BC1 to BC5 blocks (unsigned BC4 and
// BC5: libsquish has no signed form) as the reference, with the ratio per
// kind. BC6H and BC7 have no CPU reference decoder here.
// libsquish parallelises DecompressImage with OpenMP, whose runtime reads
// OMP_NUM_THREADS when it is loaded: the program restarts itself with one
// OpenMP thread so that both sides are measured on one thread.
// The blocks are the test fixtures (encoder output, random blocks of every
// mode, edge blocks) repeated over the texture.
#include <benchmark/benchmark.h>
#include <squish.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bc_fixtures.h"
#include "nvn/vulkan/textures/bc_decode.h"
#include "support/bench_ratio.h"

namespace {

constexpr uint32_t kSize = 2048;

std::vector<uint8_t> texture_blocks(int kind) {
  const std::vector<uint8_t> tile = bc_fixture_blocks(kind, 1);
  const size_t bytes = size_t(kSize / 4) * (kSize / 4) * bc_block_bytes(kind);
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; i++) out[i] = tile[i % tile.size()];
  return out;
}

void report(benchmark::State &state) {
  const double texels = double(kSize) * kSize * double(state.iterations());
  state.SetItemsProcessed(int64_t(texels));
  state.counters["Mtexel/s"] = benchmark::Counter(texels / 1e6, benchmark::Counter::kIsRate);
}

void BM_bc_decode(benchmark::State &state) {
  const int kind = int(state.range(0));
  const std::vector<uint8_t> blocks = texture_blocks(kind);
  std::vector<uint8_t> out(size_t(kSize) * kSize * bc_texel_bytes(kind));
  for (auto _ : state) {
    bc_decode(kind, blocks.data(), blocks.size(), kSize, kSize, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}
BENCHMARK(BM_bc_decode)->DenseRange(BC_KIND_BC1, BC_KIND_BC7)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_squish_decompress(benchmark::State &state) {
  const int kind = int(state.range(0));
  const int flags = kind == BC_KIND_BC2         ? squish::kDxt3
                    : kind == BC_KIND_BC3       ? squish::kDxt5
                    : kind == BC_KIND_BC4_UNORM ? squish::kBc4
                    : kind == BC_KIND_BC5_UNORM ? squish::kBc5
                                                : squish::kDxt1;
  const std::vector<uint8_t> blocks = texture_blocks(kind);
  std::vector<uint8_t> out(size_t(kSize) * kSize * 4);
  for (auto _ : state) {
    squish::DecompressImage(out.data(), kSize, kSize, blocks.data(), flags);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}
constexpr int k_squish_kinds[] = {BC_KIND_BC1, BC_KIND_BC1_ALPHA, BC_KIND_BC2,
                                  BC_KIND_BC3, BC_KIND_BC4_UNORM, BC_KIND_BC5_UNORM};
void squish_kinds(benchmark::internal::Benchmark *b) {
  for (int kind : k_squish_kinds) b->Arg(kind);
}
BENCHMARK(BM_squish_decompress)->Apply(squish_kinds)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  const char *omp = getenv("OMP_NUM_THREADS");
  if (!omp || std::strcmp(omp, "1") != 0) {
    setenv("OMP_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    return 1;  // exec failed
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int kind : k_squish_kinds) {
    const std::string args = "/" + std::to_string(kind) + "/real_time";
    pairs.push_back({"BM_squish_decompress" + args, "BM_bc_decode" + args});
  }
  bench_ratio_main(argc, argv, pairs);
  return 0;
}
