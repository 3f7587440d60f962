// What the texture records add on their heavy paths, each against a plain
// reference measured in the same run: WriteTexels of a whole 2048x2048
// RGBA8 level (through the entry point) against the block-linear swizzle it
// calls, into the same storage, and both against a plain memcpy of the same
// bytes between the same buffers; and the slot walk of a destroyed texture
// that sits in the last slot of 8 texture pools of 4096 slots, against a
// plain scan of as many slot pointers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cpu.h"
#include "core/loader/hle_heap.h"
#include "nvn/api/nvn_desc_pool.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_texture.h"
#include "nvn/vulkan/textures/tegra_layout.h"
#include "platform/plat_mem.h"
#include "support/bench_ratio.h"

extern "C" {
void hle_nvnMemoryPoolBuilderSetDefaults(guest_context *ctx);
void hle_nvnMemoryPoolBuilderSetStorage(guest_context *ctx);
void hle_nvnMemoryPoolInitialize(guest_context *ctx);
void hle_nvnTextureBuilderSetDefaults(guest_context *ctx);
void hle_nvnTextureBuilderSetFormat(guest_context *ctx);
void hle_nvnTextureBuilderSetSize2D(guest_context *ctx);
void hle_nvnTextureBuilderSetStorage(guest_context *ctx);
void hle_nvnTextureBuilderGetStorageSize(guest_context *ctx);
void hle_nvnTextureInitialize(guest_context *ctx);
void hle_nvnTextureWriteTexels(guest_context *ctx);
void hle_nvnTexturePoolInitialize(guest_context *ctx);
void hle_nvnTexturePoolRegisterTexture(guest_context *ctx);
}

const char *rt_romfs_dir(void) { return ""; }
// No list is executed and no GPU work is made; no execution state refers to
// a texture.
void backend_execute(uint64_t) {}
void renderer_flush(void) {}
uint64_t renderer_issued_seq(void) { return 0; }
uint64_t renderer_submit_seq(void) { return 0; }
void st_forget_texture(const texture_host *) {}

