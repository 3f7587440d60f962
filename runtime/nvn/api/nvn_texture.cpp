// NVN textures and texture views: the builder, texture records and their
// queries, whole-image texel writes and reads, and the destruction of a
// record that texture pools may still name.
#include "nvn/api/nvn_texture.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nvn/api/nvn_desc_pool.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_pool.h"
#include "nvn/exec/exec_state.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/exec/vk_guest_span.h"
#include "nvn/vulkan/textures/tegra_layout.h"
#include "nvn/vulkan/textures/vk_dead.h"
#include "nvn/vulkan/textures/vk_upload.h"
#include "platform/rt_log.h"

// Turns the game's texture builder into host texture records, answers queries on textures and
// views, and moves texels between packed game memory and texture storage. Builders and views live
// in the game's own objects; nvnTextureInitialize takes a snapshot of the builder, resolves the
// storage address from the memory pool and has builder_layout work out the tiling. Both texel
// copies go through copy_texels, where texel_span_of and storage_ok can refuse a request before
// memory is touched. Finalize detaches the record from the object at once, but nvn_texture_destroy
// may run later, from the render queue.
RT_LOG_DEFINE(nlog, "[nvn] ");

namespace {

// Both counters only cap log output, so relaxed ordering is enough.
std::atomic<uint32_t> g_packaged_logged{0};
std::atomic<uint32_t> g_emptied_events{0};

inline nvn_texture_builder *tb(guest_context *ctx) { return nvn_obj<nvn_texture_builder>(ctx->x[0]); }
// Unlike tb and tv, which address the game's object itself, this follows the object's first word
// to the host record. It is null before initialisation and after finalize, so callers have to
// check it.
inline texture_host *tex(guest_context *ctx) { return nvn_record<texture_host>(ctx->x[0]); }
inline nvn_texture_view *tv(guest_context *ctx) { return nvn_obj<nvn_texture_view>(ctx->x[0]); }

// An output the game passes; a null pointer is skipped.
inline void put32(uint64_t out, uint32_t v) {
  if (out) memcpy(guest_ptr(out), &v, 4);
}

inline uint64_t view_has(const nvn_texture_view *v, uint32_t bit) { return (v->set_mask & bit) ? 1 : 0; }

// A layout without a format entry counts as 0 bytes per block, so sizes come out as 0 instead of
// reading through null.
inline uint32_t bytes_per_block(const tegra_layout &l) { return l.format ? l.format->bytes_per_block : 0; }

// The storage a texture needs: a buffer texture holds its elements side by
// side, a linear texture its rows `stride` apart, any other the block-linear
// layout.
uint64_t storage_bytes(uint32_t target, uint32_t flags, uint32_t width, uint32_t height, uint64_t stride,
                       const tegra_layout &layout) {
  // Widened before multiplying: 0x10000000 elements of 16 bytes are 4 GiB, which would wrap to 0
  // in 32 bits.
  if (target == NVN_TARGET_BUFFER) return uint64_t{width} * bytes_per_block(layout);
  if (flags & NVN_TEXTURE_FLAG_LINEAR) return uint64_t{height} * stride;
  return tegra_total_size(&layout);
}

// The texture's storage lies in guest memory and inside its memory pool, so
// a description larger than what the game reserved never reaches past it.
bool storage_ok(const texture_host *t, uint64_t bytes) {
  const uint64_t a = t->guest_addr;
  if (!vk_guest_span_ok(a, bytes)) return false;
  // Uses the pool range copied at initialisation, so the pool record itself is not read here.
  const uint64_t base = t->pool_base, size = t->pool_size;
  // Written with subtractions, because a + bytes could wrap. With a pool at 0x1000 of size 0x100
  // and a texture at 0x10C0, 0x40 bytes remain: a need of 0x40 passes and 0x41 fails. Without a
  // pool only the guest memory check applies.
  return !t->pool || (a >= base && a - base <= size && bytes <= size - (a - base));
}

// Where one whole image of a texture copy lies in the storage: `layers`
// images `layer_step` bytes apart from `first`, each `slices` slices of
// `rows` rows of `blocks_wide` blocks. Linear storage has its rows
// `row_pitch` bytes apart; block-linear storage has row_pitch 0.
struct texel_span {
  uint64_t first, layer_step;
  uint32_t layers;
  uint32_t blocks_wide, rows, slices, bpb, bh, bd;
  uint64_t row_pitch;
  // The size of one image in the game's buffer, without padding. Images there follow each other at
  // this distance, while in storage they are layer_step apart.
  uint64_t image_bytes() const { return uint64_t{slices} * rows * blocks_wide * bpb; }
};

// Only whole images are copied: one level (the view's base level, else 0),
// all of its rows and columns, and the layers the region's z offset and
// depth name (rows of a one-dimensional array; slices of a
// three-dimensional level). Anything else is logged and refused.
bool texel_span_of(const texture_host *t, const nvn_texture_view *view, const int32_t *region, const char *what,
                   texel_span *s) {
  // The region is six integers: x, y and z offset, then width, height and depth. A null region is
  // refused like a partial one.
  if (!region || region[0] != 0 || region[1] != 0) {
    nlog("partial %s not implemented\n", what);
    return false;
  }
  // View fields count only when their mask bit is set; otherwise the copy starts from level 0 and
  // layer 0.
  const uint32_t level = view && (view->set_mask & NVN_VIEW_SET_LEVELS) ? view->base_level : 0;
  const uint32_t first_layer = view && (view->set_mask & NVN_VIEW_SET_LAYERS) ? view->first_layer : 0;
  // Checked before tegra_level is asked about the level.
  if (level >= t->layout.levels) {
    RT_LOG_CAPPED(10, nlog, "%s of level %u of a texture with %u levels: nothing copied\n", what, level,
                  t->layout.levels);
    return false;
  }
  tegra_level_rec lv;
  tegra_level(&lv, &t->layout, level);
  const uint32_t layers = std::max<uint32_t>(t->layout.layers, 1);
  // builder_layout turns the height of a one-dimensional array into its layer count and leaves a
  // height of 1, so the region's height has to be compared with the layers.
  const bool rows_are_layers = t->target == NVN_TARGET_1D_ARRAY;
  const uint32_t height = rows_are_layers ? layers : lv.height;
  // A negative size turns into a huge unsigned number here and fails the comparison.
  if (static_cast<uint32_t>(region[3]) != lv.width || static_cast<uint32_t>(region[4]) != height) {
    nlog("partial %s not implemented\n", what);
    return false;
  }
  const int64_t z = region[2];
  // A depth of 0 or less is taken as one layer or slice.
  const uint32_t depth = static_cast<uint32_t>(std::max<int32_t>(region[5], 1));

  *s = texel_span{};
  s->blocks_wide = lv.blocks_wide;
  s->rows = lv.blocks_high;
  s->bpb = bytes_per_block(t->layout);
  s->bh = lv.block_height_log2;
  s->bd = lv.block_depth_log2;
  s->layer_step = tegra_layer_size(&t->layout);
  int64_t start;  // first layer copied
  // A volume has one layer with many slices, so the region's depth counts slices here and layers
  // in the other branch. Fewer slices than the level has are accepted as long as they start at z
  // 0.
  if (t->target == NVN_TARGET_3D) {
    if (z != 0) {
      nlog("partial %s not implemented\n", what);
      return false;
    }
    s->slices = depth;
    s->layers = 1;
    start = first_layer;
  } else {
    s->slices = 1;
    s->layers = rows_are_layers ? height : depth;
    // Kept signed and 64 bits wide so that a negative z shows up in the check below. First layer 2
    // with z 1 and depth 3 covers layers 3 to 5: that fits a texture of 6 layers, while depth 4 is
    // refused.
    start = first_layer + (rows_are_layers ? 0 : z);
  }
  if (start < 0 || start + s->layers > layers || s->slices > lv.depth) {
    RT_LOG_CAPPED(10, nlog, "%s of layers %lld+%u, %u slices, outside the texture's %u layers and %u slices: nothing copied\n",
                  what, static_cast<long long>(start), s->layers, s->slices, layers, lv.depth);
    return false;
  }
  // Storage is ordered by layer first, and lv.offset is the level's place within its layer.
  s->first = static_cast<uint64_t>(start) * s->layer_step + lv.offset;

  const bool buffer = t->target == NVN_TARGET_BUFFER;
  if (buffer || (t->flags & NVN_TEXTURE_FLAG_LINEAR)) {
    // Linear storage holds one image: its rows, `stride` bytes apart.
    const uint64_t row_bytes = uint64_t{s->blocks_wide} * s->bpb;
    // A nonzero pitch is also what makes copy_texels take the row-by-row path instead of the
    // block-linear one.
    s->row_pitch = buffer ? row_bytes : t->stride;
    // Buffer elements form a single row, whatever the layout's block height says.
    if (buffer) s->rows = 1;
    // Any other level or layer would give a nonzero start. A stride shorter than a row would make
    // rows overlap.
    if (s->first != 0 || s->layers != 1 || s->slices != 1 || s->row_pitch < row_bytes) {
      RT_LOG_CAPPED(10, nlog, "%s of a linear texture: level %u, %u layers from %lld, %u slices, rows %llu bytes apart "
                    "(%llu bytes each): nothing copied\n",
                    what, level, s->layers, static_cast<long long>(start), s->slices,
                    static_cast<unsigned long long>(s->row_pitch), static_cast<unsigned long long>(row_bytes));
      return false;
    }
  }
  return true;
}

// Copies whole images between the game's linear texels and the texture's
// storage, in the texture's own layout.
void copy_texels(guest_context *ctx, bool write) {
  const char *what = write ? "WriteTexels" : "ReadTexels";
  texture_host *t = tex(ctx);
  if (!t) {
    RT_LOG_CAPPED(10, nlog, "%s on texture %llx, which was not initialised: nothing copied\n", what,
                  static_cast<unsigned long long>(ctx->x[0]));
    return;
  }
  // The view is optional. A null region is passed on and refused by texel_span_of.
  const auto *view = ctx->x[1] ? nvn_obj<const nvn_texture_view>(ctx->x[1]) : nullptr;
  const auto *region = ctx->x[2] ? nvn_obj<const int32_t>(ctx->x[2]) : nullptr;
  auto *data = static_cast<uint8_t *>(guest_ptr(ctx->x[3]));
  // guest_addr is set at initialisation only when the builder named a pool with a record, so this
  // also catches textures that never got storage.
  if (!t->guest_addr || !data) {
    RT_LOG_CAPPED(10, nlog, "%s on texture %p %ux%u fmt %#x %s: nothing copied\n", what, static_cast<void *>(t),
                  t->width, t->height, t->format, t->guest_addr ? "without texel data" : "without storage");
    return;
  }
  texel_span s;
  if (!texel_span_of(t, view, region, what, &s)) return;
  // The size of the whole storage, not of the image being copied. It also bounds the deswizzle
  // read and sets the range reported to the back end.
  const uint64_t bytes = storage_bytes(t->target, t->flags, t->width, t->height, t->stride, t->layout);
  if (!storage_ok(t, bytes)) {
    RT_LOG_CAPPED(10, nlog, "%s on texture %p %ux%u fmt %#x at %llx (%llu bytes), outside guest memory or its pool: "
                  "nothing copied\n",
                  what, static_cast<void *>(t), t->width, t->height, t->format,
                  static_cast<unsigned long long>(t->guest_addr), static_cast<unsigned long long>(bytes));
    return;
  }

  auto *storage = static_cast<uint8_t *>(guest_ptr(t->guest_addr));
  const uint64_t row_bytes = uint64_t{s.blocks_wide} * s.bpb;
  for (uint32_t i = 0; i < s.layers; i++) {
    uint8_t *image = storage + s.first + i * s.layer_step;
    uint8_t *packed = data + i * s.image_bytes();
    if (s.row_pitch) {
      // Copying row by row leaves the padding alone: rows of 400 bytes at a pitch of 512 keep 112
      // bytes of storage untouched after each row.
      for (uint32_t r = 0; r < s.rows; r++) {
        uint8_t *row = image + r * s.row_pitch;
        if (write)
          memcpy(row, packed + r * row_bytes, row_bytes);
        else
          memcpy(packed + r * row_bytes, row, row_bytes);
      }
    } else if (write) {
      tegra_swizzle(packed, image, s.blocks_wide, s.rows, s.slices, s.bpb, s.bh, s.bd);
    } else {
      // The second argument is what remains of the storage from this image on: with 0x8000 bytes
      // in all and an image at 0x3000, it is 0x5000.
      tegra_deswizzle(image, bytes - (image - storage), packed, s.blocks_wide, s.rows, s.slices, s.bpb, s.bh, s.bd);
    }
  }
  // Tells the back end that guest memory changed, once all layers are in place. A read changes no
  // storage and skips it.
  if (write) backend_pool_written(t->guest_addr, bytes);
}

}  // namespace

