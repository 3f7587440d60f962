// Texture change detection and uploads (see vk_upload.h).
#include "nvn/vulkan/textures/vk_upload.h"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "nvn/records/nvn_formats.h"
#include "nvn/records/pool_records.h"
#include "nvn/records/texture_records.h"
#include "nvn/vulkan/submit/slow_count.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/textures/astc_decode.h"
#include "nvn/vulkan/textures/bc_decode.h"
#include "nvn/vulkan/textures/tegra_layout.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/device/vk_fault.h"
#include "nvn/vulkan/textures/vk_formats.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/textures/vk_tex_hash.h"
#include "nvn/vulkan/textures/vk_textures.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(ulog, "[vk] ");

uint64_t full_hash_budget = TEX_FULL_HASH_BUDGET, full_hash_budget_frame = 0;
std::atomic<uint64_t> prof_tex_checks{0}, prof_tex_samples{0}, prof_tex_full{0}, prof_tex_full_bytes{0},
    prof_tex_dyn{0}, prof_tex_watch_skips{0};
uint8_t g_tex_upload_timing = 0;
std::atomic<uint64_t> prof_tex_upload_ns{0};

namespace {

// Guards every record's pending-frame fields against the movie thread.
std::mutex pending_lock;

// The frame whose spare full-hash allowance is spent (see check).
uint64_t spare_frame = UINT64_MAX;

// Switches read once: -1 unread, then 0 or 1.
struct once_switch {
  std::atomic<int> v{-1};
  // `numeric`: "0" (atoi 0) turns off a switch that is on by default;
  // otherwise set means present and not empty.
  bool get(const char *name, bool numeric) {
    int x = v.load(std::memory_order_relaxed);
    if (x < 0) {
      const char *e = getenv(name);
      x = numeric ? !(e && *e && atoi(e) == 0) : (e && *e);
      v.store(x, std::memory_order_relaxed);
    }
    return x != 0;
  }
};
once_switch g_fullhash, g_watch, g_fasthash;

inline void count(std::atomic<uint64_t> &c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The movie formats NV12 frames can be converted into on the GPU.
bool movie_format(uint32_t f) {
  return f == VK_FORMAT_R8G8B8A8_UNORM || f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_B8G8R8A8_UNORM ||
         f == VK_FORMAT_B8G8R8A8_SRGB;
}

// The movie thread's writes to a record: the pending frame under the lock,
// and the ownership flag, which the render thread reads without it.
void store_pending(vk_texture *r, void *pixels, uint32_t w, uint32_t h, uint32_t stride, bool nv12, uint32_t uv) {
  {
    std::lock_guard<std::mutex> g(pending_lock);
    free(r->pending);
    r->pending_w = w;
    r->pending_h = h;
    r->pending_stride = stride;
    r->pending_nv12 = nv12;
    r->pending_uv = uv;
    __atomic_store_n(&r->pending, pixels, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&r->gpu_owned, uint8_t{1}, __ATOMIC_RELAXED);
}

void *copy_of(const void *src, uint64_t bytes) {
  void *p = malloc(bytes ? bytes : 1);
  if (!p) {
    RT_LOG_CAPPED(10, ulog, "movie frame of %llu bytes: out of memory, dropped\n", (unsigned long long)bytes);
    return nullptr;
  }
  if (bytes) memcpy(p, src, bytes);
  return p;
}

// Step 2 of vk_tex: the pending movie frame into the image.
void apply_pending(vk_texture *r) {
  void *pixels;
  uint32_t w, h, stride, uv;
  bool nv12;
  {
    std::lock_guard<std::mutex> g(pending_lock);
    pixels = r->pending;
    if (!pixels) return;
    w = r->pending_w;
    h = r->pending_h;
    stride = r->pending_stride;
    nv12 = r->pending_nv12;
    uv = r->pending_uv;
    __atomic_store_n(&r->pending, nullptr, __ATOMIC_RELAXED);
  }
  if (nv12) {
    if (vk_upload_convert_nv12) vk_upload_convert_nv12(r, pixels, w, h, stride, uv);
    free(pixels);
    return;
  }
  const uint32_t rows = std::min(h, r->height), cols = std::min(w, r->width);
  // A copy of stride / 4 texels a row must stay inside the frame's bytes,
  // which holds only for 4-byte colour texels and rows no shorter than the
  // copy; anything else would read past the frame.
  if (!r->image || rows == 0 || cols == 0 || uint64_t{stride} < uint64_t{cols} * 4 ||
      vk_color_bytes(VkFormat(r->format)) != 4 || r->aspect != VK_IMAGE_ASPECT_COLOR_BIT || r->samples > 1) {
    RT_LOG_CAPPED(10, ulog, "movie frame %ux%u (stride %u) does not fit its texture (%ux%u, vk format %u): dropped\n",
                  w, h, stride, r->width, r->height, r->format);
    free(pixels);
    return;
  }
  const vk_slice s = vk_transient_copy(pixels, uint64_t{stride} * rows, 64);
  free(pixels);
  VkBufferImageCopy region{};
  region.bufferOffset = s.offset;
  region.bufferRowLength = stride / 4;
  region.bufferImageHeight = 0;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {cols, rows, 1};
  const VkCommandBuffer cb = vk_upload_cmd();
  // A second frame in one submission: its copy must follow the first.
  if (r->upload_seq == vk_pending_seq()) vk_full_barrier(cb);
  r->upload_seq = vk_pending_seq();
  vk_dl_note_upload(r->image, cols, rows, 0);
  rec_CmdCopyBufferToImage(cb, s.buffer, r->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

// Bytes of game memory from the texture's address that its uploads read:
// the whole block-linear layout, or for a linear texture every level's rows
// `stride` bytes apart (which need not match the block-linear size).
uint64_t source_span(const texture_host *t) {
  const tegra_layout &l = t->layout;
  if (!(t->flags & NVN_TEXTURE_FLAG_LINEAR)) return tegra_total_size(&l);
  const uint32_t bpb = l.format->bytes_per_block;
  const uint32_t levels = std::min<uint32_t>(l.levels, 32);
  uint64_t end = 0;
  for (uint32_t n = 0; n < levels; n++) {
    tegra_level_rec lv{};
    tegra_level(&lv, &l, n);
    const uint64_t rows = sat_add(sat_mul(lv.blocks_high - 1, t->stride), uint64_t{lv.blocks_wide} * bpb);
    end = std::max(end, sat_add(lv.offset, rows));
  }
  const uint32_t layers = std::max<uint32_t>(l.layers, 1);
  return sat_add(sat_mul(layers - 1, tegra_layer_size(&l)), end);
}

// The span must lie in guest memory and, when the texture names its pool,
// inside the pool: a layout larger than its storage is never read.
bool source_ok(const texture_host *t, uint64_t span) {
  const uint64_t a = t->guest_addr;
  if (!vk_guest_span_ok(a, span)) {
    RT_LOG_CAPPED(20, ulog, "texture %ux%u fmt %#x at %llx (%llu bytes) lies outside guest memory: not uploaded\n",
                  t->width, t->height, t->format, (unsigned long long)a, (unsigned long long)span);
    return false;
  }
  if (t->pool) {
    const uint64_t base = t->pool_base, size = t->pool_size;
    if (a < base || a - base > size || span > size - (a - base)) {
      RT_LOG_CAPPED(20, ulog,
                    "texture %ux%u fmt %#x at %llx needs %llu bytes, more than its pool (%llx, %llu bytes) holds: "
                    "not uploaded\n",
                    t->width, t->height, t->format, (unsigned long long)a, (unsigned long long)span,
                    (unsigned long long)base, (unsigned long long)size);
      return false;
    }
  }
  return true;
}

// Scratch for levels that are deswizzled before decoding or widening; only
// the thread that executes graphics work uploads.
std::vector<uint8_t> g_scratch;

uint8_t *scratch(uint64_t bytes) {
  if (g_scratch.size() < bytes) g_scratch.resize(bytes);
  return g_scratch.data();
}

void log_short(const texture_host *t, uint32_t level, uint32_t layer, uint64_t left, const char *what) {
  RT_LOG_CAPPED(20, ulog, "texture %ux%u fmt %#x level %u layer %u: %s (%llu bytes of storage left): not uploaded\n",
                t->width, t->height, t->format, level, layer, what, (unsigned long long)left);
}

// Packed rows of one level from the game's storage at `src` (`left` bytes
// of the checked span remain from there).
bool read_level(const texture_host *t, const uint8_t *src, uint64_t left, uint8_t *dst, const tegra_level_rec &lv,
                uint32_t depth, uint32_t bpb) {
  const uint64_t row_bytes = uint64_t{lv.blocks_wide} * bpb;
  if (t->flags & NVN_TEXTURE_FLAG_LINEAR) {
    if (sat_add(sat_mul(lv.blocks_high - 1, t->stride), row_bytes) > left) return false;
    for (uint32_t y = 0; y < lv.blocks_high; y++) memcpy(dst + y * row_bytes, src + y * t->stride, row_bytes);
    return true;
  }
  return tegra_deswizzle(src, left, dst, lv.blocks_wide, lv.blocks_high, depth, bpb, lv.block_height_log2,
                         lv.block_depth_log2);
}

// What every copy of one upload shares.
struct upload_ctx {
  const texture_host *t;
  vk_texture *r;
  VkCommandBuffer cb;
  uint32_t bpb, bw, bh;
  bool decoded, widen, is_3d, is_1d;
  uint32_t aspect;
};

// Rows [row0, row0 + part.blocks_high) of level n of layer i into the
// image: `part` is the level's record with its block rows (and texel
// height) cut to the part, `src` the first of those rows in game memory,
// `left` the bytes of the checked span from there. False when the storage
// is too short or the decoder refuses the blocks (logged).
bool copy_part(const upload_ctx &c, uint32_t i, uint32_t n, const tegra_level_rec &part, uint32_t row0,
               const uint8_t *src, uint64_t left) {
  const texture_host *t = c.t;
  vk_texture *r = c.r;
  const uint32_t iw = std::max<uint32_t>(r->width >> n, 1), ih = std::max<uint32_t>(r->height >> n, 1);
  const uint64_t y0 = uint64_t{row0} * c.bh;
  if (y0 >= ih) return true;  // below the image: nothing to show
  VkBufferImageCopy region{};
  vk_slice s{};
  if (c.decoded) {
    const uint64_t packed = uint64_t{part.blocks_wide} * c.bpb * part.blocks_high;
    uint8_t *blocks = scratch(packed);
    if (!read_level(t, src, left, blocks, part, 1, c.bpb)) {
      log_short(t, n, i, left, "shorter than the level");
      return false;
    }
    const uint64_t texel = r->bc_kind == BC_KIND_BC6H_UFLOAT || r->bc_kind == BC_KIND_BC6H_SFLOAT ? 8 : 4;
    s = vk_transient(uint64_t{part.width} * part.height * texel, 64);
    const bool ok = r->bc_kind ? bc_decode(r->bc_kind, blocks, packed, part.width, part.height, s.host)
                               : astc_decode_ldr(blocks, packed, part.width, part.height, r->astc_bw, r->astc_bh,
                                                 r->astc_srgb, s.host);
    if (!ok) {
      log_short(t, n, i, left, "blocks the decoder refuses");
      return false;
    }
    region.bufferRowLength = part.width;
    region.bufferImageHeight = part.height;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, n, i, 1};
    region.imageExtent = {std::min(part.width, iw), std::min<uint32_t>(part.height, uint32_t(ih - y0)), 1};
  } else {
    const uint32_t depth = part.depth;
    const uint64_t texels = uint64_t{depth} * part.blocks_high * part.blocks_wide;
    s = vk_transient(texels * (c.widen ? 4 : c.bpb), 64);
    uint8_t *dst = c.widen ? scratch(texels * 3) : s.host;
    if (!read_level(t, src, left, dst, part, depth, c.bpb)) {
      log_short(t, n, i, left, "shorter than the level");
      return false;
    }
    if (c.widen) {
      uint8_t *out = s.host;
      for (uint64_t k = 0; k < texels; k++, dst += 3, out += 4) {
        out[0] = dst[0];
        out[1] = dst[1];
        out[2] = dst[2];
        out[3] = 255;
      }
    }
    region.bufferRowLength = c.bw * part.blocks_wide;
    region.bufferImageHeight = c.bh * part.blocks_high;
    region.imageSubresource = {c.aspect, n, c.is_3d ? 0 : i, 1};
    region.imageExtent = {std::min(part.width, iw), c.is_1d ? 1 : std::min<uint32_t>(part.height, uint32_t(ih - y0)),
                          c.is_3d ? depth : 1};
  }
  region.bufferOffset = s.offset;
  region.imageOffset = {0, int32_t(y0), 0};
  vk_dl_note_upload(r->image, region.imageExtent.width, region.imageExtent.height, n);
  rec_CmdCopyBufferToImage(c.cb, s.buffer, r->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  return true;
}

// How a level's storage splits into bands of whole rows: `unit` bytes hold
// `rows` block rows (a row of blocks of the block-linear layout, or one
// linear row). False when the level does not split so simply (several
// slices, linear rows closer than a row's bytes): it is copied whole.
bool level_bands(const texture_host *t, const tegra_level_rec &lv, uint32_t bpb, uint64_t *unit, uint64_t *rows) {
  if (lv.depth != 1 || lv.block_depth_log2 != 0 || lv.blocks_high == 0) return false;
  const uint64_t row_bytes = uint64_t{lv.blocks_wide} * bpb;
  if (t->flags & NVN_TEXTURE_FLAG_LINEAR) {
    if (t->stride == 0 || t->stride < row_bytes) return false;
    *unit = t->stride;
    *rows = 1;
    return true;
  }
  if (lv.block_height_log2 > 28) return false;
  *unit = tegra_level_span(lv.blocks_wide, 1, 1, bpb, lv.block_height_log2, 0);
  *rows = uint64_t{8} << lv.block_height_log2;
  return *unit != 0 && *unit != UINT64_MAX;
}

// Bytes of game memory one level of one layer occupies from its offset.
uint64_t level_bytes(const texture_host *t, const tegra_level_rec &lv, uint32_t bpb) {
  if (t->flags & NVN_TEXTURE_FLAG_LINEAR)
    return sat_add(sat_mul(lv.blocks_high - 1, t->stride), uint64_t{lv.blocks_wide} * bpb);
  return tegra_level_span(lv.blocks_wide, lv.blocks_high, lv.depth, bpb, lv.block_height_log2,
                          lv.block_depth_log2);
}

// Most written runs one upload takes apart; past them the rest of the
// texture counts as written (still correct, only more is copied).
constexpr int k_max_runs = 64;

// Step 12's copies: every layer and level the image has, from the checked
// span of `span` bytes at the texture's address. With `runs` (byte offsets
// from the texture's address, in order), only the bands of rows that hold
// written bytes are copied; the rest of the image keeps what it has.
void upload(const texture_host *t, vk_texture *r, uint64_t F, uint64_t span, const pt_run *runs = nullptr,
            int nruns = 0) {
  if (!runs) slow_note_upload(span);
  // Copies into a multisampled image are invalid, and depth-stencil images
  // take no copies from game memory.
  if (!r->image || r->samples > 1 || r->aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) return;
  const tegra_layout &l = t->layout;
  uint32_t layers = std::max<uint32_t>(l.layers, 1);
  if (layers > r->layers && r->depth == 1) layers = r->layers;
  const uint32_t levels = std::min(l.levels, r->levels);
  if (layers == 0 || levels == 0) return;

  const format_info &row = *l.format;
  upload_ctx c{};
  c.t = t;
  c.r = r;
  c.cb = vk_upload_cmd();
  c.bpb = row.bytes_per_block;
  c.bw = std::max<uint32_t>(row.block_width, 1);
  c.bh = std::max<uint32_t>(row.block_height, 1);
  c.decoded = r->astc_bw || r->bc_kind;
  c.widen = (F & FMT_WIDEN3) && c.bpb == 3;
  c.is_3d = r->view_type == VK_IMAGE_VIEW_TYPE_3D;
  c.is_1d = r->view_type == VK_IMAGE_VIEW_TYPE_1D || r->view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY;
  c.aspect = (r->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : r->aspect;
  const uint64_t layer_size = tegra_layer_size(&l);
  const uint8_t *base = reinterpret_cast<const uint8_t *>(t->guest_addr);

  // A second upload into the image in one submission must follow the first.
  if (r->upload_seq == vk_pending_seq()) vk_full_barrier(c.cb);
  r->upload_seq = vk_pending_seq();

  uint64_t copied = 0;
  for (uint32_t i = 0; i < layers; i++) {
    for (uint32_t n = 0; n < levels; n++) {
      tegra_level_rec lv{};
      tegra_level(&lv, &l, n);
      const uint64_t at = sat_add(sat_mul(i, layer_size), lv.offset);
      const uint64_t left = at < span ? span - at : 0;
      const uint8_t *src = base + (at < span ? at : 0);
      uint64_t unit = 0, band_rows = 0;
      if (!runs || !level_bands(t, lv, c.bpb, &unit, &band_rows)) {
        if (runs) {
          // Copied whole: only when a written run touches the level.
          const uint64_t end = sat_add(at, level_bytes(t, lv, c.bpb));
          bool touched = false;
          for (int k = 0; k < nruns && !touched; k++) touched = runs[k].start < end && runs[k].end > at;
          if (!touched) continue;
          copied = sat_add(copied, end - at);
        }
        copy_part(c, i, n, lv, 0, src, left);
        continue;
      }
      // The bands [b0, b1] that written runs touch, neighbours joined.
      const uint64_t end = sat_add(at, level_bytes(t, lv, c.bpb));
      const uint64_t bands = (uint64_t{lv.blocks_high} + band_rows - 1) / band_rows;
      uint64_t b0 = 0, b1 = 0;
      bool open = false;
      for (int k = 0; k <= nruns; k++) {
        uint64_t f = 0, g = 0;
        const bool more = k < nruns && runs[k].start < end && runs[k].end > at;
        if (more) {
          f = (std::max(runs[k].start, at) - at) / unit;
          g = std::min((std::min(runs[k].end, end) - 1 - at) / unit, bands - 1);
          if (open && f <= b1 + 1) {
            b1 = std::max(b1, g);
            continue;
          }
        } else if (k < nruns) {
          continue;
        }
        if (open) {
          tegra_level_rec part = lv;
          const uint64_t row0 = b0 * band_rows;
          part.blocks_high = uint32_t(std::min<uint64_t>((b1 + 1) * band_rows, lv.blocks_high) - row0);
          part.height = uint32_t(std::min<uint64_t>(uint64_t{part.blocks_high} * c.bh, lv.height - row0 * c.bh));
          const uint64_t off = b0 * unit;
          copy_part(c, i, n, part, uint32_t(row0), src + (off < left ? off : 0), off < left ? left - off : 0);
          copied = sat_add(copied, (b1 - b0 + 1) * unit);
        }
        open = more;
        b0 = f;
        b1 = g;
      }
    }
  }
  if (runs && copied) slow_note_upload(copied);
}

// Steps 5 to 12 of vk_tex: whether the game memory may have changed, and
// the upload when it did.
void check(texture_host *t, vk_texture *r) {
  const uint64_t f = renderer_exec_frame();
  if (!t->guest_addr || t->target == NVN_TARGET_BUFFER) return;
  if (r->uploaded && (g_interp_replaying || r->check_frame == f)) return;
  // Static textures are checked in one frame of eight, spread by a phase
  // taken from the record's address.
  const uint64_t phase = (reinterpret_cast<uintptr_t>(r) >> 6) & 7;
  if (r->uploaded && !r->dynamic && (phase + f) % 8 != 0) return;
  const format_info *row = t->layout.format;
  if (!row || row->bytes_per_block == 0) return;

  const uint64_t F = fmt_of(t->format);
  const uint64_t size = source_span(t);
  r->check_frame = f;
  count(prof_tex_checks);
  if (t->flags & NVN_TEXTURE_FLAG_LINEAR) r->dynamic = 1;
  if (r->watch_gen == 0) r->watch_gen = -1;
  if (!source_ok(t, size)) return;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(t->guest_addr);
  const bool every_byte = g_fullhash.get("CORVHOST_TEX_FULLHASH", false);
  const bool fast = g_fasthash.get("CORVHOST_TEX_FASTHASH", true);

  // The frame's full-hash budget. A static texture is fully hashed at most
  // once in 120 frames, and only while the budget lasts; one texture a
  // frame that the remaining budget cannot afford takes a spare allowance
  // instead, so that textures larger than the whole budget are still fully
  // hashed now and then.
  if (full_hash_budget_frame != f) {
    full_hash_budget_frame = f;
    full_hash_budget = TEX_FULL_HASH_BUDGET;
  }
  bool full = r->dynamic || !r->uploaded || every_byte;
  const bool due = f - r->full_frame >= 120;
  bool limited = !due || full_hash_budget < size;
  uint64_t spent = 0, spare_before = spare_frame;
  if (!full && !limited) {
    full_hash_budget -= size;
    spent = size;
    full = true;
  } else if (!full && due && spare_frame != f) {
    spare_frame = f;
    limited = false;
    full = true;
  }

  // The write watch: no page written means nothing changed, unless the
  // check is meant to verify the watch (a full hash the budget allows).
  int watched = -1;  // its answer: 1 written, 0 not, -1 unknown or not asked
  if (!every_byte && g_watch.get("CORVHOST_VK_TEX_WATCH", true)) {
    const uint32_t since = r->watch_cookie;
    uint32_t cookie = since;
    const int c = vk_upload_pages_changed ? vk_upload_pages_changed(t->guest_addr, size, since, &cookie) : -1;
    watched = c;
    if (c >= 0) r->watch_cookie = cookie;
    if (c == 0 && r->uploaded) {
      if (limited) {
        count(prof_tex_watch_skips);
        return;
      }
      if (r->dynamic) full_hash_budget = full_hash_budget > size ? full_hash_budget - size : 0;
    }
    // Written pages of an uploaded texture: the watch has seen the change,
    // so nothing is hashed (hashing would cost as much as the copy), and
    // only the rows those pages hold are copied. The texture is dynamic
    // from now on. Its full hash is left as it was and marked stale: the
    // next verification takes the storage's hash as the new reference
    // instead of finding it different and uploading the whole texture
    // again (see below).
    if (c == 1 && r->uploaded) {
      // The hash this check was granted is not made: another texture may
      // have it.
      full_hash_budget += spent;
      spare_frame = spare_before;
      r->dynamic = 1;
      r->hash_stale = 1;
      if (r->format != uint32_t(F) && !r->astc_bw && !r->bc_kind) return;
      pt_run runs[k_max_runs];
      const int n = vk_upload_pages_runs ? vk_upload_pages_runs(t->guest_addr, size, since, runs, k_max_runs) : -1;
      if (n < 0) {
        upload(t, r, F, size);
        return;
      }
      for (int k = 0; k < n; k++) {
        runs[k].start -= t->guest_addr;
        runs[k].end -= t->guest_addr;
      }
      if (n > 0) upload(t, r, F, size, runs, n);
      return;
    }
  }

  if (!full) {
    count(prof_tex_samples);
    const uint64_t h = fast ? tex_hash_sample(p, size) : tex_hash_sample_bytes(p, size);
    if (h == r->sample_hash) return;
  }

  count(prof_tex_full);
  count(prof_tex_full_bytes, size);
  if (r->dynamic) count(prof_tex_dyn);
  slow_note_full_hash();
  // A stale hash says nothing about the storage: not even an equal one
  // shows that the image holds it. The image holds the storage as of the
  // last upload from the watch; when the watch saw no write since, the
  // storage's hash becomes the reference with nothing to upload. When the
  // watch cannot say (a page the GPU writes, a failed query) the texture
  // is uploaded whatever the hash.
  const bool stale = r->hash_stale && r->uploaded;
  const bool rebase = stale && watched == 0;
  uint64_t H;
  if (fast) {
    H = tex_hash_full(p, size);
    r->full_frame = f;
    if (rebase) {
      r->full_hash = H;
      r->hash_stale = 0;
      return;
    }
    bool seen_changing = false;
    if (!r->dynamic) {
      if (r->uploaded && H != r->full_hash) {
        r->dynamic = 1;
        seen_changing = true;
      } else {
        r->sample_hash = size <= 65536 ? H : tex_hash_sample(p, size);
      }
    }
    if (!seen_changing && r->uploaded) {
      if (H == r->full_hash && !stale) return;
      r->dynamic = 1;
    }
  } else {
    H = hash_full(p, size);
    r->full_frame = f;
    r->sample_hash = tex_hash_sample_bytes(p, size);
    if (rebase) {
      r->full_hash = H;
      r->hash_stale = 0;
      return;
    }
    if (r->uploaded) {
      if (H == r->full_hash && !stale) return;
      r->dynamic = 1;
    }
  }
  r->full_hash = H;
  r->hash_stale = 0;
  r->uploaded = 1;
  // A texture made as the plain RGBA8 fallback has nothing to receive.
  if (r->format == uint32_t(F) || r->astc_bw || r->bc_kind) upload(t, r, F, size);
}

}  // namespace

vk_texture *vk_tex(texture_host *t, uint8_t gpu_written) {
  vk_texture *r = tex_backend(t);
  if (!r) return nullptr;
  if (__atomic_load_n(&r->pending, __ATOMIC_ACQUIRE)) apply_pending(r);
  if (gpu_written) {
    __atomic_store_n(&r->gpu_owned, uint8_t{1}, __ATOMIC_RELAXED);
    return r;
  }
  if (__atomic_load_n(&r->gpu_owned, __ATOMIC_RELAXED)) return r;
  if (g_tex_upload_timing) {
    const uint64_t t0 = plat_now_ns();
    check(t, r);
    count(prof_tex_upload_ns, plat_now_ns() - t0);
  } else {
    check(t, r);
  }
  return r;
}

void renderer_upload_rgba(texture_host *t, const void *pixels, uint32_t width, uint32_t height, uint32_t stride) {
  vk_texture *r = t ? __atomic_load_n(&t->backend, __ATOMIC_ACQUIRE) : nullptr;
  if (!r) return;
  void *copy = copy_of(pixels, uint64_t{height} * stride);
  if (!copy) return;
  if (vk_upload_enqueue && vk_render_thread_on()) {
    vk_upload_enqueue(t, 0, copy, int32_t(width), int32_t(height), int32_t(stride), 0);
    return;
  }
  store_pending(r, copy, width, height, stride, false, 0);
}

bool renderer_upload_nv12(texture_host *t, const void *bytes, uint32_t width, uint32_t height, uint32_t stride,
                          uint32_t chroma_offset) {
  vk_texture *r = t ? __atomic_load_n(&t->backend, __ATOMIC_ACQUIRE) : nullptr;
  if (!r) return true;
  const bool queue = vk_upload_enqueue && vk_render_thread_on();
  if (!movie_format(queue ? uint32_t(vk_format(t->format)) : r->format)) return false;
  void *copy = copy_of(bytes, uint64_t{stride} * (height / 2) + chroma_offset);
  if (!copy) return true;
  if (queue)
    vk_upload_enqueue(t, 1, copy, int32_t(width), int32_t(height), int32_t(stride), int32_t(chroma_offset));
  else
    store_pending(r, copy, width, height, stride, true, chroma_offset);
  return true;
}

void backend_upload_now(texture_host *t, int32_t kind, void *data, int32_t p1, int32_t p2, int32_t p3, int32_t p4) {
  vk_texture *r = t ? t->backend : nullptr;
  // The item's pixels are already a copy of the frame: the pending frame
  // takes them over.
  if (r && data && (kind != 1 || movie_format(r->format))) {
    store_pending(r, data, uint32_t(p1), uint32_t(p2), uint32_t(p3), kind == 1, uint32_t(p4));
    return;
  }
  free(data);
}

void backend_pool_written(uint64_t, uint64_t) {}

void vk_tex_pending_free(vk_texture *r) {
  std::lock_guard<std::mutex> g(pending_lock);
  free(r->pending);
  r->pending = nullptr;
}
