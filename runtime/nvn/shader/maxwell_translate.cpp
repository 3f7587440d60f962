// The translator driver: finds where a program ends, sizes its local and
// shared memory, runs the control-flow analyses, emits every instruction and
// hands the body to the finishing pass.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/shader/maxwell_emit.h"

namespace {

uint32_t read_u32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Used when even the result cannot be allocated: maxwell_translate never
// returns null, and maxwell_free leaves this one alone.
maxwell_result g_oom_result;

// The access reach of one local or shared memory instruction: the byte just
// past it when it uses RZ and a non-negative offset.
uint32_t access_size(uint64_t w) {
  uint32_t code = mx_bits(w, 48, 3);
  return code == 5 ? 8 : (code == 6 || code == 7) ? 16 : 4;
}

uint32_t pow2_words(uint64_t reach, uint32_t cap) {
  uint32_t w = 1;
  while (uint64_t(w) * 4 < reach && w < cap) w *= 2;
  return w;
}

}  // namespace

uint32_t maxwell_program_words(const uint64_t *words, uint32_t n) {
  if (n > MAXWELL_MAX_WORDS) n = MAXWELL_MAX_WORDS;
  uint32_t count = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (i % 4 == 0) continue;
    uint64_t w = words[i];
    // A branch to itself ends the program, once something came before it.
    if ((w >> 52) == 0xE24 && mx_bits(w, 20, 24) == 0xFFFFF8 && count > 0) break;
    if (w == 0 && i >= 5) break;
    count = i + 1;
  }
  return count;
}

uint32_t maxwell_local_words(const uint64_t *words, uint32_t nwords, const uint8_t *header, int32_t stage) {
  uint64_t reach = 0;
  bool with_register = false;
  for (uint32_t i = 0; i < nwords; i++) {
    if (i % 4 == 0) continue;
    uint64_t w = words[i];
    if (((w >> 48) & 0xFFE8) != 0xEF40) continue;
    if ((w >> 43) & 1) return 256;
    if (mx_bits(w, 8, 8) == 0xFF) {
      uint64_t r = mx_bits(w, 20, 23) + access_size(w);
      if (r > reach) reach = r;
    } else {
      with_register = true;
    }
  }
  if (with_register) {
    if (stage == MAXWELL_STAGE_CS || !header) return 256;
    uint64_t declared = uint64_t(read_u32(header + 52) & 0xFFFFFF) + (read_u32(header + 56) & 0xFFFFFF);
    if (declared == 0) return 256;
    if (declared > reach) reach = declared;
  }
  return pow2_words(reach, 256);
}

uint32_t maxwell_shared_words(const uint64_t *words, uint32_t nwords) {
  uint64_t reach = 0;
  for (uint32_t i = 0; i < nwords; i++) {
    if (i % 4 == 0) continue;
    uint64_t w = words[i];
    if (((w >> 48) & 0xFFE8) != 0xEF48) continue;
    if (((w >> 43) & 1) || mx_bits(w, 8, 8) != 0xFF) return 8192;
    uint64_t r = mx_bits(w, 20, 23) + access_size(w);
    if (r > reach) reach = r;
  }
  return pow2_words(reach, 8192);
}

