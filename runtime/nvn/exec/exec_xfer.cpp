// Transfers, counter reports and fences (see exec_xfer.h).
#include "nvn/exec/exec_xfer.h"

#include <SDL3/SDL_timer.h>
#include <vk_mem_alloc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/records/cmd_records.h"
#include "nvn/records/nvn_formats.h"
#include "nvn/exec/exec_sync.h"
#include "nvn/records/texture_records.h"
#include "nvn/exec/exec_alias.h"
#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_pass.h"
#include "nvn/exec/exec_state.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/exec/vk_barrier.h"
#include "nvn/vulkan/exec/vk_counter.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn/vulkan/record/vk_rec_cmds.h"
#include "nvn/vulkan/submit/vk_gpu_timer.h"
#include "nvn/vulkan/submit/vk_submit.h"
#include "nvn/vulkan/submit/vk_transient.h"
#include "nvn/vulkan/textures/vk_readback.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(xflog, "");

// When set, makes the temporary image of a scaled readback in place of vmaCreateImage. The result
// is still freed with vmaDestroyImage, so image and allocation must suit that call.
vk_image_create_fn g_xfer_image_create_fn = nullptr;

namespace {

// Readbacks go only to the guest heap region.
constexpr uint64_t kReadbackLowest = 0x7240000000ull;

uint64_t ceil_div(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }

const uint8_t *payload(const cmd_record *r) { return reinterpret_cast<const uint8_t *>(r) + CMD_HEADER_SIZE; }
// A record no longer than its header has no payload; testing first keeps the unsigned subtraction
// from wrapping to a huge size.
uint64_t payload_room(const cmd_record *r) { return r->size > CMD_HEADER_SIZE ? r->size - CMD_HEADER_SIZE : 0; }

// A payload shorter than the operand leaves the remaining fields zero, so a record cut off before
// its texture reads as a null texture, which both texture copies turn away.
copy_operand operand_of(const cmd_record *r) {
  copy_operand o{};
  const uint64_t n = payload_room(r) < sizeof o ? payload_room(r) : sizeof o;
  memcpy(&o, payload(r), n);
  return o;
}

// The subresource a copy addresses: layers z .. z + d - 1 of a layered
// image, else layer 0 and slices z .. z + d - 1.
struct placement {
  uint32_t base_layer, layer_count;
  int32_t depth_offset;
  uint32_t depth_extent;
  uint32_t aspect;
};
// With z = 2 and d = 3, an image of six layers gives layers 2 to 4 at depth offset 0, while a
// volume gives layer 0 and slices 2 to 4.
placement place(const vk_texture *b, const xfer_geom &g) {
  placement p{};
  if (b->layers >= 2 && b->depth == 1) {
    p = {g.z, g.d, 0, 1, 0};
  } else {
    p = {0, 1, int32_t(g.z), g.d, 0};
  }
  // A Vulkan copy between buffer and image names one aspect per region, so an image with depth and
  // stencil is addressed by its depth.
  p.aspect = (b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT) ? uint32_t(VK_IMAGE_ASPECT_DEPTH_BIT) : b->aspect;
  return p;
}

// Halves per level and stops at 1: 1280 at level 3 is 160. Shifting a 32-bit value by 32 or more
// is undefined, hence the test on the level.
uint32_t level_extent(uint32_t v, uint32_t level) {
  const uint32_t e = level < 32 ? v >> level : 0;
  return e ? e : 1;
}

// Whether the region lies inside the image: a damaged record must not make
// the device copy outside it.
bool fits(const vk_texture *b, const xfer_geom &g, const placement &p, uint32_t width, uint32_t height) {
  if (g.level >= b->levels) return false;
  // The sums are made in 64 bits so that a large offset plus a large size cannot wrap round and
  // pass.
  if (uint64_t(p.base_layer) + p.layer_count > b->layers) return false;
  if (uint64_t(p.depth_offset) + p.depth_extent > level_extent(b->depth, g.level)) return false;
  return uint64_t(g.x) + g.w <= level_extent(width, g.level) && uint64_t(g.y) + g.h <= level_extent(height, g.level);
}

// The cache starts at -1 for "not read yet". Any non-empty value counts as set, even "0".
bool env_set_once(int &cache, const char *name) {
  if (cache < 0) {
    const char *e = getenv(name);
    cache = e && *e ? 1 : 0;
  }
  return cache != 0;
}

// Counter-report memory.
struct counter_memory {
  // No frame has this number yet, so the first report counts as the first of its frame.
  uint64_t frozen_frame = ~0ull, frozen_ticks = 0;
  // Guest address of the last report written, 0 for none; the next report compares its own address
  // with it to find pairs.
  uint64_t prev_out = 0;
  uint32_t logged_types = 0;
  int delay_ms = -1;
  uint64_t delay_frame = ~0ull;
} g_counter;

int g_fence_flush = -1;
int g_cpu_decoded_logs = 0;

}  // namespace