namespace {

constexpr uint32_t kSide = 2048, kPools = 8, kSlots = 4096;

uint64_t galloc(uint64_t bytes) {
  static bool reserved = g_lo || plat_reserve_guest(GUEST_LO, GUEST_HI);
  if (!reserved) abort();
  auto *p = static_cast<uint8_t *>(hle_alloc(bytes));
  memset(p, 1, bytes);  // touched once, so that no run pays for first-touch faults
  return reinterpret_cast<uint64_t>(p);
}

uint64_t call(void (*fn)(guest_context *), std::initializer_list<uint64_t> x) {
  guest_context c{};
  int i = 0;
  for (uint64_t v : x) c.x[i++] = v;
  fn(&c);
  return c.x[0];
}

struct level {
  uint64_t texture = 0, region = 0, data = 0, storage = 0;
  tegra_level_rec lv{};
};

const level &rgba8_level() {
  static level l;
  if (l.texture) return l;
  const uint64_t b = galloc(128);
  call(hle_nvnTextureBuilderSetDefaults, {b});
  call(hle_nvnTextureBuilderSetFormat, {b, 37});
  call(hle_nvnTextureBuilderSetSize2D, {b, kSide, kSide});
  const uint64_t bytes = call(hle_nvnTextureBuilderGetStorageSize, {b});
  l.storage = galloc(bytes);
  const uint64_t mb = galloc(64), pool = galloc(64);
  call(hle_nvnMemoryPoolBuilderSetDefaults, {mb});
  call(hle_nvnMemoryPoolBuilderSetStorage, {mb, l.storage, bytes});
  call(hle_nvnMemoryPoolInitialize, {pool, mb});
  call(hle_nvnTextureBuilderSetStorage, {b, pool, 0});
  l.texture = galloc(192);
  call(hle_nvnTextureInitialize, {l.texture, b});
  l.region = galloc(24);
  const int32_t r[6] = {0, 0, 0, kSide, kSide, 1};
  memcpy(guest_ptr(l.region), r, sizeof r);
  l.data = galloc(uint64_t{kSide} * kSide * 4);
  tegra_level(&l.lv, &nvn_record<texture_host>(l.texture)->layout, 0);
  return l;
}

void BM_WriteTexels2048(benchmark::State &state) {
  const level &l = rgba8_level();
  for (auto _ : state) call(hle_nvnTextureWriteTexels, {l.texture, 0, l.region, l.data});
  state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(BM_WriteTexels2048)->Unit(benchmark::kMicrosecond);

void BM_Swizzle2048(benchmark::State &state) {
  const level &l = rgba8_level();
  for (auto _ : state) {
    tegra_swizzle(guest_ptr(l.data), guest_ptr(l.storage), l.lv.blocks_wide, l.lv.blocks_high, 1, 4,
                  l.lv.block_height_log2, l.lv.block_depth_log2);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(BM_Swizzle2048)->Unit(benchmark::kMicrosecond);

// The plain way to move the level's bytes: one memcpy from the same source
// into the same storage, without the layout.
void BM_Memcpy2048(benchmark::State &state) {
  const level &l = rgba8_level();
  for (auto _ : state) {
    memcpy(guest_ptr(l.storage), guest_ptr(l.data), size_t{kSide} * kSide * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
}
BENCHMARK(BM_Memcpy2048)->Unit(benchmark::kMicrosecond);

struct walk {
  uint64_t last_pool = 0, texture = 0;
  std::vector<texture_host *> plain;
};

const walk &pools_with_one_texture() {
  static walk w;
  if (w.texture) return w;
  const uint64_t mb = galloc(64), mp = galloc(64), storage = galloc(4096);
  call(hle_nvnMemoryPoolBuilderSetDefaults, {mb});
  call(hle_nvnMemoryPoolBuilderSetStorage, {mb, storage, 4096});
  call(hle_nvnMemoryPoolInitialize, {mp, mb});
  for (uint32_t i = 0; i < kPools; i++) {
    w.last_pool = galloc(32);
    call(hle_nvnTexturePoolInitialize, {w.last_pool, mp, 0, kSlots});
  }
  const uint64_t b = galloc(128);
  call(hle_nvnTextureBuilderSetDefaults, {b});
  w.texture = galloc(192);
  call(hle_nvnTextureInitialize, {w.texture, b});
  w.plain.assign(kPools * kSlots, nullptr);
  return w;
}

// Registration, then the walk that empties the slot again.
void BM_DestroyWalk(benchmark::State &state) {
  const walk &w = pools_with_one_texture();
  texture_host *t = nvn_record<texture_host>(w.texture);
  for (auto _ : state) {
    call(hle_nvnTexturePoolRegisterTexture, {w.last_pool, kSlots - 1, w.texture, 0});
    benchmark::DoNotOptimize(desc_pools_forget_texture(t));
  }
}
BENCHMARK(BM_DestroyWalk)->Unit(benchmark::kMicrosecond);

// The same registration, then a plain scan of as many pointers for the one
// that names the texture.
void BM_PlainPointerScan(benchmark::State &state) {
  walk &w = const_cast<walk &>(pools_with_one_texture());
  texture_host *t = nvn_record<texture_host>(w.texture);
  for (auto _ : state) {
    call(hle_nvnTexturePoolRegisterTexture, {w.last_pool, kSlots - 1, w.texture, 0});
    w.plain.back() = t;
    benchmark::DoNotOptimize(w.plain.data());
    auto it = std::find(w.plain.begin(), w.plain.end(), t);
    *it = nullptr;
    benchmark::DoNotOptimize(it);
  }
  call(hle_nvnTexturePoolRegisterTexture, {w.last_pool, kSlots - 1, 0, 0});
}
BENCHMARK(BM_PlainPointerScan)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_Memcpy2048", "BM_WriteTexels2048"},
                    {"BM_Memcpy2048", "BM_Swizzle2048"},
                    {"BM_Swizzle2048", "BM_WriteTexels2048"},
                    {"BM_PlainPointerScan", "BM_DestroyWalk"}});
  return 0;
}
