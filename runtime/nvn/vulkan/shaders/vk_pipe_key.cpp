/*
 * Makes zeroed shader records, reduces a draw's fixed state to a key that can be compared byte for
 * byte, and hands out finished pipelines. A draw's state goes through pipe_key_fill, which maps
 * attribute words to formats the device can fetch; pipe_key_hash digests the result, and
 * pipeline_rec_new copies the key into a record that starts out as building. pipe_resolve returns
 * the pipeline once the job that built it has published the state. The file's only mutable globals
 * are the two per-format atomic arrays, so several threads can fill keys at once. g_vk must be set
 * up before the first key is filled, because the device's answers are cached for good.
 */
#include "nvn/vulkan/shaders/vk_pipe_key.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "nvn/records/program_records.h"
#include "nvn/vulkan/device/vk_context.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(vlog, "[vk] ");

namespace {

// Indexed by skip_reason, so the order must follow the enum: entry 8 is SKIP_TOPOLOGY, "topology".
// The array size is fixed by SKIP_REASONS, so a reason added without a text here would compile and
// leave a null pointer.
constexpr const char *kSkipTexts[SKIP_REASONS] = {
    "no program",        "program missing a stage", "program building", "program failed",
    "pipeline building", "pipeline failed",         "compute building", "compute failed",
    "topology",          "debug skip list",         "hidden on purpose", "compute image not bound",
};

// Zero is a meaningful start for a record: REC_BUILDING is 0 and every Vulkan handle is null, so a
// new record already reads as "building, nothing made yet".
void *zeroed(size_t size) {
  void *p = calloc(1, size);
  if (!p) {
    rt_fatal_msg("out of memory for a %zu-byte shader record\n", size);
    rt_fatal_trace();
  }
  return p;
}

// NVN vertex formats 1..64 in code order; 0 stands for "no format of its
// own" (read as R32G32B32A32_SFLOAT).
constexpr VkFormat kVertexFormats[65] = {
    VK_FORMAT_UNDEFINED,
    // 1-4
    VK_FORMAT_R8_UNORM, VK_FORMAT_R8_SNORM, VK_FORMAT_R8_UINT, VK_FORMAT_R8_SINT,
    // 5-9
    VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16_UNORM, VK_FORMAT_R16_SNORM, VK_FORMAT_R16_UINT, VK_FORMAT_R16_SINT,
    // 10-12
    VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_UINT, VK_FORMAT_R32_SINT,
    // 13-16
    VK_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_SNORM, VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_SINT,
    // 17-21
    VK_FORMAT_R16G16_SFLOAT, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_SNORM, VK_FORMAT_R16G16_UINT,
    VK_FORMAT_R16G16_SINT,
    // 22-24
    VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32_SINT,
    // 25-28
    VK_FORMAT_R8G8B8_UNORM, VK_FORMAT_R8G8B8_SNORM, VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8G8B8_SINT,
    // 29-33
    VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16G16B16_UNORM, VK_FORMAT_R16G16B16_SNORM, VK_FORMAT_R16G16B16_UINT,
    VK_FORMAT_R16G16B16_SINT,
    // 34-36
    VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32_SINT,
    // 37-40
    VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_SINT,
    // 41-45
    VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_SNORM,
    VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_SINT,
    // 46-48
    VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_UINT, VK_FORMAT_R32G32B32A32_SINT,
    // 49-60
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
    // 61
    VK_FORMAT_A2B10G10R10_UNORM_PACK32,
    // 62
    VK_FORMAT_UNDEFINED,
    // 63, 64
    VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_E5B9G9R9_UFLOAT_PACK32,
};

// Per Vulkan format: 0 not asked yet, 1 a vertex buffer can hold it, 2 it
// cannot; and whether the fallback was logged. Both are shared by the
// render thread and the build workers, so they are relaxed atomics: two
// threads may ask the device about one format at the same time, and both
// store the same answer.
enum { kFormatSlots = 256 };
std::atomic<uint8_t> g_vertex_ok[kFormatSlots];
std::atomic<uint8_t> g_vertex_warned[kFormatSlots];

bool vertex_readable(VkFormat f) {
  const uint32_t i = uint32_t(f);
  // Extension formats have values far above 255. They have no slot and ask the device each time.
  if (i < kFormatSlots) {
    const uint8_t known = g_vertex_ok[i].load(std::memory_order_relaxed);
    if (known) return known == 1;
  }
  VkFormatProperties props{};
  vkGetPhysicalDeviceFormatProperties(g_vk.phys, f, &props);
  const bool ok = (props.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) != 0;
  // Relaxed order is enough because the byte is the whole answer; no other data is published
  // through it.
  if (i < kFormatSlots) g_vertex_ok[i].store(ok ? 1 : 2, std::memory_order_relaxed);
  return ok;
}

// Bits 4i..4i+3 of a 32-bit mask.
uint32_t nibble(uint32_t mask, int i) { return (mask >> (4 * i)) & 0xf; }

uint64_t fnv_bytes(uint64_t h, const void *data, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= SHADER_FNV_PRIME;
  }
  return h;
}

}  // namespace