uint64_t xfer_ticks_of_ns(uint64_t ns) { return vk_ns_to_ticks(ns); }

// Negative offsets become 0; a width or height of 0 or less means the texture's own, and such a
// depth means 1. Strides of 0 become tightly packed ones, counted in blocks: a 10x10 region of 4x4
// blocks with 16 bytes each is 3 by 3 blocks, with a row stride of 48 and an image stride of 144.
xfer_geom xfer_geometry(const texture_host *t, const copy_operand &o, uint64_t row_stride, uint64_t image_stride) {
  xfer_geom g{};
  const format_info *f = nvn_format_info(t->format);
  g.bpb = f->bytes_per_block;
  g.bw = f->block_width ? f->block_width : 1;
  g.bh = f->block_height ? f->block_height : 1;
  g.x = uint32_t(o.region[0] > 0 ? o.region[0] : 0);
  g.y = uint32_t(o.region[1] > 0 ? o.region[1] : 0);
  g.z = uint32_t(o.region[2] > 0 ? o.region[2] : 0);
  g.w = o.region[3] > 0 ? uint32_t(o.region[3]) : t->width;
  g.h = o.region[4] > 0 ? uint32_t(o.region[4]) : t->height;
  g.d = o.region[5] > 0 ? uint32_t(o.region[5]) : 1;
  if (o.has_view) {
    nvn_texture_view v;
    memcpy(&v, o.view, sizeof v);
    if (v.set_mask & NVN_VIEW_SET_LEVELS) g.level = v.base_level;
  }
  g.blocks_wide = uint32_t(ceil_div(g.w, g.bw));
  g.blocks_high = uint32_t(ceil_div(g.h, g.bh));
  g.row_stride = row_stride ? row_stride : uint64_t(g.bpb) * g.blocks_wide;
  g.image_stride = image_stride ? image_stride : g.row_stride * g.blocks_high;
  return g;
}

// Packs the region tightly, whatever the strides of the source. With a null `out` it just returns
// the size needed, so callers ask first and fill second. Three-byte texels grow to four: a row of
// 5 takes 15 bytes in the source and 20 in the output.
uint64_t xfer_stage(const xfer_geom &g, const uint8_t *src, uint8_t *out) {
  const uint64_t texel = g.bpb == 3 ? 4 : g.bpb;
  const uint64_t row = uint64_t(g.blocks_wide) * texel;
  const uint64_t total = uint64_t(g.d) * g.blocks_high * row;
  if (!out) return total;
  // Packed rows of whole texels are one copy.
  if (texel == g.bpb && g.row_stride == row && (g.d == 1 || g.image_stride == row * g.blocks_high)) {
    memcpy(out, src, total);
    return total;
  }
  for (uint32_t s = 0; s < g.d; s++)
    for (uint32_t r = 0; r < g.blocks_high; r++) {
      // The source steps by the game's strides and the output by packed rows, so padding between
      // rows or slices is dropped.
      const uint8_t *from = src + s * g.image_stride + r * g.row_stride;
      uint8_t *to = out + (uint64_t(s) * g.blocks_high + r) * row;
      if (texel == g.bpb) {
        memcpy(to, from, row);
      } else {
        for (uint32_t i = 0; i < g.blocks_wide; i++) {
          memcpy(to + 4 * i, from + 3 * i, 3);
          // The added fourth byte is full alpha.
          to[4 * i + 3] = 0xFF;
        }
      }
    }
  return total;
}