// Fills a layout from the builder's shape. The caller has to pass a zeroed layout, because the
// volume and default cases never set the layer count and rely on finding 0 there. Storage need not
// be set yet.
void builder_layout(const nvn_texture_builder *b, tegra_layout *l) {
  l->format = nvn_format_info(b->format);
  l->width = b->width;
  // For a one-dimensional array the builder's height is the number of layers, not a size in
  // texels.
  l->height = b->target == NVN_TARGET_1D || b->target == NVN_TARGET_1D_ARRAY ? 1 : b->height;
  switch (b->target) {
    case NVN_TARGET_3D:
      l->depth = b->depth;
      break;
    case NVN_TARGET_1D_ARRAY:
      l->layers = b->height;
      l->depth = 1;
      break;
    case NVN_TARGET_2D_ARRAY:
    case NVN_TARGET_2D_MULTISAMPLE_ARRAY:
    case NVN_TARGET_CUBEMAP:
    case NVN_TARGET_CUBEMAP_ARRAY:
      // A cubemap has its six faces whatever the depth says. A cubemap array takes depth as the
      // layer count as it stands, without multiplying by 6.
      l->layers = b->target == NVN_TARGET_CUBEMAP ? 6 : b->depth;
      l->depth = 1;
      break;
    default:
      l->depth = 1;
      break;
  }
  if (l->layers == 0) l->layers = 1;
  l->levels = b->levels ? b->levels : 1;
  // Comes after the shape is complete and before the packaged word, whose exponents have to win
  // over the ones already in the layout.
  tegra_layout_init(l);

  // A packaged layout word names the block exponents the texture was packed
  // with: both in its two nibbles for a volume, the block height alone for a
  // small value.
  const uint64_t v = b->packaged_layout;
  if (!v) return;
  // The tests hold both nibbles to 0 to 5, as 85 is 0x55. For a volume, 0x14 gives block height
  // exponent 4 and depth exponent 1. For a texture of depth 1 the same word matches neither
  // branch, and the exponents stay as they were.
  if (l->depth >= 2 && v < 86 && (v & 0xE) < 6) {
    l->block_height_log2 = static_cast<uint32_t>(v & 0xF);
    l->block_depth_log2 = static_cast<uint32_t>(v >> 4);
  } else if (v <= 5) {
    l->block_height_log2 = static_cast<uint32_t>(v);
  }
  const char *sw = getenv("CORVHOST_LOG_PACKAGED");
  // The counter comes last in the condition, so it advances only while this logging is switched
  // on.
  if (sw && *sw && g_packaged_logged.fetch_add(1, std::memory_order_relaxed) < 4000)
    nlog("packaged layout %016llx fmt %#x %ux%u lv %u -> default bh %u\n", static_cast<unsigned long long>(v),
         b->format, l->width, l->height, l->levels, l->block_height_log2);
}