const char *skip_reason_text(int32_t reason) {
  return reason >= 0 && reason < SKIP_REASONS ? kSkipTexts[reason] : "?";
}

program_rec *program_rec_new(void) { return static_cast<program_rec *>(zeroed(sizeof(program_rec))); }
compute_rec *compute_rec_new(void) { return static_cast<compute_rec *>(zeroed(sizeof(compute_rec))); }
// The key is copied, so the caller's may live on the stack. A null key leaves the record's key all
// zero.
pipeline_rec *pipeline_rec_new(const pipeline_key *key) {
  pipeline_rec *p = static_cast<pipeline_rec *>(zeroed(sizeof(pipeline_rec)));
  if (key) p->key = *key;
  return p;
}

// The cases are the codes whose kVertexFormats entry is a UINT or SINT format, plus 62. For
// example 15, R8G8_UINT, gives the unsigned class and 16, R8G8_SINT, the signed one.
uint8_t pipe_value_class(uint32_t f) {
  switch (f) {
    case 3: case 8: case 11: case 15: case 20: case 23: case 27: case 32: case 35: case 39: case 44: case 47:
    case 62:
      return MAXWELL_CLASS_UINT;
    case 4: case 9: case 12: case 16: case 21: case 24: case 28: case 33: case 36: case 40: case 45: case 48:
      return MAXWELL_CLASS_SINT;
    default:
      return MAXWELL_CLASS_FLOAT;
  }
}

bool pipe_format_is_integer(uint32_t f) {
  switch (f) {
    case 3: case 4: case 8: case 9: case 11: case 12: case 15: case 16: case 20: case 21: case 23: case 24:
    case 39: case 40: case 44: case 45: case 47: case 48: case 62:
      return true;
    default:
      return false;
  }
}

// Codes 0 to 64 go through the table; 81 and 105 are handled singly beyond its end. Code 37 gives
// R8G8B8A8_UNORM, while 50 is a gap in the table and ends up as four floats.
VkFormat pipe_vertex_format(uint32_t f) {
  VkFormat v = VK_FORMAT_UNDEFINED;
  if (f < sizeof kVertexFormats / sizeof kVertexFormats[0])
    v = kVertexFormats[f];
  else if (f == 81)
    v = VK_FORMAT_R8_UINT;
  else if (f == 105)
    v = VK_FORMAT_A2B10G10R10_SNORM_PACK32;
  return v == VK_FORMAT_UNDEFINED ? VK_FORMAT_R32G32B32A32_SFLOAT : v;
}

// Three-component formats widen to four components of the same type. The first three keep their
// offsets and so read the same values; the fourth is fetched from the bytes that follow them.
VkFormat pipe_vertex_fallback(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8G8B8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case VK_FORMAT_R8G8B8_SNORM: return VK_FORMAT_R8G8B8A8_SNORM;
    case VK_FORMAT_R8G8B8_UINT: return VK_FORMAT_R8G8B8A8_UINT;
    case VK_FORMAT_R8G8B8_SINT: return VK_FORMAT_R8G8B8A8_SINT;
    case VK_FORMAT_R16G16B16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
    case VK_FORMAT_R16G16B16_SNORM: return VK_FORMAT_R16G16B16A16_SNORM;
    case VK_FORMAT_R16G16B16_UINT: return VK_FORMAT_R16G16B16A16_UINT;
    case VK_FORMAT_R16G16B16_SINT: return VK_FORMAT_R16G16B16A16_SINT;
    case VK_FORMAT_R16G16B16_SFLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    default: return VK_FORMAT_R32G32B32A32_SFLOAT;
  }
}

