// NVN programs: the program record, its stage slots from the code's shader
// program header, and the deferred free of a finalized program.
#include "nvn/api/nvn_program.h"

#include <cstring>

#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_interp.h"
#include "nvn/api/nvn_pool.h"
#include "nvn/exec/exec_state.h"
#include "nvn/queue/rq_queue.h"

namespace {

enum : uint32_t { SPH_MAGIC = 0x12345678u, SPH_TYPE_WORD = 48 };

uint32_t word_at(uint64_t address, uint32_t offset) {
  uint32_t v;
  memcpy(&v, static_cast<const uint8_t *>(guest_ptr(address)) + offset, sizeof v);
  return v;
}

// Fills the stages from `count` entries of `stride` bytes: {code address,
// control section address, ...}.
void set_shaders(guest_context *ctx, uint64_t stride) {
  program_host *p = nvn_record<program_host>(ctx->x[0]);
  ctx->x[0] = 1;
  if (!p) return;
  memset(p->stages, 0, sizeof p->stages);
  p->stage_mask = 0;
  const int32_t count = static_cast<int32_t>(ctx->x[1]);
  const uint64_t data = ctx->x[2];
  if (count <= 0 || !data) return;
  const uint32_t n = static_cast<uint32_t>(count) & 0x7FFFFFFFu;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t entry[2];
    memcpy(entry, guest_ptr(data + i * stride), sizeof entry);
    const int32_t slot = nvn_program_stage_slot(entry[0]);
    program_stage &s = p->stages[slot];
    s.stage = slot;
    s.code = entry[0];
    s.control = entry[1];
    s.const_offset = entry[1] ? word_at(entry[1], PROGRAM_CONST_OFFSET_OFFSET) : 0;
    s.const_size = entry[1] ? word_at(entry[1], PROGRAM_CONST_SIZE_OFFSET) : 0;
    p->stage_mask |= 1u << slot;
  }
}

}  // namespace

int32_t nvn_program_stage_slot(uint64_t code) {
  if (!code || word_at(code, 0) != SPH_MAGIC) return NVN_STAGE_COMPUTE;
  switch ((word_at(code, SPH_TYPE_WORD) >> 10) & 0xFu) {
    case 1:
      return NVN_STAGE_VERTEX;
    case 2:
      return NVN_STAGE_TESS_CONTROL;
    case 3:
      return NVN_STAGE_TESS_EVALUATION;
    case 4:
      return NVN_STAGE_GEOMETRY;
    case 5:
      return NVN_STAGE_FRAGMENT;
    default:
      return NVN_STAGE_COMPUTE;
  }
}

void nvn_program_destroy(program_host *program) {
  if (!program) return;
  st_forget_program(program);
  nvn_free_record(program);
}

namespace {

// The render queue's destroy items of programs run this.
struct program_destroy_item {
  program_destroy_item() { rq_program_destroy = nvn_program_destroy; }
} g_program_destroy_item;

}  // namespace

NVN_ENTRY(nvnProgramInitialize) {
  program_host *p = nvn_new_record<program_host>("a program record");
  nvn_first_word(ctx->x[0]).store(reinterpret_cast<uint64_t>(p), std::memory_order_release);
  ctx->x[0] = 1;
}

// A replay of recorded lists that may use the program finishes first. Lists
// still queued on the render queue may bind it too, so with a render thread
// the record is freed by a destroy item behind them; the item is queued
// after the replay lock is released, because a full queue can only drain
// while the render thread is free to take that lock.
NVN_ENTRY(nvnProgramFinalize) {
  if (g_nvn_free_begin_hook) g_nvn_free_begin_hook(2, 0);
  auto *p = reinterpret_cast<program_host *>(nvn_first_word(ctx->x[0]).exchange(0, std::memory_order_acq_rel));
  if (p && !rq_on()) {
    nvn_program_destroy(p);
    p = nullptr;
  }
  if (g_nvn_free_end_hook) g_nvn_free_end_hook();
  if (p) rq_destroy_program(p);
}

NVN_ENTRY(nvnProgramSetShaders) { set_shaders(ctx, 16); }
NVN_ENTRY(nvnProgramSetShadersExt) { set_shaders(ctx, 24); }
NVN_CONST(nvnProgramSetSubroutineLinkage, 1)
NVN_NOOP(nvnProgramSetDebugLabel)
NVN_NOOP(nvnProgramSetSampleShading)