// Destroys a record that is no longer attached to a game object. It may run on the calling thread
// or from a render-queue item, so it works from the record alone. Null is ignored.
void nvn_texture_destroy(texture_host *t) {
  if (!t) return;
  // The execution state and the texture pools drop their references first, then the back end lets
  // go of its side. The record is freed last, since each of these steps still needs the pointer.
  st_forget_texture(t);
  const int emptied = desc_pools_forget_texture(t);
  if (emptied > 0) {
    // fetch_add returns the old count, so the first event is number 1 and the eighth is the last
    // one logged.
    const uint32_t n = g_emptied_events.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 8)
      nlog("texture %ux%u fmt %#x finalized while in %d texture pool slot(s): emptied%s\n", t->width, t->height,
           t->format, emptied, n == 8 ? " (further ones not logged)" : "");
  }
  backend_texture_destroyed(t);
  nvn_free_record(t);
}

uint32_t texture_host_format(const texture_host *t) { return t ? t->format : 0; }

namespace {

// The render queue's destroy items of textures run this.
struct texture_destroy_item {
  // The constructor of a static object sets the hook during program start-up, before main runs.
  texture_destroy_item() { rq_texture_destroy = nvn_texture_destroy; }
} g_texture_destroy_item;

}  // namespace

// ---- texture builder ----

