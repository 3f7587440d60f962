// Control flow: the label scan, jump tables and the static-stack pass, and
// the text of KIL, EXIT, BRA, SSY, PBK, PCNT, SYNC, CONT, BRK and BRX.
//
// Not built yet: the scan marks no label beyond the first instruction and
// reports no branches, and every control-flow word fails as an unknown
// instruction. The branch-stack text below is already the one the frame
// declares.
#include "nvn/maxwell_emit.h"

bool maxwell_flow_scan(maxwell_ctx *) { return false; }

void maxwell_emit_flow(maxwell_ctx *ctx, mx_op, uint64_t word, uint32_t pc) { maxwell_unknown(ctx, word, pc); }

// Every index is masked to the 16 entries the frame declares, so a program
// that pushes more than 16 entries, or pops an empty stack, wraps around
// inside the stack instead of leaving it.
void stack_push(maxwell_ctx *ctx, const char *name, uint32_t target) {
  if (ctx->static_stacks) return;
  if (maxwell_glsl_stack_vars) {
    sp(&ctx->body, "    { uint i_ = (%s_n++) & 15u;", name);
    for (int k = 0; k < 16; k++) sp(&ctx->body, " %sif (i_ == %du) %s%d = %uu;", k ? "else " : "", k, name, k, target);
    sp(&ctx->body, " }\n");
    return;
  }
  sp(&ctx->body, "    %s[(%s_n++) & 15u] = %uu;\n", name, name, target);
}

void stack_pop(maxwell_ctx *ctx, const char *name, int keep, uint32_t pc) {
  if (ctx->static_stacks) {
    sp(&ctx->body, "    pc = %uu; continue;\n", ctx->pop_targets ? ctx->pop_targets[pc / 8] : 0u);
    return;
  }
  if (maxwell_glsl_stack_vars) {
    if (keep)
      sp(&ctx->body, "    { uint i_ = (%s_n - 1u) & 15u; pc = ", name);
    else
      sp(&ctx->body, "    { uint i_ = (--%s_n) & 15u; pc = ", name);
    for (int k = 0; k < 15; k++) sp(&ctx->body, "i_ == %du ? %s%d : ", k, name, k);
    sp(&ctx->body, "%s15; } continue;\n", name);
    return;
  }
  if (keep)
    sp(&ctx->body, "    pc = %s[(%s_n - 1u) & 15u]; continue;\n", name, name);
  else
    sp(&ctx->body, "    pc = %s[(--%s_n) & 15u]; continue;\n", name, name);
}