// This thread moves the bytes itself, so the flush has to come first: work recorded earlier may
// still use either range. It happens even for a length of 0.
void xfer_buffer_to_buffer(const cmd_record *r) {
  const uint64_t src = r->a1, dst = r->a2, n = r->a3;
  wait_why = "buffer -> buffer copy";
  renderer_flush();
  if (!n) return;
  if (!vk_guest_span_check(src, n, "buffer copy source") || !vk_guest_span_check(dst, n, "buffer copy destination"))
    return;
  // The two ranges may overlap, which memcpy does not allow.
  memmove(reinterpret_cast<void *>(dst), reinterpret_cast<const void *>(src), n);
}

void xfer_update_uniform(const cmd_record *r) {
  const uint64_t at = r->a1 + r->a3;
  uint64_t n = r->a4;
  // The length in the record is cut to the bytes the record really carries, so a damaged length
  // cannot read past it.
  if (n > payload_room(r)) n = payload_room(r);
  if (n && vk_guest_span_check(at, n, "uniform-buffer update")) memcpy(reinterpret_cast<void *>(at), payload(r), n);
  gcopy_gen++;
}

// Copies straight from guest memory where the GPU can read it, else through a packed staging
// slice. The alias call comes before the texture is written, and the pass ends first because
// Vulkan allows no buffer-to-image copy inside a render pass.
void xfer_buffer_to_texture(const cmd_record *r) {
  const copy_operand o = operand_of(r);
  texture_host *t = reinterpret_cast<texture_host *>(o.texture);
  const uint64_t src = r->a1;
  if (!t || !src) return;
  alias_before_write(t, 0, "upload");
  vk_end_pass_at(__LINE__);
  const xfer_geom g = xfer_geometry(t, o, st.copy_row_stride, st.copy_image_stride);
  if (!g.bpb) return;
  // Game-memory contents still to come go in first; from now on the GPU
  // owns the texture, so change detection no longer overwrites the copy.
  vk_texture *b = vk_tex(t, 0);
  renderer_mark_gpu_owned(t);
  if (!b || !b->image) return;
  // Filling both depth and stencil would take a region for each aspect; such textures are left
  // alone.
  if (b->aspect == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)) return;
  // These images hold decoded texels, so the game's compressed blocks do not match their layout.
  // The message is logged at most five times.
  if (b->astc_bw || b->bc_kind) {
    if (g_cpu_decoded_logs < 5) {
      g_cpu_decoded_logs++;
      xflog("[vk] buffer -> CPU-decoded (ASTC / BC) texture copy skipped (%ux%u)\n", t->width, t->height);
    }
    return;
  }
  const placement p = place(b, g);
  if (!fits(b, g, p, b->width, b->height)) return;
  // The last byte read: the last row of the last slice.
  const uint64_t span = uint64_t(g.d - 1) * g.image_stride + uint64_t(g.blocks_high - 1) * g.row_stride +
                        uint64_t(g.blocks_wide) * g.bpb;
  // Padding after the last row is not counted. Two slices with image stride 1024, four rows of
  // stride 256 and ten blocks of 4 bytes span 1024 + 768 + 40 = 1832 bytes.
  if (!vk_guest_span_check(src, span, "buffer -> texture copy source")) return;
  VkBufferImageCopy region{};
  VkBuffer from = VK_NULL_HANDLE;
  VkDeviceSize at = 0;
  // Bytes the GPU can read where the game keeps them are copied from there,
  // as the console's copy reads them, with the game's strides: no staging
  // copy on this thread. Three-byte texels (widened on the way) and strides
  // a copy cannot express are staged.
  const uint64_t row_texels = g.bpb ? g.row_stride / g.bpb * g.bw : 0;
  const uint64_t image_rows = g.row_stride ? g.image_stride / g.row_stride * g.bh : 0;
  // Vulkan takes the strides as texels per row and rows per image, so each must be a whole number
  // and at least the region's size. A row stride of 1024 with 16-byte 4x4 blocks is 256 texels.
  // The image stride matters only when there is more than one slice.
  const bool strided = g.bpb != 3 && g.row_stride % g.bpb == 0 && row_texels >= g.w && row_texels <= UINT32_MAX &&
                       (g.d == 1 || (g.image_stride % g.row_stride == 0 && image_rows >= g.h && image_rows <= UINT32_MAX));
  // The buffer offset of a copy must be a multiple of the block size, and for depth formats of 4
  // as well. An offset that fails falls back to staging, which sets `from` anew.
  if (strided && gmem_source(src, span, &from, &at) && at % g.bpb == 0 && at % 4 == 0) {
    region.bufferOffset = at;
    region.bufferRowLength = uint32_t(row_texels);
    region.bufferImageHeight = g.d == 1 ? g.blocks_high * g.bh : uint32_t(image_rows);
  } else {
    const uint64_t bytes = xfer_stage(g, nullptr, nullptr);
    vk_slice s = vk_transient(bytes, 16);
    xfer_stage(g, reinterpret_cast<const uint8_t *>(src), s.host);
    from = s.buffer;
    // The staged rows are whole blocks, so the row length is rounded up to the block: 10 texels in
    // 4-wide blocks are 12.
    region.bufferOffset = s.offset;
    region.bufferRowLength = g.blocks_wide * g.bw;
    region.bufferImageHeight = g.blocks_high * g.bh;
  }
  region.imageSubresource = {p.aspect, g.level, p.base_layer, p.layer_count};
  region.imageOffset = {int32_t(g.x), int32_t(g.y), p.depth_offset};
  region.imageExtent = {g.w, g.h, p.depth_extent};
  VkCommandBuffer cb = vk_cmd();
  // Earlier writes to the image, or to guest memory the copy reads in place, must be complete
  // before the copy starts.
  vk_full_barrier(cb);
  rec_CmdCopyBufferToImage(cb, from, b->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
}