#define TB_SET32(name, field) \
  NVN_ENTRY(name) { tb(ctx)->field = static_cast<uint32_t>(ctx->x[1]); }
// These fields need the whole register, while TB_SET32 keeps the low 32 bits.
#define TB_SET64(name, field) \
  NVN_ENTRY(name) { tb(ctx)->field = ctx->x[1]; }
#define TB_GET(name, field) \
  NVN_ENTRY(name) { ctx->x[0] = tb(ctx)->field; }

// The setters store values unchecked; a level or layer count of 0 is turned into 1 later, when the
// layout is built.
TB_SET64(nvnTextureBuilderSetDevice, device)
TB_SET32(nvnTextureBuilderSetFlags, flags)
TB_SET32(nvnTextureBuilderSetTarget, target)
TB_SET32(nvnTextureBuilderSetWidth, width)
TB_SET32(nvnTextureBuilderSetHeight, height)
TB_SET32(nvnTextureBuilderSetDepth, depth)
TB_SET32(nvnTextureBuilderSetLevels, levels)
TB_SET32(nvnTextureBuilderSetFormat, format)
TB_SET32(nvnTextureBuilderSetSamples, samples)
TB_SET32(nvnTextureBuilderSetDepthStencilMode, depth_stencil_mode)
TB_SET64(nvnTextureBuilderSetStride, stride)
TB_SET64(nvnTextureBuilderSetPackagedTextureData, packaged_data)
TB_SET32(nvnTextureBuilderSetGLTextureName, gl_name)

