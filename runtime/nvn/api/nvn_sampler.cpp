// NVN samplers: the sampler builder and sampler records, which are plain
// copies of the builder's state.
#include "nvn/api/nvn_sampler.h"

#include <cstring>

#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_interp.h"

namespace {

// Serves the game's sampler calls on an emulated register file: arguments arrive in the x and v
// registers, and answers go back in x0, in v0 or through guest out pointers. Builder calls edit
// the game's builder object in place. nvnSamplerInitialize copies that state into a new host
// record and stores the record's address in the first word of the sampler object, so later builder
// changes do not reach the sampler. Builder and sampler getters share helpers that take just a
// state pointer. nvnSamplerFinalize swaps the word for 0 and frees the record.
inline nvn_sampler_builder *sb(guest_context *ctx) { return nvn_obj<nvn_sampler_builder>(ctx->x[0]); }

// The state of a sampler object; a sampler that was never initialised reads
// as all zero.
const nvn_sampler_state *sampler_state_of(guest_context *ctx) {
  // One static zero state stands in for a missing record, so the getters below need no null check
  // and the returned pointer stays valid.
  static const nvn_sampler_state none{};
  const sampler_host *s = nvn_record<sampler_host>(ctx->x[0]);
  return s ? &s->state : &none;
}

// A null out pointer is skipped. The memcpy puts no alignment demand on the guest address.
inline void put32(uint64_t out, uint32_t v) {
  if (out) memcpy(guest_ptr(out), &v, 4);
}
inline void put_float(uint64_t out, float v) {
  if (out) memcpy(guest_ptr(out), &v, 4);
}
// Float arguments are numbered apart from the integer ones: the first float is v0 even though x0
// already holds the object.
inline float arg_float(const guest_context *ctx, int n) { return ctx->v[n].f[0]; }
// A float result: V0 holds it in its low 32 bits, the rest cleared.
inline void answer_float(guest_context *ctx, float v) {
  memset(&ctx->v[0], 0, sizeof ctx->v[0]);
  ctx->v[0].f[0] = v;
}
// 16 bytes are four 32-bit components, moved bit for bit, so the float, signed and unsigned colour
// calls can share this. A null source leaves the old colour in place.
inline void copy_in16(void *dst, uint64_t src) {
  if (src) memcpy(dst, guest_ptr(src), 16);
}
inline void copy_out16(uint64_t dst, const void *src) {
  if (dst) memcpy(guest_ptr(dst), src, 16);
}

// The getters shared by builders and samplers.
void get_min_mag(guest_context *ctx, const nvn_sampler_state *s) {
  put32(ctx->x[1], s->min_filter);
  put32(ctx->x[2], s->mag_filter);
}
void get_wrap(guest_context *ctx, const nvn_sampler_state *s) {
  put32(ctx->x[1], s->wrap_s);
  put32(ctx->x[2], s->wrap_t);
  put32(ctx->x[3], s->wrap_r);
}
void get_compare(guest_context *ctx, const nvn_sampler_state *s) {
  put32(ctx->x[1], s->compare_mode);
  put32(ctx->x[2], s->compare_func);
}
void get_lod_clamp(guest_context *ctx, const nvn_sampler_state *s) {
  put_float(ctx->x[1], s->min_lod);
  put_float(ctx->x[2], s->max_lod);
}

}  // namespace

// ---- sampler builder ----