// Works synchronously: the image is copied to a readback slice, the flush lets the GPU finish, and
// then this thread moves the bytes to the guest. A texture drawn at another scale is first shrunk
// to the game's size.
void xfer_texture_to_buffer(const cmd_record *r) {
  const copy_operand o = operand_of(r);
  texture_host *t = reinterpret_cast<texture_host *>(o.texture);
  const uint64_t dst = r->a4;
  if (!t || dst < kReadbackLowest) return;
  if (naliases > 0) t = alias_read(t);
  vk_end_pass_at(__LINE__);
  const xfer_geom g = xfer_geometry(t, o, st.copy_row_stride, st.copy_image_stride);
  // Uploads widen three-byte texels to four and nothing here narrows them again, so they are not
  // read back. Strides that are not whole blocks cannot be given to the copy.
  if (!g.bpb || g.bpb == 3 || g.row_stride % g.bpb || (g.d > 1 && g.image_stride % g.bpb)) return;
  vk_texture *b = vk_tex(t, 0);
  if (!b || !b->image) return;
  const uint64_t row_texels = g.row_stride / g.bpb * g.bw;
  // Rounds down when the image stride is not a multiple of the row stride; several slices are then
  // copied one by one below.
  const uint64_t image_rows = g.image_stride / g.row_stride * g.bh;
  // Strides shorter than the region would overlap its rows in the buffer.
  if (row_texels < g.w || (g.d > 1 && image_rows < g.h) || row_texels > UINT32_MAX || image_rows > UINT32_MAX)
    return;
  placement p = place(b, g);
  VkImage image = b->image;
  uint32_t width = b->width, height = b->height;
  VkImage small = VK_NULL_HANDLE;
  VmaAllocation small_mem = nullptr;
  float sx = 1, sy = 1;
  renderer_texture_scale(t, &sx, &sy);
  VkCommandBuffer cb = vk_cmd();
  vk_full_barrier(cb);
  // Depth images keep their drawn size, as Vulkan allows no linear filter in a depth blit.
  if ((sx != 1 || sy != 1) && g.level == 0 && !(b->aspect & VK_IMAGE_ASPECT_DEPTH_BIT)) {
    // The game reads the texture at the size it made it: shrink the drawn
    // image into a temporary one of that size first.
    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VkFormat(b->format);
    ci.extent = {t->width ? t->width : 1, t->height ? t->height : 1, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai{};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    const VkResult res = g_xfer_image_create_fn ? g_xfer_image_create_fn(&ci, &ai, &small, &small_mem, nullptr)
                                                : vmaCreateImage(g_vk.vma, &ci, &ai, &small, &small_mem, nullptr);
    if (res != VK_SUCCESS)
      vk_check_failed("vmaCreateImage(g_vk.vma, &ci, &ai, &srcimg, &small_mem, NULL)", res, __FILE__, __LINE__);
    vk_image_init_layout(cb, small, b->aspect);
    VkImageBlit blit{};
    blit.srcSubresource = {b->aspect, 0, p.base_layer, 1};
    // A 1280-wide texture drawn at scale 1.5 is read 1920 wide. The limits keep rounding from
    // reaching past the image or down to an empty blit.
    int32_t sw = int32_t(lround(double(t->width) * sx)), sh = int32_t(lround(double(t->height) * sy));
    if (sw > int32_t(b->width)) sw = int32_t(b->width);
    if (sh > int32_t(b->height)) sh = int32_t(b->height);
    blit.srcOffsets[1] = {sw > 0 ? sw : 1, sh > 0 ? sh : 1, 1};
    blit.dstSubresource = {b->aspect, 0, 0, 1};
    blit.dstOffsets[1] = {int32_t(ci.extent.width), int32_t(ci.extent.height), 1};
    rec_CmdBlitImage(cb, b->image, VK_IMAGE_LAYOUT_GENERAL, small, VK_IMAGE_LAYOUT_GENERAL, 1, &blit,
                     VK_FILTER_LINEAR);
    // The copy below reads what the blit has just written.
    vk_full_barrier(cb);
    image = small;
    width = ci.extent.width;
    height = ci.extent.height;
    // The temporary has one layer, so whichever layer was shrunk is now its layer 0.
    p.base_layer = 0;
    if (p.layer_count > 1) p.layer_count = 1;
  }
  const uint64_t bytes = g.image_stride * g.d;
  if (!fits(b, g, p, width, height) || !vk_guest_span_check(dst, bytes, "texture readback")) {
    if (small) {
      // The blit already recorded uses the temporary, so the GPU has to finish before the image
      // can be destroyed, even though no copy follows.
      wait_why = "texture -> buffer readback";
      renderer_flush();
      vmaDestroyImage(g_vk.vma, small, small_mem);
    }
    return;
  }
  vk_slice rb = vk_readback(bytes);
  VkBufferImageCopy region{};
  region.bufferOffset = rb.offset;
  region.bufferRowLength = uint32_t(row_texels);
  region.bufferImageHeight = uint32_t(image_rows);
  region.imageSubresource = {p.aspect, g.level, p.base_layer, p.layer_count};
  region.imageOffset = {int32_t(g.x), int32_t(g.y), p.depth_offset};
  region.imageExtent = {g.w, g.h, p.depth_extent};
  // A copy steps whole rows from slice to slice: slices that lie apart by a
  // part of a row are each a region at its own offset.
  const bool layered = p.layer_count == g.d && g.d > 1, deep = p.depth_extent == g.d && g.d > 1;
  // With a row stride of 256 and an image stride of 1000, one region would step 3 rows, or 768
  // bytes, from slice to slice; separate regions start at 0, 1000 and 2000.
  if (g.image_stride % g.row_stride == 0 || !(layered || deep)) {
    rec_CmdCopyImageToBuffer(vk_cmd(), image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
  } else {
    std::vector<VkBufferImageCopy> slices(g.d, region);
    for (uint32_t s = 0; s < g.d; s++) {
      VkBufferImageCopy &r = slices[s];
      r.bufferOffset = rb.offset + uint64_t(s) * g.image_stride;
      r.bufferImageHeight = 0;
      if (layered) {
        r.imageSubresource.baseArrayLayer = p.base_layer + s;
        r.imageSubresource.layerCount = 1;
      } else {
        r.imageOffset.z = p.depth_offset + int32_t(s);
        r.imageExtent.depth = 1;
      }
    }
    rec_CmdCopyImageToBuffer(vk_cmd(), image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, g.d, slices.data());
  }
  wait_why = "texture -> buffer readback";
  // The order matters: the slice holds the texels once the flush returns, and the temporary image
  // is free to go only after that.
  renderer_flush();
  vk_readback_to_guest(dst, bytes, "texture readback");
  if (small) vmaDestroyImage(g_vk.vma, small, small_mem);
}

// Writes 16 bytes at the given address: a zero, then the time at offset 8. The counter mode
// decides which time the game sees.
void report_counter(const cmd_record *r) {
  const uint32_t type = uint32_t(r->a1);
  const uint64_t at = r->a2;
  if (type < 32 && !(g_counter.logged_types >> type & 1)) {
    g_counter.logged_types |= 1u << type;
    xflog("[nvn] ReportCounter type %u\n", type);
  }
  const int mode = vk_counter_mode();
  if (!at || !vk_guest_span_check(at, 16, "counter report")) return;
  const uint64_t frame = renderer_exec_frame();
  const bool first_of_frame = g_counter.frozen_frame != frame;
  uint64_t ts;
  if (mode == 1) {
    // In mode 1 the reports of one frame share a single time, so differences within the frame are
    // 0.
    if (first_of_frame) g_counter.frozen_ticks = vk_ns_to_ticks(plat_now_ns());
    ts = g_counter.frozen_ticks;
  } else if (mode == 3) {
    ts = SDL_GetTicksNS();
  } else {
    ts = vk_ns_to_ticks(plat_now_ns());
    const uint64_t prev = g_counter.prev_out;
    // A report exactly 16 bytes after the last one is taken as the end of a pair. With overlap on,
    // it gets the start value read back from guest memory plus the last GPU frame's ticks, not the
    // time this thread reached it.
    if (mode == 2 && prev && at == prev + 16 && overlap_on()) {
      uint64_t before;
      memcpy(&before, reinterpret_cast<const void *>(prev + 8), 8);
      ts = before + g_last_gpu_frame_ticks.load(std::memory_order_relaxed);
    }
    ts = pace_end_counter(reinterpret_cast<const void *>(prev), reinterpret_cast<const void *>(at), ts);
  }
  const uint64_t zero = 0;
  memcpy(reinterpret_cast<void *>(at), &zero, 8);
  memcpy(reinterpret_cast<void *>(at + 8), &ts, 8);
  // Stored after the pairing and first-of-frame tests, which need the previous report's values.
  g_counter.prev_out = at;
  g_counter.frozen_frame = frame;
  if (g_counter.delay_ms < 0) {
    const char *e = getenv("CORVHOST_TEST_COUNTER_DELAY_MS");
    g_counter.delay_ms = e ? atoi(e) : 0;
    if (g_counter.delay_ms < 0) g_counter.delay_ms = 0;
  }
  // Delays once per frame, at its first report; a value of 5 waits 5,000,000 ns. Unset or negative
  // means no delay.
  if (g_counter.delay_ms > 0 && g_counter.delay_frame != frame) {
    g_counter.delay_frame = frame;
    SDL_DelayPrecise(uint64_t(g_counter.delay_ms) * 1000000ull);
  }
  if (mode == 2 && type == 0) cq_add(at);
}

void fence_sync(const cmd_record *r) {
  // The optional flush comes before the sync gets its number, and also runs for a record that
  // names no sync.
  if (env_set_once(g_fence_flush, "CORVHOST_FENCE_FLUSH")) {
    wait_why = "CORVHOST_FENCE_FLUSH";
    renderer_flush();
  }
  if (!r->a1) return;
  sync_set_seq(r->a1, renderer_fence_seq());
}

// Forgets the last report, so that the next one is not paired with an address from before the
// reset. The logged types and the environment settings are kept.
void xfer_reset(void) {
  g_counter.frozen_frame = ~0ull;
  g_counter.frozen_ticks = 0;
  g_counter.prev_out = 0;
  g_counter.delay_frame = ~0ull;
}