TB_GET(nvnTextureBuilderGetDevice, device)
TB_GET(nvnTextureBuilderGetFlags, flags)
TB_GET(nvnTextureBuilderGetTarget, target)
TB_GET(nvnTextureBuilderGetWidth, width)
TB_GET(nvnTextureBuilderGetHeight, height)
TB_GET(nvnTextureBuilderGetDepth, depth)
TB_GET(nvnTextureBuilderGetLevels, levels)
TB_GET(nvnTextureBuilderGetFormat, format)
TB_GET(nvnTextureBuilderGetSamples, samples)
TB_GET(nvnTextureBuilderGetDepthStencilMode, depth_stencil_mode)
TB_GET(nvnTextureBuilderGetStride, stride)
TB_GET(nvnTextureBuilderGetMemoryPool, pool)
TB_GET(nvnTextureBuilderGetMemoryOffset, offset)
TB_GET(nvnTextureBuilderGetPackagedTextureData, packaged_data)
TB_GET(nvnTextureBuilderGetGLTextureName, gl_name)

NVN_ENTRY(nvnTextureBuilderSetDefaults) {
  nvn_texture_builder *b = tb(ctx);
  // Saved across the memset, so the defaults can be restored without setting the device again.
  const uint64_t device = b->device;
  memset(b, 0, sizeof *b);
  b->device = device;
  b->target = NVN_TARGET_2D;
  b->width = b->height = b->depth = 1;
  b->levels = 1;
  // Without this the memset would leave four zeros, which is not the identity mapping.
  const uint8_t identity[4] = {2, 3, 4, 5};
  memcpy(b->swizzle, identity, 4);
}
NVN_ENTRY(nvnTextureBuilderSetSize1D) {
  nvn_texture_builder *b = tb(ctx);
  b->width = static_cast<uint32_t>(ctx->x[1]);
  // Resets the other two sizes so that none survives from earlier use of the builder. A
  // one-dimensional array therefore gets its layer count from SetHeight or SetSize2D.
  b->height = b->depth = 1;
}
NVN_ENTRY(nvnTextureBuilderSetSize2D) {
  nvn_texture_builder *b = tb(ctx);
  b->width = static_cast<uint32_t>(ctx->x[1]);
  b->height = static_cast<uint32_t>(ctx->x[2]);
  b->depth = 1;
}
NVN_ENTRY(nvnTextureBuilderSetSize3D) {
  nvn_texture_builder *b = tb(ctx);
  b->width = static_cast<uint32_t>(ctx->x[1]);
  b->height = static_cast<uint32_t>(ctx->x[2]);
  // For array targets other than the one-dimensional one, this depth becomes the layer count.
  b->depth = static_cast<uint32_t>(ctx->x[3]);
}
NVN_ENTRY(nvnTextureBuilderSetSwizzle) {
  for (int i = 0; i < 4; i++) tb(ctx)->swizzle[i] = static_cast<uint8_t>(ctx->x[1 + i]);
}
NVN_ENTRY(nvnTextureBuilderSetStorage) {
  // Only the pool's object address and the offset are kept. The pool is looked up at
  // nvnTextureInitialize, which forms the final address.
  tb(ctx)->pool = ctx->x[1];
  tb(ctx)->offset = ctx->x[2];
}
NVN_ENTRY(nvnTextureBuilderSetPackagedTextureLayout) {
  // A null pointer stores 0, which builder_layout takes as no packaged layout given.
  uint64_t v = 0;
  if (ctx->x[1]) memcpy(&v, guest_ptr(ctx->x[1]), 8);
  tb(ctx)->packaged_layout = v;
}
NVN_ENTRY(nvnTextureBuilderGetSwizzle) {
  for (int i = 0; i < 4; i++) put32(ctx->x[1 + i], tb(ctx)->swizzle[i]);
}
NVN_ENTRY(nvnTextureBuilderGetStorageSize) {
  const nvn_texture_builder *b = tb(ctx);
  // Zeroed because builder_layout reads the layer count before some targets have set it.
  tegra_layout l{};
  builder_layout(b, &l);
  ctx->x[0] = storage_bytes(b->target, b->flags, b->width, b->height, b->stride, l);
}
NVN_ENTRY(nvnTextureBuilderGetStorageAlignment) {
  const nvn_texture_builder *b = tb(ctx);
  ctx->x[0] = (b->flags & NVN_TEXTURE_FLAG_LINEAR) || b->target == NVN_TARGET_BUFFER ? 32 : 512;
}
NVN_CONST(nvnTextureBuilderGetPackagedTextureLayout, 0)
NVN_CONST(nvnTextureBuilderGetSparseTileLayout, 0)
NVN_CONST(nvnTextureBuilderGetZCullStorageSize, 0)
NVN_CONST(nvnTextureBuilderGetStorageClass, 0)
NVN_CONST(nvnTextureBuilderGetRawStorageClass, 0)

