// Per-stage resource binding (see exec_bind.h).
#include "nvn/exec/exec_bind.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cpu.h"
#include "nvn/exec/exec_pools.h"
#include "nvn/records/program_records.h"
#include "nvn/records/texture_records.h"
#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_compute.h"
#include "nvn/exec/exec_feedback.h"
#include "nvn/exec/exec_interp.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_stats.h"
#include "nvn/exec/renderer_stats.h"
#include "nvn/shader/maxwell.h"
#include "nvn/shader/shader_resources.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_gmir.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/record/vk_descriptors.h"
#include "nvn/vulkan/shaders/vk_pipe_key.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_formats.h"
#include "nvn/vulkan/textures/vk_samplers.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "nvn/vulkan/textures/vk_views.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(blog, "[vk] ")

uint64_t gcopy_gen = 0;
float tex_sc[2][64][2];
uint32_t tex_wh[2][64][2];
float tex_fr[2][64][2];
uint64_t prof_cb_copied = 0, prof_cb_reused = 0, prof_sets_new = 0, prof_sets_reused = 0;
uint32_t ds_gen = 0;

uint64_t g_cur_fs_hash = 0;

namespace {

struct gcopy_entry {
  uint64_t address, length, gen;
  vk_slice copy;
  uint64_t reserved;
};
static_assert(sizeof(gcopy_entry) == 56, "copy cache entries are 56 bytes");
gcopy_entry gcopy[4096];

uint64_t copy_gen(void) { return vk_pending_seq() + (gcopy_gen << 40); }

uint32_t gcopy_slot(uint64_t address, uint64_t length) {
  const uint64_t h = (address * 0x9e3779b97f4a7c15ull) ^ (length * 0xc2b2ae3d27d4eb4full);
  return uint32_t((h ^ (h >> 32)) & 0xfff);
}

// The copy of `length` bytes at `address` made under copy generation `gen`,
// or null.
inline const vk_slice *gcopy_hit(uint64_t address, uint64_t length, uint64_t gen) {
  const gcopy_entry &e = gcopy[gcopy_slot(address, length)];
  return e.gen == gen && e.address == address && e.length == length && e.copy.buffer ? &e.copy : nullptr;
}

// A zeroed upload of n bytes.
vk_slice zeros(uint64_t n) {
  vk_slice s = vk_transient(n, 256);
  memset(s.host, 0, n);
  return s;
}

uint32_t ub_range(uint64_t length) {
  const uint64_t limit = g_vk.props.limits.maxUniformBufferRange;
  return uint32_t(limit && length > limit ? limit : length);
}

// The shader's size for a constant buffer (256 when it did not say).
uint32_t shader_size(const maxwell_result *r, uint32_t b) {
  const uint32_t n = r && b < MAXWELL_CBUFS ? r->cb_bytes[b] : 0;
  return n ? n : 256;
}

// Half of the per-binding tables: the fragment stage's, or the one all other
// stages share.
int half(int stage) { return stage == 1 ? 0 : 1; }

bool integer_format(uint32_t f) {
  static const uint32_t list[] = {3, 4, 8, 9, 11, 12, 15, 16, 20, 21, 23, 24, 39, 40, 44, 45, 47, 48, 62};
  for (uint32_t x : list)
    if (x == f) return true;
  return false;
}

// The pointer scan of a uniform copy (lazy chunks only): chunks that 8-byte
// values of the buffer point into are imported before the draw reads them.
// A copy already scanned at the current heap span is not scanned again.
// A shader that says 2 (or any non-zero value with CORVHOST_VK_NO_SCAN_ONCE)
// has every bind scanned.
void scan_copy(const maxwell_result *r, uint64_t address, uint64_t length, const vk_slice &s) {
  if (!r || !r->gmem_access || gmem_mode() != GMEM_MODE_LAZY) return;
  static const bool switch_set = [] {
    const char *v = getenv("CORVHOST_VK_NO_SCAN_ONCE");
    return v && *v;
  }();
  const bool every = switch_set || r->gmem_access == 2;
  gcopy_entry &e = gcopy[gcopy_slot(address, length)];
  const uint64_t span = gmem_span();
  const bool same = e.address == address && e.length == length && e.copy.buffer == s.buffer && e.copy.offset == s.offset;
  if (!every && same && e.reserved == span) {
    prof_scan_skipped++;
    return;
  }
  if (!every && !gc_scan_needed()) return;
  gc_scan_pointers(s.host, length);
  if (same) e.reserved = span;
}

// The storage bindings the stage's shaders see: the effective ones while
// storage snapshots are in force.
const st_range *storage_of(int sg) { return sb_eff_on ? sb_eff[sg] : st.storage[sg]; }

void put_range(uint8_t *at, const st_range &b) {
  const uint32_t size = uint32_t(b.size);
  memcpy(at, &b.address, 8);
  memcpy(at + 8, &size, 4);
}

// The driver constant buffer is cut to the bytes the shader reads (lean)
// unless CORVHOST_VK_NO_CBUF_LEAN is set; the statistics line says which.
bool cbuf_lean(void) {
  static const bool lean = [] {
    const char *v = getenv("CORVHOST_VK_NO_CBUF_LEAN");
    return !(v && *v);
  }();
  return lean;
}

// The last upload of one kind of executor-made constant data, kept for the
// submission (and copy generation) it was made in: equal bytes reuse it.
struct copy_last {
  uint64_t gen, size;
  uint8_t data[2048];
  vk_slice copy;
};
// 0, 1: the render-scale table of other stages and of the fragment stage
// (full mode); 2: the tint; 3, 4: the full driver buffer of other stages and
// of the fragment stage; 5: the compute stage's driver buffer.
copy_last copy_dedupe[6];

// Uploads `size` bytes of `data` unless entry `e` holds the same bytes of
// this generation. Driver buffers count as constant blocks in the
// statistics (`counted`); the render-scale table and the tint do not.
vk_slice upload_dedupe(copy_last &e, const uint8_t *data, uint64_t size, bool counted) {
  const uint64_t gen = copy_gen();
  if (e.copy.buffer && e.gen == gen && e.size == size && memcmp(e.data, data, size) == 0) {
    if (counted) prof_cb_reused++;
    return e.copy;
  }
  vk_slice s = vk_transient(size, 256);
  memcpy(s.host, data, size);
  e.gen = gen;
  e.size = size;
  memcpy(e.data, data, size);
  e.copy = s;
  if (counted) prof_cb_copied++;
  return s;
}

// The lean driver buffers of the vertex, fragment and geometry stages: the
// last upload with the storage descriptors it carried.
struct drv_last {
  uint64_t gen, size;
  uint32_t stage, count;
  uint8_t descriptors[16 * 16];
  vk_slice copy;
};
drv_last drv_dedupe[3];

// The driver constant buffer of the compute stage: the dispatch's group
// counts, its first 16 uniform bindings and its 16 storage bindings.
vk_slice driver_cbuf_compute(const maxwell_result *r, const uint32_t *dispatch, uint32_t *size_out) {
  uint32_t n = shader_size(r, 0);
  if (n > 2048) n = 2048;
  if (n < 1280) n = 1280;
  // Only 0x200..0x410 (the group counts and both tables) is ever written:
  // the rest of the buffer is zero, so the last upload is compared by that
  // part alone and the whole buffer built only when it changed.
  constexpr uint32_t kAt = 0x200, kUsed = 0x210;
  uint8_t used[kUsed] = {};
  if (dispatch) memcpy(used, dispatch, 12);
  const st_range *sb = storage_of(NVN_STAGE_COMPUTE);
  for (int i = 0; i < 16; i++) {
    put_range(used + 0x10 + 16 * i, st.uniform[NVN_STAGE_COMPUTE][i]);
    put_range(used + 0x110 + 16 * i, sb[i]);
  }
  *size_out = n;
  copy_last &e = copy_dedupe[5];
  if (e.copy.buffer && e.gen == copy_gen() && e.size == sizeof e.data && memcmp(e.data + kAt, used, kUsed) == 0) {
    prof_cb_reused++;
    return e.copy;
  }
  uint8_t image[sizeof e.data] = {};
  memcpy(image + kAt, used, kUsed);
  return upload_dedupe(e, image, sizeof image, true);
}

// The driver constant buffer of a graphics stage: the stage's storage-buffer
// bindings as {address, size} at the stage's offset. Lean, only the
// descriptors the shader's size holds, in an upload of that size; full, all
// 16 in 2048 bytes.
// Where a graphics stage's storage bindings start in its driver buffer.
uint32_t driver_offset(int stage) { return stage == 1 ? 0x510 : stage == 2 ? 0x410 : 0x110; }

// How many of a graphics stage's storage bindings its lean driver buffer
// holds: those that start inside the shader's size.
uint32_t driver_count(int stage, const maxwell_result *r) {
  uint32_t n = shader_size(r, 0);
  if (n > 2048) n = 2048;
  const uint32_t offset = driver_offset(stage);
  const uint32_t k = n > offset ? (n - offset + 15) / 16 : 0;
  return k > 16 ? 16 : k;
}

// The lean driver buffer's storage descriptors of a graphics stage: the
// first *count of the stage's bindings that the shader's size holds.
void driver_descriptors(int stage, const maxwell_result *r, uint8_t desc[16 * 16], uint32_t *count) {
  const st_range *sb = storage_of(stage < ST_STAGES ? stage : 0);
  const uint32_t k = driver_count(stage, r);
  for (uint32_t i = 0; i < k; i++) put_range(desc + 16 * i, sb[i]);
  *count = k;
}

// Whether n bytes (a multiple of 8) at a and b are equal, for the small
// fixed blocks the set memo compares on every draw (a libc call costs more
// than the compare).
bool same_bytes(const void *a, const void *b, uint32_t n) {
  const uint8_t *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  uint64_t d = 0;
  for (uint32_t i = 0; i < n; i += 8) {
    uint64_t u, v;
    memcpy(&u, x + i, 8);
    memcpy(&v, y + i, 8);
    d |= u ^ v;
  }
  return d == 0;
}

vk_slice driver_cbuf(int stage, const maxwell_result *r, uint32_t *size_out) {
  uint32_t n = shader_size(r, 0);
  if (n > 2048) n = 2048;
  *size_out = n;
  const uint32_t offset = driver_offset(stage);
  const int sg = stage < ST_STAGES ? stage : 0;
  const st_range *sb = storage_of(sg);
  if (!cbuf_lean()) {
    uint8_t image[2048] = {};
    for (uint32_t i = 0; i < 16; i++) put_range(image + offset + 16 * i, sb[i]);
    return upload_dedupe(copy_dedupe[stage == 1 ? 4 : 3], image, sizeof image, true);
  }
  uint32_t k;
  uint8_t desc[16 * 16] = {};
  driver_descriptors(stage, r, desc, &k);
  drv_last &e = drv_dedupe[stage == 1 ? 1 : stage == 2 ? 2 : 0];
  const uint64_t gen = copy_gen();
  if (e.copy.buffer && e.gen == gen && e.size == n && e.stage == uint32_t(stage) && e.count == k &&
      memcmp(e.descriptors, desc, 16 * k) == 0) {
    prof_cb_reused++;
    return e.copy;
  }
  vk_slice s = zeros(n);
  // The last descriptor may reach past the shader's size: only what fits.
  if (k) memcpy(s.host + offset, desc, std::min<uint64_t>(16 * k, n - offset));
  e.gen = gen;
  e.size = n;
  e.stage = uint32_t(stage);
  e.count = k;
  memcpy(e.descriptors, desc, 16 * k);
  e.copy = s;
  prof_cb_copied++;
  return s;
}

// The lean render-scale tables of other stages and of the fragment stage.
struct rscale_last {
  uint64_t gen;
  uint32_t count;
  uint8_t data[1056];
  vk_slice copy;
};
rscale_last rscale_dedupe[2];

// The texture-view memo: the view texture_info made last for a texture,
// view description and type, kept for one frame while no view died.
struct tex_memo {
  texture_host *texture;
  uint64_t hash, frame;
  uint32_t view_gen;
  uint8_t type, own;
  VkImageView view;
};
static_assert(sizeof(tex_memo) == 40, "texture memo entries are 40 bytes");
tex_memo memo[1024];

bool memo_on(void) {
  static const bool on = [] {
    const char *v = getenv("CORVHOST_VK_NO_TEX_MEMO");
    return !(v && *v);
  }();
  return on;
}



// A slot's own view description (three 8-byte words and four bytes) as one
// number; 0 without one.
uint64_t view_hash(const texture_pool_slot &slot) {
  if (!slot.has_view) return 0;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&slot.view);
  uint64_t h = 0;
  for (int w = 0; w < 3; w++) {
    uint64_t x;
    memcpy(&x, p + 8 * w, 8);
    h = (h ^ x) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  for (int i = 24; i < 28; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h ^ (h >> 32);
}

// The view of `t` for the slot's description and the binding's type.
VkImageView memo_view(texture_host *t, texture_pool_slot &slot, uint32_t type) {
  if (!memo_on()) return vk_view(t, &slot.view, slot.has_view, 0, type);
  const uint64_t hash = view_hash(slot), frame = renderer_exec_frame();
  const uint32_t at =
      uint32_t((uint64_t(type) * 21) ^ hash ^ (uint32_t(reinterpret_cast<uintptr_t>(t)) >> 4)) & 0x3ff;
  tex_memo &m = memo[at];
  if (m.view && m.texture == t && m.hash == hash && m.frame == frame && m.view_gen == vk_view_gen &&
      m.type == uint8_t(type) && m.own == slot.has_view)
    return m.view;
  const VkImageView view = vk_view(t, &slot.view, slot.has_view, 0, type);
  // Making the view may have let others go: only a view made under the
  // generation now in force is remembered.
  m = {t, hash, frame, vk_view_gen, uint8_t(type), slot.has_view, view};
  return view;
}

// The set memo of one set of a program: what the bindings of the set last
// built were made from, and what they gave. A draw whose bindings are all
// made from the same inputs in the same submission gets the same set back
// without walking the bindings again; one whose uniform ranges moved gets
// their copies, and keeps the set when the copies land in the same buffers
// (their offsets are dynamic). Only sets whose every binding can be told
// this way have one: uniform, constant and zero buffers, the tint, the
// render-scale table and fragment textures whose facts the draw gathered,
// the lean driver buffer. The memo is off while interpolation records or
// replays (its hooks see each bind) and for shaders whose uniform copies
// the lazy heap scans for pointers.
enum memo_kind : uint8_t { MK_UNIFORM, MK_CONST, MK_ZERO, MK_TINT, MK_RSCALE, MK_IMAGE, MK_DRIVER };
struct memo_op {
  uint8_t kind;
  int8_t dyn;     // the binding's place among the dynamic offsets, -1 static
  uint16_t slot;  // uniform slot or texture binding
  uint32_t shader_bytes;  // what the shader reads (uniform), or the length (const)
  uint64_t a, b;  // uniform: address and size; const: address; image: sampler and view
  VkBuffer buffer;
  VkDeviceSize offset;
  uint32_t range, dynamic_length;
};
// What every draw reads comes first and together (the gate, the first
// bindings, the tint); the large tables after it are read only by sets that
// have those bindings.
struct set_memo {
  uint8_t valid;
  uint32_t nops, ndyn, view_gen, ds_gen, driver_bytes, rscale_bytes;
  uint64_t gen;
  VkDescriptorSet set;
  memo_op ops[PROG_MAX_BINDINGS];
  uint8_t tint[64];
  // The storage bindings the lean driver buffer was made from, as the stage
  // bound them (driver_bytes of them): equal bindings make equal
  // descriptors, so they are compared as they are.
  st_range driver[16];
  uint8_t rscale[1056];
};

// A set-reuse record: the last set written for one set of a program in the
// current submission, with the writes reduced to keys.
struct write_key {
  uint32_t binding, type;
  uint64_t a, b, c;  // sampler, view, layout; or buffer, offset, range
};
static_assert(sizeof(write_key) == 32, "write keys are 32 bytes");
struct set_reuse_rec {
  uint64_t gen;
  uint32_t view_gen, ds_gen, count;
  VkDescriptorSet set;
  write_key keys[PROG_MAX_BINDINGS];
  set_memo memo;
};

// Compute programs keep their uniform buffers static (no dynamic offsets),
// so their keys carry each buffer's offset: a run of dispatches with the
// same images, buffers and driver constants (deduplicated in the ring) still
// finds its set again. CORVHOST_VK_NO_SET_REUSE turns this off as it does
// for graphics programs.
bool compute_set_reuse(void) {
  static const bool on = [] {
    const char *v = getenv("CORVHOST_VK_NO_SET_REUSE");
    return !(v && *v);
  }();
  return on;
}

bool is_image(uint32_t type) {
  return type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}

}  // namespace

namespace {

// `length` guest bytes at `address` into `to`, then zeros up to `span`: only
// the part inside guest memory is read; the rest stays zero.
void copy_guest(uint8_t *to, uint64_t address, uint64_t length, uint64_t span) {
  uint64_t readable = 0;
  if (vk_guest_span_ok(address, length))
    readable = length;
  else if (address >= GUEST_LO && address < GUEST_HI && vk_guest_span_ok(address, 1))
    readable = std::min<uint64_t>(length, GUEST_HI - address);
  if (readable) memcpy(to, reinterpret_cast<const void *>(address), readable);
  if (readable < span) memset(to + readable, 0, span - readable);
}

}  // namespace

namespace {

// The bytes of a uniform slot's copy: what the shader reads (the whole
// 64 KiB window for a dynamically indexed buffer), no more than the bound
// size, at least 16.
uint64_t uniform_length(const st_range &u, uint32_t shader_bytes, bool dynamic) {
  uint64_t length = shader_bytes;
  if (u.size && dynamic) length = 65536;
  if (u.size && u.size < length) length = u.size;
  return length < 16 ? 16 : length;
}

}  // namespace

vk_slice gcopy_stream(uint64_t address, uint64_t length, bool *copied) {
  if (!length) length = 16;
  const uint64_t gen = copy_gen();
  if (const vk_slice *hit = gcopy_hit(address, length, gen)) {
    *copied = false;
    return *hit;
  }
  vk_slice s = vk_transient(length, 256);
  copy_guest(s.host, address, length, length);
  gcopy[gcopy_slot(address, length)] = {address, length, gen, s, 0};
  *copied = true;
  return s;
}

vk_slice gcopy_copy(uint64_t address, uint64_t length) {
  bool copied;
  const vk_slice s = gcopy_stream(address, length, &copied);
  (copied ? prof_cb_copied : prof_cb_reused)++;
  return s;
}

vk_slice gcopy_copy_zeroed(uint64_t address, uint64_t length, uint64_t span) {
  if (!length) length = 16;
  if (span < length) span = length;
  vk_slice s = vk_transient(span, 256);
  copy_guest(s.host, address, length, span);
  return s;
}

namespace {

// Why a shadow sampler's slot gets the 1x1 depth dummy instead of its
// texture, in the order the causes are told apart.
enum shadow_cause {
  SC_NO_HANDLE, SC_PAST_POOL, SC_FINALIZED, SC_UNREGISTERED, SC_MULTISAMPLE, SC_FEEDBACK_ARRAY, SC_NO_VIEW,
  SC_TYPE_MISMATCH, SC_NO_COMPARE, SC_COLOUR, SC_CAUSES
};
const char *const shadow_cause_text[SC_CAUSES] = {
    "handle 0 (nothing bound)",    "handle past the texture pool", "texture finalized",
    "pool slot not registered",    "multisample texture",          "feedback snapshot as array",
    "view creation failed",        "type mismatch",                "depth format without compare support",
    "colour format"};

// Each cause once; with CORVHOST_SHADOW_SLOT_LOG every occurrence (200
// lines at most) but an immediate repeat of the same cause and handle.
void shadow_slot_report(int index, int stage, uint32_t type, int cause, uint64_t handle, uint32_t pool_index,
                        const texture_host *t, int32_t dead_format) {
  static const bool every = [] {
    const char *e = getenv("CORVHOST_SHADOW_SLOT_LOG");
    return e && *e;
  }();
  static bool told[SC_CAUSES] = {};
  static int lines = 0, last_cause = -1;
  static uint64_t last_handle = 0;
  if (every) {
    if ((cause == last_cause && handle == last_handle) || lines >= 200) return;
    lines++;
  } else {
    if (told[cause]) return;
  }
  told[cause] = true;
  last_cause = cause;
  last_handle = handle;
  const unsigned long long frame = renderer_exec_frame(), fs = g_cur_fs_hash;
  const char *tail = every ? "" : " (once per cause)";
  if (t) {
    const vk_texture *b = t->backend;
    blog("shadow slot t%d (stage %d, type %d) f%llu fs %016llx: %s - handle %#llx tic %u, texture %#llx %ux%ux%u "
         "target %u nvn fmt %#x vk fmt %d aspect %#x samples %u: 1x1 depth dummy instead%s\n",
         index, stage, int(type), frame, fs, shadow_cause_text[cause], (unsigned long long)handle, pool_index,
         (unsigned long long)reinterpret_cast<uintptr_t>(t), t->width, t->height, t->depth, t->target, t->format,
         b ? int(b->format) : 0, b ? b->aspect : 0u, b ? b->samples : 0u, tail);
  } else {
    blog("shadow slot t%d (stage %d, type %d) f%llu fs %016llx: %s - handle %#llx tic %u (finalized nvn fmt %#x): 1x1 "
         "depth dummy instead%s\n",
         index, stage, int(type), frame, fs, shadow_cause_text[cause], (unsigned long long)handle, pool_index,
         dead_format > 0 ? unsigned(dead_format - 1) : 0u, tail);
  }
}

}  // namespace

namespace {

// The render-scale table of a set: the pass's scale and offset, then one row
// per texture binding in use; returns the bytes in use.
// The render-scale table's parts: the pass's row (the default without a
// pass scale), then one row per texture of the stage's half.
const float *rscale_pass_row(const float *pass_scale) {
  static const float def[4] = {1, 1, 0, 0};
  return pass_scale ? pass_scale : def;
}
uint32_t rscale_rows(int ntex) { return uint32_t(std::min(std::max(ntex, 0), 64)); }
void rscale_row(int hf, uint32_t i, float row[4]) {
  row[0] = tex_sc[hf][i][0];
  row[1] = tex_sc[hf][i][1];
  row[2] = tex_fr[hf][i][0];
  row[3] = tex_fr[hf][i][1];
}

uint64_t rscale_table(uint8_t table[1056], const float *pass_scale, int hf, int ntex) {
  memcpy(table, rscale_pass_row(pass_scale), 16);
  const uint32_t rows = rscale_rows(ntex);
  for (uint32_t i = 0; i < rows; i++) {
    float row[4];
    rscale_row(hf, i, row);
    memcpy(table + 16 * (1 + i), row, 16);
  }
  return 16 * uint64_t(rows + 1);
}

void memo_store(set_memo &m, const memo_op *ops, uint32_t nw, uint32_t nd, VkDescriptorSet set, const void *tint,
                const uint8_t *rscale, uint64_t rscale_bytes, int stage, const maxwell_result *r) {
  m.valid = 1;
  m.nops = nw;
  m.ndyn = nd;
  m.gen = copy_gen();
  m.view_gen = vk_view_gen;
  m.ds_gen = ds_gen;
  m.set = set;
  memcpy(m.ops, ops, sizeof(memo_op) * nw);
  if (tint)
    memcpy(m.tint, tint, 64);
  else
    memset(m.tint, 0, 64);
  m.rscale_bytes = uint32_t(rscale_bytes);
  if (rscale_bytes) memcpy(m.rscale, rscale, rscale_bytes);
  m.driver_bytes = 0;
  for (uint32_t i = 0; i < nw; i++)
    if (ops[i].kind == MK_DRIVER) {
      const uint32_t k = driver_count(stage, r);
      memcpy(m.driver, storage_of(stage < ST_STAGES ? stage : 0), sizeof(st_range) * k);
      m.driver_bytes = uint32_t(sizeof(st_range)) * k;
    }
}

// The memo's rarer bindings: program constants, the render-scale table and
// the driver buffer; true when this draw's inputs make the same.
__attribute__((noinline)) bool memo_other_same(const set_memo &m, const memo_op &op, int stage,
                                                const maxwell_result *r, const float *pass_scale, uint64_t *reused) {
  const int sg = stage < ST_STAGES ? stage : 0;
  switch (op.kind) {
    case MK_CONST: {
      const program_host *host = st.program;
      const program_stage *ps = host && sg < NVN_STAGES ? &host->stages[sg] : nullptr;
      const uint64_t at = ps && ps->const_offset ? ps->code + ps->const_offset : 0;
      uint64_t length = ps && ps->const_size ? ps->const_size : 16;
      if (length < shader_size(r, 1)) length = shader_size(r, 1);
      if (at != op.a || length != op.shader_bytes) return false;
      if (at) ++*reused;
      return true;
    }
    case MK_RSCALE: {
      // The table the draw would make, compared row by row where it would
      // be made from (the pass's scale, then each texture's row) without
      // making it.
      const uint32_t rows = rscale_rows(r ? r->tex_count : 0);
      if (16 * (rows + 1) != m.rscale_bytes || !same_bytes(rscale_pass_row(pass_scale), m.rscale, 16)) return false;
      const int hf = half(stage);
      for (uint32_t i = 0; i < rows; i++) {
        float row[4];
        rscale_row(hf, i, row);
        if (!same_bytes(row, m.rscale + 16 * (1 + i), 16)) return false;
      }
      return true;
    }
    case MK_DRIVER: {
      const uint32_t k = driver_count(stage, r);
      if (uint32_t(sizeof(st_range)) * k != m.driver_bytes ||
          !same_bytes(storage_of(sg), m.driver, uint32_t(sizeof(st_range)) * k))
        return false;
      ++*reused;
      return true;
    }
    default:
      return false;
  }
}

// The memo's set for this draw's inputs, with the dynamic offsets appended;
// null when an input differs in a way that needs a set of its own.
VkDescriptorSet memo_find(set_memo &m, int stage, const maxwell_result *r, const float *pass_scale, const void *tint,
                          const VkDescriptorImageInfo *image_infos, uint32_t *offsets, uint32_t *count) {
  const uint64_t gen = copy_gen();
  if (m.gen != gen || m.view_gen != vk_view_gen || m.ds_gen != ds_gen) return VK_NULL_HANDLE;
  if (m.ndyn && (!offsets || !count)) return VK_NULL_HANDLE;
  const st_range *uniforms = st.uniform[stage < ST_STAGES ? stage : 0];
  uint64_t reused = 0;
  uint32_t moved[PROG_MAX_BINDINGS], nmoved = 0;
  // The dynamic offsets go straight to their places as the walk finds them:
  // a draw that does not find the set writes its own over them.
  uint32_t *const at = m.ndyn ? offsets + *count : nullptr;
  for (uint32_t i = 0; i < m.nops; i++) {
    const memo_op &op = m.ops[i];
    if (op.kind == MK_UNIFORM) {
      const st_range &u = uniforms[op.slot];
      if (u.address == op.a && u.size == op.b) {
        reused += u.address != 0;
        if (op.dyn >= 0) at[op.dyn] = uint32_t(op.offset);
        continue;
      }
      if (!u.address || !op.a || op.dyn < 0) return VK_NULL_HANDLE;
      // A moved range keeps the set when its copy lands in the buffer the
      // set was written with: only its dynamic offset changes. The copy
      // cache is looked up here (a hit is what a move mostly finds); a miss
      // makes the copy as any bind would.
      const uint64_t length = uniform_length(u, op.shader_bytes, op.dynamic_length);
      vk_slice s;
      if (const vk_slice *hit = gcopy_hit(u.address, length, gen)) {
        s = *hit;
        prof_cb_reused++;
      } else {
        s = gcopy_copy(u.address, length);
      }
      if (s.buffer != op.buffer || ub_range(length) != op.range) return VK_NULL_HANDLE;
      at[op.dyn] = uint32_t(s.offset);
      moved[nmoved++] = i;
      continue;
    }
    if (op.dyn >= 0) at[op.dyn] = uint32_t(op.offset);
    if (op.kind == MK_TINT) {
      // Every fragment set has one: compared here, not in the call below.
      static const uint8_t none[64] = {};
      if (!same_bytes(tint ? tint : none, m.tint, 64)) return VK_NULL_HANDLE;
    } else if (op.kind == MK_IMAGE) {
      if (!image_infos) return VK_NULL_HANDLE;
      const VkDescriptorImageInfo &ii = image_infos[op.slot];
      if (reinterpret_cast<uint64_t>(ii.sampler) != op.a || reinterpret_cast<uint64_t>(ii.imageView) != op.b)
        return VK_NULL_HANDLE;
    } else if (op.kind != MK_ZERO && !memo_other_same(m, op, stage, r, pass_scale, &reused)) {
      return VK_NULL_HANDLE;
    }
  }
  // Everything matched: the uniform copies that moved take their new
  // offsets, and the set serves again.
  for (uint32_t k = 0; k < nmoved; k++) {
    memo_op &op = m.ops[moved[k]];
    const st_range &u = uniforms[op.slot];
    op.a = u.address;
    op.b = u.size;
    op.offset = at[op.dyn];
  }
  *count += m.ndyn;
  prof_cb_reused += reused;
  prof_sets_reused++;
  return m.set;
}

}  // namespace

void texture_info(int stage, const maxwell_result *r, int index, VkDescriptorImageInfo *out, float scale[2],
                  uint32_t size[2], float fraction[2]) {
  scale[0] = scale[1] = 1;
  size[0] = size[1] = 0;
  fraction[0] = fraction[1] = 1;
  const maxwell_tex_slot &rec = r->tex[index];
  const uint32_t type = rec.type;
  uint64_t handle = 0;
  const int o = int(rec.handle_offset);
  if (o >= 25 && o <= 287 && stage < ST_STAGES) handle = st.textures[stage][(o - 32) / 8];
  texture_host *t = nullptr;
  texture_pool_slot slot{};
  sampler_slot *samp = nullptr;
  bool in_pool = false;
  if (handle) {
    std::lock_guard<std::mutex> hold(g_pool_lock);
    const uint32_t ti = uint32_t(handle & 0xFFFFF), si = uint32_t(handle >> 20);
    if (st.texture_pool && ti < uint32_t(st.texture_pool->count)) {
      in_pool = true;
      texture_pool_slot *live = &st.texture_pool->slots[ti];
      // An in-between samples the entry its frame had, in every draw stage:
      // the game may have registered other textures in the slot for its
      // next frame since, and a geometry program sampling live would mix
      // that frame's texture into the other stages' recorded ones.
      const int kind = interp_texture_kind(stage);
      const void *use = (g_interp_log || g_interp_replaying) && kind >= 0 && g_interp_cbuf_hook
                            ? g_interp_cbuf_hook(kind, index, index, live, uint32_t(sizeof *live), 0)
                            : live;
      memcpy(&slot, use, sizeof slot);
      t = slot.texture;
      if (!t && slot.dead_format && use == live) nvn_dead_slot_sampled(live, ti);
    }
    if (st.sampler_pool && si < uint32_t(st.sampler_pool->count)) samp = &st.sampler_pool->slots[si];
  }
  VkImageView view = VK_NULL_HANDLE;
  bool int_tex = false;
  // A copy alias samples the image that holds the texture's contents.
  if (t && naliases > 0) t = alias_read(t);
  if (t) {
    view = memo_view(t, slot, type);
    // A bound target the draw samples reads its snapshot.
    if (nfeedback > 0) {
      if (const VkImageView snap = feedback_view_of(t))
        view = type == MAXWELL_TEX_2D ? snap : type == MAXWELL_TEX_2D_ARRAY ? vk_dummy_view(type) : view;
    }
    renderer_texture_scale(t, &scale[0], &scale[1]);
    renderer_texture_fraction(t, &fraction[0], &fraction[1]);
    size[0] = t->width;
    size[1] = t->height;
    const uint32_t f = slot.has_view && (slot.view.set_mask & NVN_VIEW_SET_FORMAT) ? uint32_t(slot.view.format) : t->format;
    int_tex = integer_format(f);
  }
  VkSampler sampler;
  if (samp) {
    // The slot's state is read and its Vulkan sampler cached under the pool
    // lock: a registration in between would otherwise be left with the
    // sampler of the state it replaced.
    std::lock_guard<std::mutex> hold(g_pool_lock);
    sampler = !rec.shadow && int_tex ? vk_sampler_nearest(samp) : vk_sampler(samp);
  } else {
    // A shadow slot without a sampler of the game's samples depth (its own
    // or the depth dummy) with no compare: depth formats need not filter
    // linearly, so it filters nearest.
    sampler = vk_default_sampler(int_tex || rec.shadow ? 0 : 1);
  }
  if (rec.shadow && !(view && t && vk_tex_depth_compare(t))) {
    const vk_texture *b = t ? t->backend : nullptr;
    int cause;
    if (!handle)
      cause = SC_NO_HANDLE;
    else if (!in_pool)
      cause = SC_PAST_POOL;
    else if (!t)
      cause = slot.dead_format ? SC_FINALIZED : SC_UNREGISTERED;
    else if (view && view != vk_dummy_view(type))
      cause = b && (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? SC_NO_COMPARE : SC_COLOUR;
    else if (b && b->samples > 1)
      cause = SC_MULTISAMPLE;
    else if (type == MAXWELL_TEX_2D_ARRAY && nfeedback > 0 && feedback_view_of(t))
      cause = SC_FEEDBACK_ARRAY;
    else if (!view)
      cause = SC_NO_VIEW;
    else
      cause = SC_TYPE_MISMATCH;
    shadow_slot_report(index, stage, type, cause, handle, uint32_t(handle & 0xFFFFF), t, slot.dead_format);
    view = vk_dummy_depth_view(type);
    if (!view) view = vk_dummy_view(type);
  }
  if (!view) view = vk_dummy_view(type);
  *out = VkDescriptorImageInfo{sampler, view, VK_IMAGE_LAYOUT_GENERAL};
}

namespace {

// The set built from the bindings (see stage_set); a large frame, kept out of
// the memo's way.
__attribute__((noinline)) VkDescriptorSet build_set(program_rec *program, VkDescriptorSetLayout layout, uint32_t set,
                                                     int stage, const maxwell_result *r, const float *pass_scale,
                                                     const void *tint, const uint32_t *dispatch,
                                                     const VkDescriptorImageInfo *image_infos, uint32_t *offsets,
                                                     uint32_t *count) {
  // Each write's binding and type; the Vulkan writes themselves are made
  // only when the set is not found again (most draws find it).
  struct write_of {
    uint32_t binding, type;
  } writes[PROG_MAX_BINDINGS];
  VkDescriptorBufferInfo buffers[PROG_MAX_BINDINGS];
  VkDescriptorImageInfo images[PROG_MAX_BINDINGS];
  uint32_t nw = 0;
  const int hf = half(stage);
  const int sg = stage < ST_STAGES ? stage : 0;
  const int ntex = r ? r->tex_count : 0;
  int rscale_binding = -1, rscale_write = -1;
  // What the memo will hold of each binding; `memo_ok` drops when one of
  // them is of a kind it cannot tell.
  memo_op ops[PROG_MAX_BINDINGS];
  bool memo_ok = set <= 1 && (stage <= 2 || stage == NVN_STAGE_COMPUTE) && !g_interp_log && !g_interp_replaying &&
                 !(r && r->gmem_access && gmem_mode() == GMEM_MODE_LAZY);
  for (int i = 0; i < program->nbindings && nw < PROG_MAX_BINDINGS; i++) {
    const refl_binding &rb = program->bindings[i];
    if (rb.set != set) continue;
    const uint32_t b = rb.binding, type = rb.type;
    writes[nw] = {b, type};
    ops[nw] = memo_op{};
    ops[nw].dyn = -1;
    if (type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER && b >= 32) {
      const int ti = int(b) - 32;
      if (b <= 95 && image_infos && ti < ntex) {
        images[nw] = image_infos[ti];
        ops[nw].kind = MK_IMAGE;
        ops[nw].slot = uint16_t(ti);
        ops[nw].a = reinterpret_cast<uint64_t>(images[nw].sampler);
        ops[nw].b = reinterpret_cast<uint64_t>(images[nw].imageView);
      } else if (ti < ntex) {
        memo_ok = false;
        float sc[2], fr[2];
        uint32_t wh[2];
        texture_info(stage, r, ti, &images[nw], sc, wh, fr);
        if (b <= 95) {
          memcpy(tex_sc[hf][ti], sc, 8);
          memcpy(tex_wh[hf][ti], wh, 8);
          memcpy(tex_fr[hf][ti], fr, 8);
        }
      } else {
        images[nw] = VkDescriptorImageInfo{vk_default_sampler(1), vk_dummy_view(1), VK_IMAGE_LAYOUT_GENERAL};
        // A binding past the shader's textures: the same dummy every time.
        ops[nw].kind = MK_ZERO;
        if (ti < 64) {
          tex_sc[hf][ti][0] = tex_sc[hf][ti][1] = 1;
          tex_wh[hf][ti][0] = tex_wh[hf][ti][1] = 0;
          tex_fr[hf][ti][0] = tex_fr[hf][ti][1] = 1;
        }
      }
      nw++;
    } else if (type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE && b >= 32) {
      const int ii = int(b) - 32;
      VkImageView view = VK_NULL_HANDLE;
      const bool resolved = stage == NVN_STAGE_COMPUTE && image_infos && ii < ntex && ii < MAXWELL_TEX_SLOTS;
      if (!resolved) memo_ok = false;
      if (resolved) {
        // The dispatch resolved its storage views already.
        view = image_infos[ii].imageView;
        ops[nw].kind = MK_IMAGE;
        ops[nw].slot = uint16_t(ii);
        ops[nw].b = reinterpret_cast<uint64_t>(view);
      } else if (ii < ntex) {
        const int o = int(r->tex[ii].handle_offset);
        if (o >= 281 && o <= 351) {
          const uint64_t handle = st.images[sg][(o - 288) / 8 < 0 ? 0 : (o - 288) / 8];
          std::lock_guard<std::mutex> hold(g_pool_lock);
          const uint32_t ti = uint32_t(handle & 0xFFFFF);
          if (handle && st.texture_pool && ti < uint32_t(st.texture_pool->count) && st.texture_pool->slots[ti].texture) {
            texture_pool_slot &s = st.texture_pool->slots[ti];
            view = vk_storage_view(s.texture, &s.view, s.has_view, r->tex[ii].type);
          }
        }
      }
      images[nw] = VkDescriptorImageInfo{VK_NULL_HANDLE, view, VK_IMAGE_LAYOUT_GENERAL};
      nw++;
    } else if ((type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) &&
               b <= 16) {
      vk_slice s{};
      uint64_t length = 0;
      memo_op &op = ops[nw];
      if (b == 0) {
        uint32_t n;
        s = stage == NVN_STAGE_COMPUTE ? driver_cbuf_compute(r, dispatch, &n) : driver_cbuf(stage, r, &n);
        length = n;
        op.kind = MK_DRIVER;
        // A dispatch's driver buffer carries its group counts too.
        if (!cbuf_lean() || stage == NVN_STAGE_COMPUTE) memo_ok = false;
      } else if (b == 1) {
        const program_host *host = st.program;
        const program_stage *ps = host && sg < NVN_STAGES ? &host->stages[sg] : nullptr;
        length = ps && ps->const_size ? ps->const_size : 16;
        if (length < shader_size(r, 1)) length = shader_size(r, 1);
        if (ps && ps->const_offset)
          s = gcopy_copy(ps->code + ps->const_offset, length);
        else
          s = zeros(length);
        op.kind = MK_CONST;
        op.a = ps && ps->const_offset ? ps->code + ps->const_offset : 0;
        op.shader_bytes = uint32_t(length);
      } else if (b == 2) {
        length = shader_size(r, 2);
        s = zeros(length);
        op.kind = MK_ZERO;
      } else {
        const st_range &u = st.uniform[sg][b - 3];
        const uint32_t n = shader_size(r, b);
        const bool dynamic = r && (r->cb_dynamic_mask & (1u << b));
        op.kind = MK_UNIFORM;
        op.slot = uint16_t(b - 3);
        op.shader_bytes = n;
        op.dynamic_length = dynamic;
        op.a = u.address;
        op.b = u.size;
        if (!u.address) {
          length = n;
          s = zeros(length);
        } else {
          length = uniform_length(u, n, dynamic);
          const void *src = reinterpret_cast<const void *>(u.address);
          // An in-between's draw binds the bytes its frame bound, in every
          // draw stage: the game has written its next frame's constants
          // since, and a geometry program reading them live would place
          // that frame's geometry among the other stages' recorded ones.
          const int kind = interp_uniform_kind(stage);
          const void *use =
              (g_interp_log || g_interp_replaying) && kind >= 0 && g_interp_cbuf_hook && vk_guest_span_ok(u.address, length)
                  ? g_interp_cbuf_hook(kind, int(b), int(b - 3), src, uint32_t(length), n < length ? n : 0)
                  : src;
          if (use != src) {
            // Recorded or blended bytes of an in-between: uploaded as they are.
            s = vk_transient(length, 256);
            memcpy(s.host, use, length);
          } else {
            s = gcopy_copy(u.address, length);
          }
          scan_copy(r, u.address, length, s);
        }
      }
      buffers[nw] = VkDescriptorBufferInfo{s.buffer, s.offset, ub_range(length)};
      nw++;
    } else if (type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER && (b == SHADER_BIND_GMEM || b == SHADER_BIND_GFAST)) {
      memo_ok = false;
      if (b == SHADER_BIND_GFAST && gmir_on())
        gmir_info(&buffers[nw]);
      else if (b == SHADER_BIND_GFAST)
        gfast_info(&buffers[nw]);
      else
        gmem_info(&buffers[nw]);
      nw++;
    } else if ((type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) &&
               (b == SHADER_BIND_RSCALE || b == SHADER_BIND_TINT || b == SHADER_BIND_GMAP)) {
      // Filled in the second pass (the render-scale table needs the texture
      // rows written above).
      if (b == SHADER_BIND_RSCALE) {
        rscale_binding = int(b);
        rscale_write = int(nw);
        ops[nw].kind = MK_RSCALE;
      } else if (b == SHADER_BIND_TINT) {
        uint8_t bytes[64] = {};
        if (tint) memcpy(bytes, tint, 64);
        const vk_slice s = upload_dedupe(copy_dedupe[2], bytes, 64, false);
        buffers[nw] = VkDescriptorBufferInfo{s.buffer, s.offset, 64};
        ops[nw].kind = MK_TINT;
      } else {
        memo_ok = false;
        // The storage map: a dispatch's (the fast storage's or the mirror's,
        // filled by the dispatch), else the mirror's copies for graphics
        // stages.
        vk_slice s = zeros(272);
        if (stage == NVN_STAGE_COMPUTE)
          memcpy(s.host, &gmap_tab, sizeof gmap_tab);
        else if (gmir_on())
          gmir_table(sg, st.storage[sg], st.uniform[sg], false, VK_NULL_HANDLE, reinterpret_cast<uint32_t *>(s.host));
        buffers[nw] = VkDescriptorBufferInfo{s.buffer, s.offset, ub_range(272)};
      }
      nw++;
    } else {
      memo_ok = false;
    }
  }
  // Rows past the textures in use stay zero; they are cleared only where
  // the whole table is compared or uploaded.
  uint8_t table[1056];
  uint64_t used = 0;
  if (rscale_binding >= 0) {
    used = rscale_table(table, pass_scale, hf, ntex);
    const uint32_t rows = uint32_t(used / 16 - 1);
    vk_slice s;
    if (!cbuf_lean()) {
      memset(table + used, 0, sizeof table - used);
      s = upload_dedupe(copy_dedupe[hf == 0 ? 1 : 0], table, sizeof table, false);
    } else {
      // Only the rows in use can differ: the rest are zero in every table
      // kept here.
      rscale_last &e = rscale_dedupe[hf == 0 ? 1 : 0];
      const uint64_t gen = copy_gen();
      if (e.copy.buffer && e.gen == gen && e.count == rows && memcmp(e.data, table, used) == 0) {
        s = e.copy;
      } else {
        memset(table + used, 0, sizeof table - used);
        s = vk_transient(sizeof table, 256);
        memcpy(s.host, table, sizeof table);
        e.gen = gen;
        e.count = rows;
        memcpy(e.data, table, sizeof table);
        e.copy = s;
      }
    }
    buffers[rscale_write] = VkDescriptorBufferInfo{s.buffer, s.offset, ub_range(1056)};
  }
  // Dynamic uniform buffers: their offsets move into the offset list, in
  // binding order (a handful, nearly always in order already: placed by
  // insertion as they are found).
  uint32_t dyn[PROG_MAX_BINDINGS], nd = 0;
  for (uint32_t i = 0; i < nw; i++) {
    if (writes[i].type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) continue;
    uint32_t at = nd++;
    for (; at > 0 && writes[dyn[at - 1]].binding > writes[i].binding; at--) dyn[at] = dyn[at - 1];
    dyn[at] = i;
  }
  for (uint32_t i = 0; i < nw; i++) {
    ops[i].buffer = buffers[i].buffer;
    ops[i].offset = buffers[i].offset;
    ops[i].range = uint32_t(buffers[i].range);
  }
  if (nd) {
    if (!offsets || !count) {
      rt_fatal_msg("stage_set: dynamic buffers without an offset array\n");
      rt_fatal_trace();
    }
    for (uint32_t i = 0; i < nd; i++) {
      offsets[(*count)++] = uint32_t(buffers[dyn[i]].offset);
      buffers[dyn[i]].offset = 0;
      ops[dyn[i]].dyn = int8_t(i);
    }
  }
  // Set reuse: with every uniform buffer's offset moved into the dynamic
  // offsets, draws of one program in one submission mostly write the same
  // descriptors; the set written for the last of them serves again.
  set_reuse_rec *reuse = nullptr;
  write_key keys[PROG_MAX_BINDINGS];
  const uint64_t gen = vk_pending_seq();
  if (set <= 1 && (program->dyn_offsets || (stage == NVN_STAGE_COMPUTE && compute_set_reuse()))) {
    for (uint32_t i = 0; i < nw; i++) {
      write_key &k = keys[i];
      k.binding = writes[i].binding;
      k.type = writes[i].type;
      if (is_image(k.type)) {
        k.a = reinterpret_cast<uint64_t>(images[i].sampler);
        k.b = reinterpret_cast<uint64_t>(images[i].imageView);
        k.c = uint64_t(images[i].imageLayout);
      } else {
        k.a = reinterpret_cast<uint64_t>(buffers[i].buffer);
        k.b = buffers[i].offset;
        k.c = buffers[i].range;
      }
    }
    if (!program->set_reuse[set]) {
      program->set_reuse[set] = calloc(1, sizeof(set_reuse_rec));
      if (!program->set_reuse[set]) {
        rt_fatal_msg("[vk] out of memory for a set-reuse record\n");
        rt_fatal_trace();
      }
    }
    reuse = static_cast<set_reuse_rec *>(program->set_reuse[set]);
    if (reuse->gen == gen && reuse->view_gen == vk_view_gen && reuse->ds_gen == ds_gen && reuse->count == nw &&
        memcmp(reuse->keys, keys, nw * sizeof(write_key)) == 0) {
      prof_sets_reused++;
      if (memo_ok) memo_store(reuse->memo, ops, nw, nd, reuse->set, tint, table, used, stage, r);
      else reuse->memo.valid = 0;
      return reuse->set;
    }
  }
  VkDescriptorSet ds = vk_alloc_set(layout);
  VkWriteDescriptorSet vk_writes[PROG_MAX_BINDINGS];
  for (uint32_t i = 0; i < nw; i++) {
    VkWriteDescriptorSet &w = vk_writes[i];
    w = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = ds;
    w.dstBinding = writes[i].binding;
    w.descriptorCount = 1;
    w.descriptorType = VkDescriptorType(writes[i].type);
    if (is_image(writes[i].type))
      w.pImageInfo = &images[i];
    else
      w.pBufferInfo = &buffers[i];
  }
  if (nw) rec_UpdateDescriptorSets(nw, vk_writes);
  prof_sets_new++;
  if (reuse) {
    reuse->gen = gen;
    reuse->view_gen = vk_view_gen;
    reuse->ds_gen = ds_gen;
    reuse->count = nw;
    reuse->set = ds;
    memcpy(reuse->keys, keys, nw * sizeof(write_key));
    if (memo_ok)
      memo_store(reuse->memo, ops, nw, nd, ds, tint, table, used, stage, r);
    else
      reuse->memo.valid = 0;
  }
  return ds;
}

}  // namespace

VkDescriptorSet stage_set(program_rec *program, VkDescriptorSetLayout layout, uint32_t set, int stage,
                          const maxwell_result *r, const float *pass_scale, const void *tint, const uint32_t *dispatch,
                          const VkDescriptorImageInfo *image_infos, uint32_t *offsets, uint32_t *count) {
  if (set <= 1 && program->set_reuse[set] && !g_interp_log && !g_interp_replaying) {
    set_memo &m = static_cast<set_reuse_rec *>(program->set_reuse[set])->memo;
    if (m.valid) {
      const VkDescriptorSet found = memo_find(m, stage, r, pass_scale, tint, image_infos, offsets, count);
      if (found) return found;
    }
  }
  return build_set(program, layout, set, stage, r, pass_scale, tint, dispatch, image_infos, offsets, count);
}

namespace {

// The statistics line's binding figures: constant blocks copied and reused,
// sets written and reused, views made, and the texture checks the texture
// facts ran, each since the last take (the counters only grow: their other
// readers take differences too).
void bind_take(vk_exec_stats *out) {
  struct totals {
    uint64_t cb_reused, cb_copied, sets_reused, sets_new, views, checks, samples, full, full_bytes, dyn, unwritten;
  };
  static totals last{};
  const totals now{prof_cb_reused,
                   prof_cb_copied,
                   prof_sets_reused,
                   prof_sets_new,
                   prof_views_created.load(std::memory_order_relaxed),
                   prof_tex_checks.load(std::memory_order_relaxed),
                   prof_tex_samples.load(std::memory_order_relaxed),
                   prof_tex_full.load(std::memory_order_relaxed),
                   prof_tex_full_bytes.load(std::memory_order_relaxed),
                   prof_tex_dyn.load(std::memory_order_relaxed),
                   prof_tex_watch_skips.load(std::memory_order_relaxed)};
  const auto since = [](uint64_t a, uint64_t b) { return a >= b ? a - b : a; };
  out->cbuf_reused = since(now.cb_reused, last.cb_reused);
  out->cbuf_copied = since(now.cb_copied, last.cb_copied);
  out->sets_reused = since(now.sets_reused, last.sets_reused);
  out->sets_written = since(now.sets_new, last.sets_new);
  out->views_created = since(now.views, last.views);
  out->tex_checks = since(now.checks, last.checks);
  out->tex_samples = since(now.samples, last.samples);
  out->tex_full = since(now.full, last.full);
  out->tex_full_mb = double(since(now.full_bytes, last.full_bytes)) / 1048576.0;
  out->tex_dynamic = since(now.dyn, last.dyn);
  out->tex_unwritten = since(now.unwritten, last.unwritten);
  last = now;
}

struct hooks {
  hooks() { exec_stats_add_take(bind_take); }
} g_hooks;

}  // namespace
