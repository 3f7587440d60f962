// Resource declarations of a translated program, with the fixed descriptor
// sets and bindings that the pipeline layouts, the descriptor writes and the
// guest-heap buffers of the executor bind against.
//
// The program's own set S: vertex 0, fragment 1, geometry 3, compute 0.
//   S  0..17   uniform CB%d { uvec4 cb%d[] }      constant buffer n (std140)
//   S  17      buffer GMem { uint w[]; } gmem_     guest heap, one buffer
//   S  18      uniform RScale { vec4 rscale[65 or 66] }  render scale, not in the VS
//   1  19      uniform Tint { vec4 ltint[4] }      fragment tint
//   S  20      uniform GMap { uvec4 gmap[17] }     fast guest-memory map
//   S  21      buffer GFast { uint w[]; } gfast_
//   S  32..62  t%d                                 texture slot k at 32 + k (sampler or storage image)
// The chunk set L: 2 (compute 1).
//   L  0..n-1  buffer GMem%d                       heap chunks, eager
//   L  0       uniform GChunks { uvec4 gchunk[256] }  lazy: device address and word count per chunk
//   L  1       buffer GMiss { uint n[256]; uint w[256]; }  lazy: misses per chunk
//   2  2..5    buffer GDir%d                       lazy, VS and FS: four direct windows
// Push constants: PC { uint pcw[] } at the stage's push byte base, or, for
// lazy VS and FS programs with guest memory, GDirect { uvec4 gd[4] } at 0.
// Specialization constants: 0..2 the compute work-group size, 100 RECOLOUR.
#pragma once

#include "nvn/shader/maxwell_emit.h"

enum {
  SHADER_BIND_GMEM = 17,
  SHADER_BIND_RSCALE = 18,
  SHADER_BIND_TINT = 19,
  SHADER_SET_TINT = 1,
  SHADER_BIND_GMAP = 20,
  SHADER_BIND_GFAST = 21,
  SHADER_BIND_TEX0 = 32,
  SHADER_BIND_GCHUNKS = 0,
  SHADER_BIND_GMISS = 1,
  SHADER_BIND_GDIR0 = 2,
  SHADER_SET_GDIR = 2,
  SHADER_GCHUNK_ENTRIES = 256,
  SHADER_GDIR_WINDOWS = 4,
  SHADER_GMAP_ENTRIES = 16,
  SHADER_RECOLOUR_ID = 100,
};

int shader_stage_set(int stage);
int shader_chunk_set(int stage);

// The guest heap is bound in lazily imported chunks.
bool shader_gmem_lazy_chunked(void);
// Whether the fragment program may declare early fragment tests.
bool glsl_early_tests(const maxwell_ctx *ctx);
// Whether a lazy-heap program declares the GMiss buffer.
bool glsl_gmem_miss(const maxwell_ctx *ctx);
// Whether a fragment program gets the tint block.
bool glsl_tint_wanted(const maxwell_ctx *ctx);

// Writes every declaration between the prelude and main, in order: constant
// buffers, push constants, guest memory, fast map, render scale, tint,
// textures and images, the stage interface. Records the render-scale, tint
// and depth-write flags in the result.
void glsl_declarations(maxwell_ctx *ctx, sp_buf *out);