// ---- texture ----

NVN_ENTRY(nvnTextureInitialize) {
  // Works on a copy, so the record does not depend on the builder afterwards and the game can
  // reuse it for the next texture.
  const nvn_texture_builder b = *nvn_obj<nvn_texture_builder>(ctx->x[1]);
  texture_host *t = nvn_new_record<texture_host>("a texture record");
  t->target = b.target;
  t->flags = b.flags;
  t->width = b.width;
  t->height = b.height;
  t->depth = b.depth;
  t->levels = b.levels ? b.levels : 1;
  t->format = b.format;
  t->samples = b.samples;
  memcpy(t->swizzle, b.swizzle, 4);
  t->depth_stencil_mode = b.depth_stencil_mode;
  t->stride = b.stride;
  if (b.pool) {
    t->pool = nvn_record<pool_host>(b.pool);
    if (t->pool) {
      // Base and size are copied so that storage_ok can check the range later without going back
      // to the pool.
      t->pool_base = t->pool->base;
      t->pool_size = t->pool->size;
      t->guest_addr = t->pool_base + b.offset;
    }
  }
  t->pool_offset = b.offset;
  // Works from the builder copy, while the record keeps the raw sizes: for a one-dimensional array
  // t->height remains the layer count although the layout's height is 1.
  builder_layout(&b, &t->layout);
  t->debug_id = nvn_next_debug_id();
  if (t->flags & NVN_TEXTURE_FLAG_VIDEO)
    nlog("video texture %p: %ux%u fmt %#x flags %#x target %u addr %llx stride %llu\n", static_cast<void *>(t),
         t->width, t->height, t->format, t->flags, t->target, static_cast<unsigned long long>(t->guest_addr),
         static_cast<unsigned long long>(t->stride));
  // Stored last and with release order, so a thread that loads the pointer with acquire order
  // finds the record complete, layout included.
  nvn_first_word(ctx->x[0]).store(reinterpret_cast<uint64_t>(t), std::memory_order_release);
  ctx->x[0] = 1;
}

