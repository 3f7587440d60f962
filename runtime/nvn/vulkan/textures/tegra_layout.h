// Block-linear surface layout of the console's GPU.
//
// Texels are grouped into GOBs of 64 bytes x 8 rows (512 bytes); a block is
// one GOB wide, 2^bh GOBs high and 2^bd GOBs deep; blocks follow each other
// row by row, and each mip level starts where the previous one ends. These
// functions give the shape, offset and size of every level and layer, and
// copy one level between the block-linear layout and tightly packed rows.
#pragma once

#include <cstdint>

#include "nvn/records/nvn_formats.h"
#include "nvn/records/texture_records.h"  // the layout record itself

// One mip level of a layout.
struct tegra_level_rec {
  uint64_t offset;                // from the start of its layer
  uint32_t width, height, depth;  // texels, each at least 1
  uint32_t blocks_wide;           // texel blocks across
  uint32_t blocks_high;           // texel-block rows
  uint32_t block_height_log2;     // this level's block height (shrunk to fit)
  uint32_t block_depth_log2;
};

// Default block-height exponent for a surface `rows` texel-block rows high.
uint32_t tegra_default_block_height_log2(uint32_t rows);

// Sets both exponents of `layout` from its height (in block rows) and depth.
void tegra_layout_init(tegra_layout *layout);

// Describes level `level` of `layout` into *out and returns out.
tegra_level_rec *tegra_level(tegra_level_rec *out, const tegra_layout *layout, uint32_t level);

// Bytes of one array layer (all levels; padded to a whole block row of the
// layout when there are two layers or more).
uint64_t tegra_layer_size(const tegra_layout *layout);

// Bytes of the whole texture: the layer size times max(layers, 1).
//
// Both sizes, and level offsets, saturate at UINT64_MAX: dimensions from the
// game that would need more bytes than a 64-bit size can hold price as the
// largest size, never as a small one that wrapped round.
uint64_t tegra_total_size(const tegra_layout *layout);

// Bytes the block-linear side of a level copy of this shape spans (the
// level's size; saturated as above; 0 for an empty shape).
uint64_t tegra_level_span(uint32_t blocks_wide, uint32_t rows, uint32_t depth, uint32_t bpb, uint32_t bh,
                          uint32_t bd);

// Copies one level between the block-linear layout and packed rows of
// blocks_wide x bpb bytes (rows x that per slice, `depth` slices). `bh` and
// `bd` are the level's exponents (tegra_level_rec). The block-linear side
// spans tegra_level_span bytes; only bytes the packed rows cover are touched.
// The deswizzle refuses (returns false, writes nothing) a source shorter
// than that span; the swizzle's caller owns the destination's size.
bool tegra_deswizzle(const void *block_linear, uint64_t block_linear_size, void *packed, uint32_t blocks_wide,
                     uint32_t rows, uint32_t depth, uint32_t bpb, uint32_t bh, uint32_t bd);
void tegra_swizzle(const void *packed, void *block_linear, uint32_t blocks_wide, uint32_t rows,
                   uint32_t depth, uint32_t bpb, uint32_t bh, uint32_t bd);

// Level copies move whole GOB rows in 64-byte vectors where the CPU has
// them, in 16-byte ones elsewhere. Turning the wide form off (tests compare
// both forms on one machine) or back on; returns whether it is now in use.
bool tegra_set_wide_copies(bool allow);
// Copies of surfaces the cache holds move whole GOB rows in 32-byte vectors
// where the CPU has them and the rows they write start on 32 bytes; the same
// switch for that form.
bool tegra_set_half_wide_copies(bool allow);

// Level copies of at least this many bytes (the packed side's) write around
// the cache; by default a quarter of the last-level cache. Tests set it to
// reach either form with small surfaces; 0 restores the default. Returns
// the value now in use.
uint64_t tegra_set_stream_bytes(uint64_t bytes);