maxwell_result *maxwell_translate(const void *code_ptr, uint32_t limit, int32_t stage, const shader_key *key) {
  maxwell_ctx *ctx = maxwell_ctx_new(stage, key);
  if (!ctx) {
    memset(&g_oom_result, 0, sizeof g_oom_result);
    g_oom_result.stage = stage;
    snprintf(g_oom_result.error, sizeof g_oom_result.error, "out of memory");
    return &g_oom_result;
  }
  maxwell_result *res = ctx->res;
  const auto *code = static_cast<const uint8_t *>(code_ptr);
  ctx->code = code;
  ctx->limit = limit;
  const bool graphics = stage == MAXWELL_STAGE_VS || stage == MAXWELL_STAGE_FS || stage == MAXWELL_STAGE_GS;
  if (!graphics && stage != MAXWELL_STAGE_CS) {
    fail(ctx, "unsupported shader stage %d", stage);
    maxwell_ctx_free(ctx);
    return res;
  }
  // A graphics program's header alone is 128 bytes: a smaller limit would
  // make the word count wrap and the scan run far past the code.
  if (graphics && limit < 128) {
    fail(ctx, "code limit %#x inside the program header", limit);
    maxwell_ctx_free(ctx);
    return res;
  }

  if (stage == MAXWELL_STAGE_FS) {
    ctx->fs_targets = read_u32(code + 120);
    ctx->fs_depth = (read_u32(code + 124) >> 1) & 1;
  } else if (stage == MAXWELL_STAGE_GS) {
    uint32_t topology = code[63] & 0xF;
    ctx->gs_max_vertices = read_u32(code + 64) & 0xFFF;
    ctx->gs_invocations = read_u32(code + 56) >> 24;
    ctx->gs_topology = topology == 1 ? "points" : topology == 6 ? "line_strip" : topology == 7 ? "triangle_strip" : nullptr;
    if (!ctx->gs_topology) fail(ctx, "geometry output topology %d", int(topology));
    if (ctx->gs_max_vertices == 0) fail(ctx, "geometry shader with no output vertices");
    // 256 output vertices is what every Vulkan device takes and what the
    // shader compiler accepts.
    if (ctx->gs_max_vertices > 256) fail(ctx, "geometry shader with %u output vertices", ctx->gs_max_vertices);
  }

  uint32_t n = graphics ? (limit - 128) / 8 : limit / 8;
  if (n > MAXWELL_MAX_WORDS) n = MAXWELL_MAX_WORDS;
  const uint8_t *area = graphics ? code + 128 : code;
  // Families index the words directly; a misaligned program is read from a copy.
  uint64_t *copy = nullptr;
  if (reinterpret_cast<uintptr_t>(area) % alignof(uint64_t) != 0 && n > 0) {
    copy = static_cast<uint64_t *>(malloc(size_t(n) * 8));
    if (!copy) {
      fail(ctx, "out of memory");
      maxwell_ctx_free(ctx);
      return res;
    }
    memcpy(copy, area, size_t(n) * 8);
    ctx->words = copy;
  } else {
    ctx->words = reinterpret_cast<const uint64_t *>(area);
  }
  const uint32_t N = maxwell_program_words(ctx->words, n);
  ctx->nwords = N;

  ctx->lmem_words = maxwell_local_words(ctx->words, N, graphics ? code : nullptr, stage);
  ctx->smem_words = maxwell_shared_words(ctx->words, N);

  ctx->labels = static_cast<uint8_t *>(calloc(size_t(N) + 4, 1));
  ctx->pop_targets = static_cast<uint32_t *>(calloc(size_t(N) + 4, sizeof(uint32_t)));
  if (!ctx->labels || !ctx->pop_targets) {
    fail(ctx, "out of memory");
    maxwell_ctx_free(ctx);
    free(copy);
    return res;
  }
  ctx->labels[1] = 1;
  const bool has_branches = maxwell_flow_scan(ctx);
  ctx->has_branches = has_branches;

  if (has_branches && ctx->static_stacks && maxwell_env_structure() && maxwell_structure(ctx)) ctx->structured = 1;
  ctx->pc_switch = has_branches && !ctx->structured;

  bool goto_left = false;
  if (ctx->structured) {
    goto_left = !maxwell_structure_emit(ctx);
  } else {
    const bool comments = maxwell_env_save_msl();
    for (uint32_t i = 0; i < N && !ctx->failed; i++) {
      if (i % 4 == 0) continue;
      const uint64_t w = ctx->words[i];
      const uint32_t pc = 8 * i;
      if (has_branches && ctx->labels[i]) sp(&ctx->body, "  case %uu:\n", pc);
      if (comments) sp(&ctx->body, "    // pc %x: %016llx\n", pc, static_cast<unsigned long long>(w));
      emit_insn(ctx, w, pc);
      res->insn_count++;
    }
  }

  free(ctx->labels);
  ctx->labels = nullptr;
  free(ctx->pop_targets);
  ctx->pop_targets = nullptr;
  free(ctx->brx);
  ctx->brx = nullptr;
  ctx->brx_count = ctx->brx_n;
  ctx->brx_n = 0;
  free(copy);
  ctx->words = nullptr;
  if (goto_left) fail(ctx, "structured control flow: a goto was left");
  if (ctx->body.oom) fail(ctx, "out of memory");

  if (ctx->failed) {
    maxwell_ctx_free(ctx);
    return res;
  }
  return glsl_finish(ctx, has_branches);
}

void maxwell_free(maxwell_result *result) {
  if (!result || result == &g_oom_result) return;
  free(result->glsl);
  free(result);
}

void maxwell_disassemble(void) {}