// Command lists queued before this call may still use the texture, so with a
// render thread the record is destroyed by a destroy item behind them.
NVN_ENTRY(nvnTextureFinalize) {
  // The word is cleared at once even when destruction waits in the queue, so the getters answer 0
  // from here on. The exchange lets only one of two finalize calls have the record; the other
  // stops at the null check.
  auto *t = reinterpret_cast<texture_host *>(nvn_first_word(ctx->x[0]).exchange(0, std::memory_order_acq_rel));
  if (!t) return;
  if (rq_on())
    rq_destroy_texture(t);
  else
    nvn_texture_destroy(t);
}

NVN_ENTRY(nvnTextureSetDebugLabel) {
  texture_host *t = tex(ctx);
  const auto *text = static_cast<const char *>(guest_ptr(ctx->x[1]));
  if (!t || !text) return;
  // Leaves room for the terminator, so a longer label is cut off. strnlen also stops at that limit
  // and does not run on through guest memory.
  const size_t n = strnlen(text, sizeof t->label - 1);
  memcpy(t->label, text, n);
  t->label[n] = 0;
}

// The value comes from the record, not the builder, and is 0 for a texture without a record.
#define TEX_GET(name, field)          \
  NVN_ENTRY(name) {                   \
    const texture_host *t = tex(ctx); \
    ctx->x[0] = t ? t->field : 0;     \
  }
TEX_GET(nvnTextureGetFlags, flags)
TEX_GET(nvnTextureGetTarget, target)
TEX_GET(nvnTextureGetWidth, width)
TEX_GET(nvnTextureGetHeight, height)
TEX_GET(nvnTextureGetDepth, depth)
TEX_GET(nvnTextureGetLevels, levels)
TEX_GET(nvnTextureGetFormat, format)
TEX_GET(nvnTextureGetSamples, samples)
TEX_GET(nvnTextureGetDepthStencilMode, depth_stencil_mode)
TEX_GET(nvnTextureGetStride, stride)
TEX_GET(nvnTextureGetTextureAddress, guest_addr)
TEX_GET(nvnTextureGetMemoryOffset, pool_offset)
TEX_GET(nvnTextureGetDebugID, debug_id)

NVN_ENTRY(nvnTextureGetSwizzle) {
  const texture_host *t = tex(ctx);
  // All four outputs are written even without a record, so the game does not read stale values.
  for (int i = 0; i < 4; i++) put32(ctx->x[1 + i], t ? t->swizzle[i] : 0);
}
NVN_ENTRY(nvnTextureGetStorageSize) {
  const texture_host *t = tex(ctx);
  ctx->x[0] = t ? tegra_total_size(&t->layout) : 0;
}
// Compares the two object addresses: two textures made from the same builder are not equal.
NVN_ENTRY(nvnTextureCompare) { ctx->x[0] = ctx->x[0] == ctx->x[1] ? 1 : 0; }
NVN_ENTRY(nvnTextureWriteTexels) { copy_texels(ctx, true); }
NVN_ENTRY(nvnTextureReadTexels) { copy_texels(ctx, false); }
NVN_ENTRY(nvnTextureWriteTexelsStrided) {
  (void)ctx;
  nlog("WriteTexelsStrided not implemented\n");
}
NVN_CONST(nvnTextureGetMemoryPool, 0)
NVN_CONST(nvnTextureGetViewOffset, 0)
NVN_CONST(nvnTextureGetStorageClass, 0)
NVN_CONST(nvnTextureGetRawStorageClass, 0)
NVN_CONST(nvnTextureGetSparseTileLayout, 0)
NVN_CONST(nvnTextureGetZCullStorageSize, 0)
NVN_NOOP(nvnTextureReadTexelsStrided)
NVN_NOOP(nvnTextureFlushTexels)
NVN_NOOP(nvnTextureInvalidateTexels)

// ---- texture view ----

