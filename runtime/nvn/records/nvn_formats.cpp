/*
 * Expands a compact list of format runs into one row per format number and answers lookups from
 * it. The expansion is done by the compiler, which also rejects a run list that does not cover the
 * range exactly, so a lookup is a range check and an array index. Nothing here changes at run
 * time, so lookups need no lock or set-up call. Numbers outside the table share one fallback row.
 */
#include "nvn/records/nvn_formats.h"

namespace {

struct format_run {
  // Both ends are inclusive; a run of one format has first equal to last.
  uint16_t first, last;
  // bpb counts bytes per block, not per texel: formats 71 and 72 have 16 bytes for a 4 x 4 block,
  // so one byte per texel.
  uint8_t bpb, bw, bh, cls;
};

// Equal neighbouring rows are listed once as a run of format numbers.
constexpr format_run k_runs[] = {
    {1, 4, 1, 1, 1, FORMAT_CLASS_COLOR},
    {5, 9, 2, 1, 1, FORMAT_CLASS_COLOR},
    {10, 12, 4, 1, 1, FORMAT_CLASS_COLOR},
    {13, 16, 2, 1, 1, FORMAT_CLASS_COLOR},
    {17, 21, 4, 1, 1, FORMAT_CLASS_COLOR},
    {22, 24, 8, 1, 1, FORMAT_CLASS_COLOR},
    {25, 28, 3, 1, 1, FORMAT_CLASS_COLOR},
    {29, 33, 6, 1, 1, FORMAT_CLASS_COLOR},
    {34, 36, 12, 1, 1, FORMAT_CLASS_COLOR},
    {37, 40, 4, 1, 1, FORMAT_CLASS_COLOR},
    {41, 45, 8, 1, 1, FORMAT_CLASS_COLOR},
    {46, 48, 16, 1, 1, FORMAT_CLASS_COLOR},
    {49, 49, 1, 1, 1, FORMAT_CLASS_STENCIL},
    {50, 50, 2, 1, 1, FORMAT_CLASS_DEPTH},
    {51, 52, 4, 1, 1, FORMAT_CLASS_DEPTH},
    {53, 53, 4, 1, 1, FORMAT_CLASS_DEPTH_STENCIL},
    {54, 54, 8, 1, 1, FORMAT_CLASS_DEPTH_STENCIL},
    {55, 56, 4, 1, 1, FORMAT_CLASS_COLOR},
    {57, 60, 2, 1, 1, FORMAT_CLASS_COLOR},
    {61, 64, 4, 1, 1, FORMAT_CLASS_COLOR},
    {65, 66, 8, 4, 4, FORMAT_CLASS_COMPRESSED},
    {67, 68, 16, 4, 4, FORMAT_CLASS_COMPRESSED},
    {69, 70, 8, 4, 4, FORMAT_CLASS_COMPRESSED},
    {71, 72, 16, 4, 4, FORMAT_CLASS_COMPRESSED},
    {73, 74, 8, 4, 4, FORMAT_CLASS_COMPRESSED},
    {75, 80, 16, 4, 4, FORMAT_CLASS_COMPRESSED},
    {81, 82, 1, 1, 1, FORMAT_CLASS_COLOR},
    {83, 84, 2, 1, 1, FORMAT_CLASS_COLOR},
    {85, 86, 4, 1, 1, FORMAT_CLASS_COLOR},
    {87, 88, 2, 1, 1, FORMAT_CLASS_COLOR},
    {89, 90, 4, 1, 1, FORMAT_CLASS_COLOR},
    {91, 92, 8, 1, 1, FORMAT_CLASS_COLOR},
    {93, 94, 3, 1, 1, FORMAT_CLASS_COLOR},
    {95, 96, 6, 1, 1, FORMAT_CLASS_COLOR},
    {97, 98, 12, 1, 1, FORMAT_CLASS_COLOR},
    {99, 100, 4, 1, 1, FORMAT_CLASS_COLOR},
    {101, 102, 8, 1, 1, FORMAT_CLASS_COLOR},
    {103, 104, 16, 1, 1, FORMAT_CLASS_COLOR},
    {105, 112, 4, 1, 1, FORMAT_CLASS_COLOR},
    {113, 117, 8, 1, 1, FORMAT_CLASS_COLOR},
    {118, 120, 16, 1, 1, FORMAT_CLASS_COLOR},
    // ASTC, linear then sRGB: the same fourteen footprints twice.
    {121, 121, 16, 4, 4, FORMAT_CLASS_COMPRESSED},
    {122, 122, 16, 5, 4, FORMAT_CLASS_COMPRESSED},
    {123, 123, 16, 5, 5, FORMAT_CLASS_COMPRESSED},
    {124, 124, 16, 6, 5, FORMAT_CLASS_COMPRESSED},
    {125, 125, 16, 6, 6, FORMAT_CLASS_COMPRESSED},
    {126, 126, 16, 8, 5, FORMAT_CLASS_COMPRESSED},
    {127, 127, 16, 8, 6, FORMAT_CLASS_COMPRESSED},
    {128, 128, 16, 8, 8, FORMAT_CLASS_COMPRESSED},
    {129, 129, 16, 10, 5, FORMAT_CLASS_COMPRESSED},
    {130, 130, 16, 10, 6, FORMAT_CLASS_COMPRESSED},
    {131, 131, 16, 10, 8, FORMAT_CLASS_COMPRESSED},
    {132, 132, 16, 10, 10, FORMAT_CLASS_COMPRESSED},
    {133, 133, 16, 12, 10, FORMAT_CLASS_COMPRESSED},
    {134, 134, 16, 12, 12, FORMAT_CLASS_COMPRESSED},
    {135, 135, 16, 4, 4, FORMAT_CLASS_COMPRESSED},
    {136, 136, 16, 5, 4, FORMAT_CLASS_COMPRESSED},
    {137, 137, 16, 5, 5, FORMAT_CLASS_COMPRESSED},
    {138, 138, 16, 6, 5, FORMAT_CLASS_COMPRESSED},
    {139, 139, 16, 6, 6, FORMAT_CLASS_COMPRESSED},
    {140, 140, 16, 8, 5, FORMAT_CLASS_COMPRESSED},
    {141, 141, 16, 8, 6, FORMAT_CLASS_COMPRESSED},
    {142, 142, 16, 8, 8, FORMAT_CLASS_COMPRESSED},
    {143, 143, 16, 10, 5, FORMAT_CLASS_COMPRESSED},
    {144, 144, 16, 10, 6, FORMAT_CLASS_COMPRESSED},
    {145, 145, 16, 10, 8, FORMAT_CLASS_COMPRESSED},
    {146, 146, 16, 10, 10, FORMAT_CLASS_COMPRESSED},
    {147, 147, 16, 12, 10, FORMAT_CLASS_COMPRESSED},
    {148, 148, 16, 12, 12, FORMAT_CLASS_COMPRESSED},
    {149, 151, 2, 1, 1, FORMAT_CLASS_COLOR},
    {152, 155, 4, 1, 1, FORMAT_CLASS_COLOR},
};

// The array is wrapped in a struct because a function cannot return a bare array. It has 156 rows,
// so a format number is its own index.
struct format_table {
  format_info rows[NVN_FORMAT_LAST + 1];
};

constexpr format_table build_table() {
  format_table t{};
  // No run covers row 0, and the lookup never returns it; this only keeps its block dimensions
  // from being zero.
  t.rows[0] = {0, 1, 1, FORMAT_CLASS_COLOR, {}};
  int next = NVN_FORMAT_FIRST;
  for (const format_run &r : k_runs) {
    // Runs must tile 1..155 in order; a gap or overlap stops the build.
    if (r.first != next || r.last < r.first) throw "format runs must be contiguous";
    // A run reaching past 155 would write outside rows, which constant evaluation also rejects.
    for (int f = r.first; f <= r.last; f++) t.rows[f] = {r.bpb, r.bw, r.bh, r.cls, {}};
    next = r.last + 1;
  }
  // Catches a list that stops early: without the final run, next would be 152 instead of 156.
  if (next != NVN_FORMAT_LAST + 1) throw "format runs must end at the last format";
  return t;
}

// constexpr is what turns the throws above into build errors; with plain const they could fire at
// program start instead.
constexpr format_table formats = build_table();
constexpr format_info k_fallback = {4, 1, 1, FORMAT_CLASS_COLOR, {}};

}  // namespace

const format_info *nvn_format_info(int64_t format) {
  // The check uses the full 64-bit value before indexing, so 0, -1, 156 and 2^32 + 1 all get the
  // fallback.
  if (format < NVN_FORMAT_FIRST || format > NVN_FORMAT_LAST) return &k_fallback;
  return &formats.rows[format];
}
