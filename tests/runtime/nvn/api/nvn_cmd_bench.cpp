// The cost of one recording entry against a plain memcpy of a record of the
// same size into the same memory, measured in the same run: an
// 80-byte record without payload (DrawArrays) and a 144-byte one with a
// 64-byte payload (UpdateUniformBuffer), called as host functions and once
// through the game's call path (rt_dispatch to the HLE stub).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "core/loader/gamelib.h"
#include "core/loader/hle_registry.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn_cmd_game.h"
#include "support/bench_ratio.h"

uint64_t loader_find_symbol(const char *) { return 0; }
const char *loader_symbol_at(uint64_t, uint64_t *) { return nullptr; }
const corvgame_tables_t *gamelib_tables(void) { return nullptr; }
// No texture records are linked here: no texture operand names a texture.
uint32_t texture_host_format(const texture_host *) { return 0; }

extern "C" void hle_nvnCommandBufferDrawArrays(guest_context *ctx);
extern "C" void hle_nvnCommandBufferUpdateUniformBuffer(guest_context *ctx);

namespace {

constexpr uint64_t kMemory = 4ull << 20;

// Command memory shared by every run, touched once, so that no run pays for
// first-touch page faults.
uint8_t *memory() {
  static std::vector<uint8_t> *m = new std::vector<uint8_t>(kMemory, 1);
  return m->data();
}

// A command buffer with 4 MiB of command memory, added again when full.
struct bench_buffer {
  uint8_t *mem = memory();
  uint64_t pool_rec[3] = {0, 0, 9};  // base 0: offsets are addresses
  uint64_t pool_obj = reinterpret_cast<uint64_t>(pool_rec);
  uint64_t pool = reinterpret_cast<uint64_t>(&pool_obj);
  uint64_t object[8] = {};
  guest_context ctx{};
  uint8_t data[64] = {};
  bench_buffer() {
    ctx.x[0] = reinterpret_cast<uint64_t>(object);
    hle_nvnCommandBufferInitialize(&ctx);
    refill();
  }
  ~bench_buffer() {
    ctx.x[0] = reinterpret_cast<uint64_t>(object);
    hle_nvnCommandBufferFinalize(&ctx);
  }
  void refill() {
    guest_context c{};
    c.x[0] = reinterpret_cast<uint64_t>(object);
    c.x[1] = pool;
    c.x[2] = reinterpret_cast<uint64_t>(mem);
    c.x[3] = kMemory;
    hle_nvnCommandBufferAddCommandMemory(&c);
  }
  bool full() const { return cmdbuf_of(ctx.x[0])->used > kMemory - 4096; }
  void args(uint64_t payload) {
    ctx.x[0] = reinterpret_cast<uint64_t>(object);
    ctx.x[1] = 0xA000;
    ctx.x[2] = 256;
    ctx.x[3] = 0;
    ctx.x[4] = payload;
    ctx.x[5] = reinterpret_cast<uint64_t>(data);
  }
};

void BM_RecordDrawArrays(benchmark::State &state) {
  bench_buffer b;
  for (auto _ : state) {
    b.args(0);
    hle_nvnCommandBufferDrawArrays(&b.ctx);
    if (b.full()) b.refill();
  }
}
BENCHMARK(BM_RecordDrawArrays);

void BM_RecordUpdateUniform64(benchmark::State &state) {
  bench_buffer b;
  for (auto _ : state) {
    b.args(64);
    hle_nvnCommandBufferUpdateUniformBuffer(&b.ctx);
    if (b.full()) b.refill();
  }
}
BENCHMARK(BM_RecordUpdateUniform64);

void BM_RecordUpdateUniform64ThroughDispatch(benchmark::State &state) {
  bench_buffer b;
  const uint64_t stub =
      hle_register("nvnCommandBufferUpdateUniformBuffer", hle_lookup_impl("nvnCommandBufferUpdateUniformBuffer"));
  ncg_target = stub;
  for (auto _ : state) {
    b.args(64);
    ncg_invoke(&b.ctx);
    if (b.full()) b.refill();
  }
}
BENCHMARK(BM_RecordUpdateUniform64ThroughDispatch);

template <size_t N>
void BM_MemcpyRecord(benchmark::State &state) {
  uint8_t *mem = memory();
  uint8_t record[N];
  memset(record, 1, sizeof record);
  uint64_t used = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(record);
    memcpy(mem + used, record, N);
    benchmark::ClobberMemory();
    used += N;
    if (used > kMemory - 4096) used = 0;
  }
}
BENCHMARK_TEMPLATE(BM_MemcpyRecord, 80);
BENCHMARK_TEMPLATE(BM_MemcpyRecord, 144);

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_MemcpyRecord<80>", "BM_RecordDrawArrays"},
                    {"BM_MemcpyRecord<144>", "BM_RecordUpdateUniform64"},
                    {"BM_MemcpyRecord<144>", "BM_RecordUpdateUniform64ThroughDispatch"}});
  return 0;
}