NVN_ENTRY(nvnTextureViewSetDefaults) { memset(guest_ptr(ctx->x[0]), 0, NVN_TEXTURE_VIEW_OBJECT_BYTES); }
NVN_ENTRY(nvnTextureViewSetLevels) {
  nvn_texture_view *v = tv(ctx);
  // The bit tells a level the game set to 0 from one it never set; texel_span_of reads the fields
  // only when it is there.
  v->set_mask |= NVN_VIEW_SET_LEVELS;
  v->base_level = static_cast<uint16_t>(ctx->x[1]);
  v->level_count = static_cast<uint16_t>(ctx->x[2]);
}
NVN_ENTRY(nvnTextureViewSetLayers) {
  nvn_texture_view *v = tv(ctx);
  v->set_mask |= NVN_VIEW_SET_LAYERS;
  // Layers are held in 16 bits, so higher bits of the argument are dropped.
  v->first_layer = static_cast<uint16_t>(ctx->x[1]);
  v->layer_count = static_cast<uint16_t>(ctx->x[2]);
}
NVN_ENTRY(nvnTextureViewSetFormat) {
  tv(ctx)->set_mask |= NVN_VIEW_SET_FORMAT;
  tv(ctx)->format = static_cast<int32_t>(ctx->x[1]);
}
NVN_ENTRY(nvnTextureViewSetTarget) {
  tv(ctx)->set_mask |= NVN_VIEW_SET_TARGET;
  tv(ctx)->target = static_cast<int32_t>(ctx->x[1]);
}
NVN_ENTRY(nvnTextureViewSetDepthStencilMode) {
  tv(ctx)->set_mask |= NVN_VIEW_SET_DEPTH_STENCIL_MODE;
  tv(ctx)->depth_stencil_mode = static_cast<int32_t>(ctx->x[1]);
}
NVN_ENTRY(nvnTextureViewSetSwizzle) {
  nvn_texture_view *v = tv(ctx);
  v->set_mask |= NVN_VIEW_SET_SWIZZLE;
  for (int i = 0; i < 4; i++) v->swizzle[i] = static_cast<uint8_t>(ctx->x[1 + i]);
}

// Getters write what the view holds and answer whether the game set it.
NVN_ENTRY(nvnTextureViewGetLevels) {
  const nvn_texture_view *v = tv(ctx);
  // The 16-bit fields are widened to the 32-bit variables the game passes. After SetDefaults,
  // fields that were never set come out as 0.
  put32(ctx->x[1], v->base_level);
  put32(ctx->x[2], v->level_count);
  ctx->x[0] = view_has(v, NVN_VIEW_SET_LEVELS);
}
NVN_ENTRY(nvnTextureViewGetLayers) {
  const nvn_texture_view *v = tv(ctx);
  put32(ctx->x[1], v->first_layer);
  put32(ctx->x[2], v->layer_count);
  ctx->x[0] = view_has(v, NVN_VIEW_SET_LAYERS);
}
NVN_ENTRY(nvnTextureViewGetFormat) {
  const nvn_texture_view *v = tv(ctx);
  put32(ctx->x[1], static_cast<uint32_t>(v->format));
  ctx->x[0] = view_has(v, NVN_VIEW_SET_FORMAT);
}
NVN_ENTRY(nvnTextureViewGetTarget) {
  const nvn_texture_view *v = tv(ctx);
  put32(ctx->x[1], static_cast<uint32_t>(v->target));
  ctx->x[0] = view_has(v, NVN_VIEW_SET_TARGET);
}
NVN_ENTRY(nvnTextureViewGetDepthStencilMode) {
  const nvn_texture_view *v = tv(ctx);
  put32(ctx->x[1], static_cast<uint32_t>(v->depth_stencil_mode));
  ctx->x[0] = view_has(v, NVN_VIEW_SET_DEPTH_STENCIL_MODE);
}
NVN_ENTRY(nvnTextureViewGetSwizzle) {
  const nvn_texture_view *v = tv(ctx);
  for (int i = 0; i < 4; i++) put32(ctx->x[1 + i], v->swizzle[i]);
  ctx->x[0] = view_has(v, NVN_VIEW_SET_SWIZZLE);
}
NVN_ENTRY(nvnTextureViewCompare) {
  // The mask is part of the comparison, so a view with level 0 set explicitly differs from one
  // that never set its levels.
  ctx->x[0] = memcmp(guest_ptr(ctx->x[0]), guest_ptr(ctx->x[1]), sizeof(nvn_texture_view)) == 0 ? 1 : 0;
}