NVN_ENTRY(nvnSamplerBuilderSetDevice) { sb(ctx)->device = ctx->x[1]; }
NVN_ENTRY(nvnSamplerBuilderSetDefaults) {
  nvn_sampler_builder *b = sb(ctx);
  // The memset below would wipe the device as well, so it is carried across.
  const uint64_t device = b->device;
  // Also clears the reserved word, which ends up in the sampler record and takes part in
  // nvnSamplerCompare.
  memset(b, 0, sizeof *b);
  b->device = device;
  nvn_sampler_state &s = b->state;
  s.wrap_s = s.wrap_t = s.wrap_r = 1;
  s.compare_func = 4;
  // min_lod stays 0 from the memset, so the default clamp range is 0 to 1000.
  s.max_lod = 1000.0f;
  s.max_anisotropy = 1.0f;
}
NVN_ENTRY(nvnSamplerBuilderSetMinMagFilter) {
  // The casts keep the low 32 bits, because a 32-bit argument leaves the upper half of its x
  // register unspecified.
  sb(ctx)->state.min_filter = static_cast<uint32_t>(ctx->x[1]);
  sb(ctx)->state.mag_filter = static_cast<uint32_t>(ctx->x[2]);
}
NVN_ENTRY(nvnSamplerBuilderSetWrapMode) {
  nvn_sampler_state &s = sb(ctx)->state;
  s.wrap_s = static_cast<uint32_t>(ctx->x[1]);
  s.wrap_t = static_cast<uint32_t>(ctx->x[2]);
  s.wrap_r = static_cast<uint32_t>(ctx->x[3]);
}
NVN_ENTRY(nvnSamplerBuilderSetLodClamp) {
  sb(ctx)->state.min_lod = arg_float(ctx, 0);
  sb(ctx)->state.max_lod = arg_float(ctx, 1);
}
NVN_ENTRY(nvnSamplerBuilderSetLodBias) { sb(ctx)->state.lod_bias = arg_float(ctx, 0); }
NVN_ENTRY(nvnSamplerBuilderSetMaxAnisotropy) { sb(ctx)->state.max_anisotropy = arg_float(ctx, 0); }
NVN_ENTRY(nvnSamplerBuilderSetCompare) {
  sb(ctx)->state.compare_mode = static_cast<uint32_t>(ctx->x[1]);
  sb(ctx)->state.compare_func = static_cast<uint32_t>(ctx->x[2]);
}
// The three setters fill the same bytes, so the last call wins, and the state does not note which
// type was used.
NVN_ENTRY(nvnSamplerBuilderSetBorderColor) { copy_in16(sb(ctx)->state.border_color, ctx->x[1]); }
NVN_ENTRY(nvnSamplerBuilderSetBorderColori) { copy_in16(sb(ctx)->state.border_color, ctx->x[1]); }
NVN_ENTRY(nvnSamplerBuilderSetBorderColorui) { copy_in16(sb(ctx)->state.border_color, ctx->x[1]); }
NVN_ENTRY(nvnSamplerBuilderSetReductionFilter) { sb(ctx)->state.reduction = static_cast<uint32_t>(ctx->x[1]); }
NVN_NOOP(nvnSamplerBuilderSetLodSnap)
NVN_ENTRY(nvnSamplerBuilderGetDevice) { ctx->x[0] = sb(ctx)->device; }
NVN_ENTRY(nvnSamplerBuilderGetReductionFilter) { ctx->x[0] = sb(ctx)->state.reduction; }
NVN_ENTRY(nvnSamplerBuilderGetMinMagFilter) { get_min_mag(ctx, &sb(ctx)->state); }
NVN_ENTRY(nvnSamplerBuilderGetWrapMode) { get_wrap(ctx, &sb(ctx)->state); }
NVN_ENTRY(nvnSamplerBuilderGetCompare) { get_compare(ctx, &sb(ctx)->state); }
NVN_ENTRY(nvnSamplerBuilderGetLodClamp) { get_lod_clamp(ctx, &sb(ctx)->state); }
NVN_ENTRY(nvnSamplerBuilderGetLodBias) { answer_float(ctx, sb(ctx)->state.lod_bias); }
NVN_ENTRY(nvnSamplerBuilderGetMaxAnisotropy) { answer_float(ctx, sb(ctx)->state.max_anisotropy); }
// SetLodSnap stores nothing, so the answer is 0 whatever the game set.
NVN_ENTRY(nvnSamplerBuilderGetLodSnap) { answer_float(ctx, 0.0f); }
NVN_ENTRY(nvnSamplerBuilderGetBorderColor) { copy_out16(ctx->x[1], sb(ctx)->state.border_color); }
NVN_ENTRY(nvnSamplerBuilderGetBorderColori) { copy_out16(ctx->x[1], sb(ctx)->state.border_color); }
NVN_ENTRY(nvnSamplerBuilderGetBorderColorui) { copy_out16(ctx->x[1], sb(ctx)->state.border_color); }

// ---- sampler ----

NVN_ENTRY(nvnSamplerInitialize) {
  const nvn_sampler_builder *b = nvn_obj<nvn_sampler_builder>(ctx->x[1]);
  sampler_host *s = nvn_new_record<sampler_host>("a sampler record");
  s->state = b->state;
  s->reserved = b->reserved;
  // The record is filled before this release store, so a thread that loads the pointer with
  // acquire order also sees the finished state. x0 still holds the sampler's address here and
  // takes the answer only afterwards.
  nvn_first_word(ctx->x[0]).store(reinterpret_cast<uint64_t>(s), std::memory_order_release);
  ctx->x[0] = 1;
}

// A replay of recorded lists may still read the sampler: it finishes first.
NVN_ENTRY(nvnSamplerFinalize) {
  if (g_nvn_free_begin_hook) g_nvn_free_begin_hook(1, 0);
  // The exchange hands the pointer to one caller only: a second finalize of the same object gets
  // 0, not the record again. It has to sit between the two optional hooks.
  nvn_free_record(reinterpret_cast<sampler_host *>(nvn_first_word(ctx->x[0]).exchange(0, std::memory_order_acq_rel)));
  if (g_nvn_free_end_hook) g_nvn_free_end_hook();
}

NVN_ENTRY(nvnSamplerGetMinMagFilter) { get_min_mag(ctx, sampler_state_of(ctx)); }
NVN_ENTRY(nvnSamplerGetWrapMode) { get_wrap(ctx, sampler_state_of(ctx)); }
NVN_ENTRY(nvnSamplerGetCompare) { get_compare(ctx, sampler_state_of(ctx)); }
NVN_ENTRY(nvnSamplerGetLodClamp) { get_lod_clamp(ctx, sampler_state_of(ctx)); }
NVN_ENTRY(nvnSamplerGetBorderColor) { copy_out16(ctx->x[1], sampler_state_of(ctx)->border_color); }
NVN_ENTRY(nvnSamplerGetBorderColori) { copy_out16(ctx->x[1], sampler_state_of(ctx)->border_color); }
NVN_ENTRY(nvnSamplerGetBorderColorui) { copy_out16(ctx->x[1], sampler_state_of(ctx)->border_color); }
NVN_ENTRY(nvnSamplerGetLodBias) { answer_float(ctx, sampler_state_of(ctx)->lod_bias); }
NVN_ENTRY(nvnSamplerGetMaxAnisotropy) { answer_float(ctx, sampler_state_of(ctx)->max_anisotropy); }
NVN_ENTRY(nvnSamplerGetReductionFilter) { ctx->x[0] = sampler_state_of(ctx)->reduction; }
NVN_ENTRY(nvnSamplerCompare) {
  const sampler_host *a = nvn_record<sampler_host>(ctx->x[0]);
  const sampler_host *b = nvn_record<sampler_host>(ctx->x[1]);
  // A bytewise comparison of whole records, so 0.0 and -0.0 count as different. A sampler without
  // a record equals nothing, not even itself.
  ctx->x[0] = a && b && memcmp(a, b, sizeof *a) == 0 ? 1 : 0;
}
NVN_NOOP(nvnSamplerSetDebugLabel)
NVN_NOOP(nvnSamplerGetDebugID)
