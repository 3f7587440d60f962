// LZ4 block decoding: our decoder against liblz4's LZ4_decompress_safe on the
// same blocks, as time per decoded corpus.
//   - real machine code: system libraries (AArch64 ones, as the game's
//     modules are, and x86-64 ones) compressed by the `lz4` tool at its fast
//     level (-1) and its high level (-9), 4 MiB blocks, read out of the frames;
//   - synthetic module-like data (long offsets) and short-period runs.
// The closing lines give liblz4's time divided by ours (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/loader/rt_lz4.h"
#include "support/bench_ratio.h"
#include "support/test_tmp.h"

extern char **environ;

namespace {

struct block {
  size_t at, size;  // in the corpus' compressed bytes
};
struct corpus {
  std::vector<uint8_t> raw, packed;
  std::vector<block> blocks;
  size_t block_max = 0;
};

std::vector<uint8_t> slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The compressed blocks of an LZ4 frame (stored blocks are left out).
bool frame_blocks(corpus &c) {
  const std::vector<uint8_t> &f = c.packed;
  if (f.size() < 7 || le32(f.data()) != 0x184D2204u) return false;
  const uint8_t flg = f[4];
  size_t at = 6 + ((flg & 8) ? 8 : 0) + ((flg & 1) ? 4 : 0) + 1;
  const size_t sizes[] = {0, 0, 0, 0, 64 << 10, 256 << 10, 1 << 20, 4 << 20};
  c.block_max = sizes[(f[5] >> 4) & 7];
  for (;;) {
    if (at + 4 > f.size()) return false;
    const uint32_t n = le32(f.data() + at);
    at += 4;
    if (n == 0) return true;
    const size_t len = n & 0x7FFFFFFFu;
    if (at + len > f.size()) return false;
    if (!(n & 0x80000000u)) c.blocks.push_back({at, len});
    at += len + ((flg & 0x10) ? 4 : 0);
  }
}

bool lz4_tool(const std::string &in, const std::string &out, const char *level) {
  const char *argv[] = {"lz4", "-q", "-f", level, "-B7", in.c_str(), out.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "lz4", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

test_tmp_dir *g_tmp;

corpus real_corpus(const std::string &path, const char *level) {
  corpus c;
  c.raw = slurp(path);
  const std::string out = g_tmp->path + "/packed.lz4";
  if (c.raw.empty() || !lz4_tool(path, out, level)) return {};
  c.packed = slurp(out);
  if (!frame_blocks(c)) return {};
  return c;
}

// Synthetic data as one block. Kind 0: module-like (code-like words with
// repeats, zero runs and some noise); 1: short-period runs.
corpus synthetic(int kind) {
  corpus k;
  std::mt19937 rng(kind + 1);
  while (k.raw.size() < (8u << 20)) {
    if (kind == 0) {
      uint32_t w = 0x91000000u | (rng() % 64);
      for (int i = 0; i < 4; i++) k.raw.push_back(static_cast<uint8_t>(w >> (8 * i)));
      if (rng() % 16 == 0) k.raw.insert(k.raw.end(), rng() % 256, 0);
      if (rng() % 8 == 0 && k.raw.size() > 4096) {
        size_t from = k.raw.size() - 1 - rng() % 4000, len = 8 + rng() % 120;
        for (size_t i = 0; i < len; i++) k.raw.push_back(k.raw[from + i]);
      }
    } else {
      size_t period = 1 + rng() % 12, len = 16 + rng() % 200;
      for (size_t i = 0; i < len; i++) k.raw.push_back(static_cast<uint8_t>('a' + i % period));
    }
  }
  k.packed.resize(LZ4_compressBound(static_cast<int>(k.raw.size())));
  int n = LZ4_compress_default(reinterpret_cast<const char *>(k.raw.data()), reinterpret_cast<char *>(k.packed.data()),
                               static_cast<int>(k.raw.size()), static_cast<int>(k.packed.size()));
  k.packed.resize(static_cast<size_t>(n));
  k.blocks.push_back({0, k.packed.size()});
  k.block_max = k.raw.size();
  return k;
}

std::vector<corpus> g_corpora;

void BM_decode(benchmark::State &st, size_t which, bool ours) {
  const corpus &c = g_corpora[which];
  std::vector<uint8_t> out(c.block_max);
  size_t bytes = 0;
  for (auto _ : st) {
    for (const block &b : c.blocks) {
      const uint8_t *in = c.packed.data() + b.at;
      size_t n = ours ? rt_lz4_decompress(in, b.size, out.data(), out.size())
                      : size_t(LZ4_decompress_safe(reinterpret_cast<const char *>(in), reinterpret_cast<char *>(out.data()),
                                                   int(b.size), int(out.size())));
      bytes += n;
      benchmark::DoNotOptimize(n);
    }
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(bytes));
}

// Both decoders must give the corpus back, or the figures mean nothing.
bool same_output(const corpus &c) {
  std::vector<uint8_t> a(c.block_max), b(c.block_max);
  for (const block &k : c.blocks) {
    size_t n = rt_lz4_decompress(c.packed.data() + k.at, k.size, a.data(), a.size());
    int m = LZ4_decompress_safe(reinterpret_cast<const char *>(c.packed.data() + k.at),
                                reinterpret_cast<char *>(b.data()), int(k.size), int(b.size()));
    if (m < 0 || n != size_t(m) || memcmp(a.data(), b.data(), n) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  test_tmp_dir tmp("vell-lz4-bench-");
  g_tmp = &tmp;
  std::vector<std::pair<std::string, std::string>> pairs;
  auto add = [&](const std::string &name, corpus c) {
    if (c.blocks.empty()) {
      fprintf(stderr, "skipped %s (not found, or lz4 failed)\n", name.c_str());
      return;
    }
    if (!same_output(c)) {
      fprintf(stderr, "%s: the decoders disagree\n", name.c_str());
      exit(1);
    }
    g_corpora.push_back(std::move(c));
    const size_t i = g_corpora.size() - 1;
    benchmark::RegisterBenchmark((name + "/ours").c_str(), BM_decode, i, true)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((name + "/liblz4").c_str(), BM_decode, i, false)->Unit(benchmark::kMillisecond);
    pairs.push_back({name + "/liblz4", name + "/ours"});
  };
  const std::pair<const char *, const char *> libs[] = {
      {"arm64 libc", "/usr/aarch64-linux-gnu/lib/libc.so.6"},
      {"arm64 libstdc++", "/usr/aarch64-linux-gnu/lib/libstdc++.so.6"},
      {"x86-64 libc", "/usr/lib/x86_64-linux-gnu/libc.so.6"},
      {"x86-64 lavapipe", "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so"},
  };
  for (const char *level : {"-1", "-9"})
    for (const auto &[name, path] : libs) add(std::string(name) + " " + level, real_corpus(path, level));
  add("module-like", synthetic(0));
  add("short periods", synthetic(1));
  bench_ratio_main(argc, argv, pairs);
  return 0;
}