void pipe_key_fill(pipeline_key *key, program_rec *program, const pipe_inputs *in, const uint32_t *color_formats,
                   int32_t ncolor, uint32_t depth_format, uint32_t stencil_format, uint32_t samples,
                   vertex_input_desc *out) {
  // The key is hashed and compared as raw bytes, so padding and unused entries must be zero, or
  // equal draws would get different keys.
  std::memset(key, 0, sizeof *key);
  key->program = program;
  const int nc = ncolor < 0 ? 0 : ncolor > PIPE_MAX_COLOR ? PIPE_MAX_COLOR : ncolor;
  for (int i = 0; i < nc; i++) key->color_fmt[i] = color_formats ? color_formats[i] : 0;
  key->depth_fmt = depth_format;
  key->stencil_fmt = stencil_format;
  key->ncolor = uint32_t(nc);
  key->samples = samples ? samples : 1;

  vertex_input_desc scratch;
  // The description is always built in full, even when the caller wants none, since the baked part
  // of the key is copied from it below.
  vertex_input_desc &d = out ? *out : scratch;
  std::memset(&d, 0, sizeof d);
  // Only attributes the vertex shader reads enter the key, so draws that differ in unread
  // attributes share a pipeline. Without a program or vertex translation there are none.
  const uint32_t reads = program && program->vs ? program->vs->in_mask : 0;
  for (int i = 0; i < PIPE_MAX_ATTRS; i++) {
    if (!(reads & (1u << i))) continue;
    d.attr_mask |= 1u << i;
    const uint32_t word = i < in->nattrs && in->attrs ? in->attrs[i] : 0;
    // Example: word 0x1822E splits into format 0x2E = 46 (R32G32B32A32_SFLOAT), stream 2 and byte
    // offset 12.
    const uint32_t nvn = pipe_attr_format(word), stream = pipe_attr_stream(word);
    // An attribute the shader reads but the draw does not supply still needs a valid source, so it
    // is pointed at the constant binding as four floats at offset 0.
    if (i >= in->nattrs || nvn == 0 || stream >= 16) {
      d.attr_fmt[i] = VK_FORMAT_R32G32B32A32_SFLOAT;
      d.attr_off[i] = 0;
      d.attr_binding[i] = PIPE_CONST_BINDING;
      d.binding_mask |= 1u << PIPE_CONST_BINDING;
      continue;
    }
    VkFormat f = pipe_vertex_format(nvn);
    if (!vertex_readable(f)) {
      const uint32_t slot = uint32_t(f);
      // exchange returns the old value, so of several threads meeting the same format only the
      // first logs it. Formats without a slot log each time.
      if (slot >= kFormatSlots || !g_vertex_warned[slot].exchange(1, std::memory_order_relaxed))
        vlog("vertex format %d unsupported: read as 4 components\n", int(f));
      f = pipe_vertex_fallback(f);
    }
    d.attr_fmt[i] = uint32_t(f);
    d.attr_off[i] = pipe_attr_offset(word);
    d.attr_binding[i] = stream;
    d.binding_mask |= 1u << stream;
  }
  // Binding 16 is outside this loop, so the constant binding keeps stride 0 and every vertex
  // fetches the same value from it.
  for (int b = 0; b < 16; b++) {
    if (!(d.binding_mask & (1u << b))) continue;
    const bool have = b < in->nstreams && in->streams;
    const uint32_t stride = have ? in->streams[b].stride : 0;
    // With stride 0 every fetch reads the same address whatever the divisor, so it is dropped and
    // such draws get the same key.
    uint32_t divisor = stride ? (have ? in->streams[b].divisor : 0) : 0;
    // Without device support for divisors, 2 and above become 1: a stream with divisor 4 is keyed
    // with 1.
    if (divisor >= 2 && !g_vk.divisor) divisor = 1;
    d.stride[b] = stride;
    d.divisor[b] = divisor;
  }

  key->attr_mask = d.attr_mask;
  // With dynamic vertex input these fields stay zero, so draws that differ only in their vertex
  // layout share one pipeline; the caller then has to take the layout from `out`.
  if (!g_vk.dyn_vertex) {
    std::memcpy(key->attr_fmt, d.attr_fmt, sizeof key->attr_fmt);
    std::memcpy(key->attr_off, d.attr_off, sizeof key->attr_off);
    std::memcpy(key->attr_binding, d.attr_binding, sizeof key->attr_binding);
    std::memcpy(key->stride, d.stride, sizeof key->stride);
    std::memcpy(key->divisor, d.divisor, sizeof key->divisor);
    key->binding_mask = d.binding_mask;
  }

  const uint32_t writes = program && program->fs ? program->fs->out_mask : 0;
  for (int i = 0; i < nc; i++) {
    const uint32_t nvn = in->color_nvn ? in->color_nvn[i] : 0;
    // A target missing from either the draw state or the pass keeps write mask 0 and no blending.
    if (!nvn || !key->color_fmt[i]) continue;
    // An output the fragment shader does not write is undefined in Vulkan, so its mask is cleared.
    // With out_mask 0x0F0 only target 1 keeps the draw's 4 bits.
    key->write_mask[i] = nibble(writes, i) ? nibble(in->write_mask, i) : 0;
    // Vulkan does not allow blending on integer formats. The blend bytes are copied only when
    // blending is on, so leftover state of an unblended target cannot split the key.
    if ((in->blend_mask & (1u << i)) && !pipe_format_is_integer(nvn) && in->blend) {
      key->blend_mask |= uint8_t(1u << i);
      std::memcpy(&key->blend[i], in->blend[i], 8);
    }
  }
  // recolour is left at 0. A caller that wants it must set it after this call, which zeroes the
  // key, and before hashing.
  key->alpha_to_coverage = in->alpha_to_coverage;
  key->topology = in->topology;
  key->polygon_fill = in->polygon_fill;
}

uint64_t pipe_key_hash(const pipeline_key *key) {
  constexpr uint64_t G = 0x9e3779b97f4a7c15ull;
  uint64_t w[sizeof(pipeline_key) / 8];
  std::memcpy(w, key, sizeof w);
  uint64_t h = SHADER_FNV_BASIS;
  // Takes the key two words at a time: 688 bytes are 86 words, hence 43 rounds. The word count
  // must stay even, or the last word would be left out of the hash. The program pointer is part of
  // the input, so hashes are only meaningful within one process.
  for (size_t i = 0; i + 1 < sizeof w / sizeof w[0]; i += 2) {
    h = (h ^ w[i]) * G;
    h = ((h >> 29) ^ w[i + 1] ^ h) * G;
    h ^= h >> 29;
  }
  const uint64_t k = (h >> 32) ^ h;
  // A hash of 0 is replaced by 1 to keep the promise that it is never 0.
  return k ? k : 1;
}

uint64_t prog_content_key(uint64_t vs_hash, uint64_t fs_hash, const shader_key *vkey, const shader_key *fkey) {
  uint8_t b[8];
  uint64_t h = SHADER_FNV_BASIS;
  // The hashes are fed lowest byte first by shifting, so the result does not depend on the
  // machine's byte order.
  for (int i = 0; i < 8; i++) b[i] = uint8_t(vs_hash >> (8 * i));
  h = fnv_bytes(h, b, 8);
  for (int i = 0; i < 8; i++) b[i] = uint8_t(fs_hash >> (8 * i));
  h = fnv_bytes(h, b, 8);
  h = fnv_bytes(h, vkey, sizeof *vkey);
  // Only the colour target classes and the two integer-texture words of the fragment key take
  // part; programs that differ elsewhere in that key get the same content key. The vertex key
  // counts whole.
  h = fnv_bytes(h, fkey->target_class, sizeof fkey->target_class);
  h = (h ^ fkey->tex_uint) * SHADER_FNV_PRIME;
  h = (h ^ fkey->tex_sint) * SHADER_FNV_PRIME;
  return h;
}

uint64_t prog_fs_header_hash(const void *fs_code, uint64_t length) {
  // A stage shorter than its header's hashed range is hashed only as far as
  // it goes: reading on would run past the game's code.
  const uint64_t end = length < 560 ? length : 560;
  uint64_t h = 0x14650fb0739d0383ull;
  // With no code, or none past byte 48, the result is the bare seed, not 0, which in a record
  // means "not computed". A length of 100 hashes the 52 bytes 48 to 99.
  if (!fs_code || end <= 48) return h;
  return fnv_bytes(h, static_cast<const uint8_t *>(fs_code) + 48, size_t(end - 48));
}

bool prog_fp_check(program_rec *p, const program_host *host) {
  // Every stage is checked (and logged) even when an earlier one is stale.
  bool stale = shader_fp_check(&p->vs_fp, &host->stages[NVN_STAGE_VERTEX], "vs");
  // |= on a bool always evaluates its right side; || would skip this check once the vertex stage
  // is stale.
  stale |= shader_fp_check(&p->fs_fp, &host->stages[NVN_STAGE_FRAGMENT], "fs");
  if (host->stage_mask & (1u << NVN_STAGE_GEOMETRY))
    stale |= shader_fp_check(&p->gs_fp, &host->stages[NVN_STAGE_GEOMETRY], "gs");
  return stale;
}

VkPipeline pipe_resolve(const void *object, int wait) {
  const pipeline_rec *p = static_cast<const pipeline_rec *>(object);
  int32_t s = rec_state_load(&p->state);
  // There is no time limit: a thread that waits here must not be the one that has to finish the
  // record.
  while (s == REC_BUILDING && wait) {
    const timespec ts{0, 200 * 1000};
    nanosleep(&ts, nullptr);
    s = rec_state_load(&p->state);
  }
  // The pipeline is read only after an acquire load has seen REC_READY, which pairs with the
  // release in rec_state_publish and makes the handle stored before it visible.
  return s == REC_READY ? p->pipeline : VK_NULL_HANDLE;
}
