// Shader variant records: what a draw or dispatch needed that decides which
// program and pipeline it gets (code hashes of its stages, stage-key flags,
// vertex input, render-target formats, blend state, topology), and the one
// line of text that carries a record between runs.
//
// The executor fills a record when it misses a pipeline or compute program
// and variant recording is on (shader_rec_keys.h); the seen list keeps the
// lines across runs, and start-up preparation parses them back and builds
// the same programs and pipelines before the first draw needs them.
//
// Text form (hexadecimal without prefix unless noted), one line:
//   C cs=<16 digits> l=<x>,<y>,<z>                       (decimal sizes)
//   G vs=<16> fs=<16> f=<flags> a=<words,> s=<stride/divisor,>
//     c=<format[:view],> d=<depth> n=<samples, decimal> m=<write mask>
//     b=<blend mask> B=<16 digits per blended target,> k=<a2c> t=<topology> p=<fill>
// Keys are found wherever they stand in the line (after a blank, or first),
// so their order does not matter to the reader.
#pragma once

#include <cstddef>
#include <cstdint>

struct shader_rec {
  uint8_t kind;      // 'G' graphics, 'C' compute
  uint64_t vs_hash;  // the vertex stage's (or compute stage's) code hash
  uint64_t fs_hash;  // 0 for compute
  uint8_t flags;     // bit 0 window origin lower left, bit 1 depth mode 0, bit 2 horizontal mirror
  uint8_t attr_count, stream_count, colour_count;
  uint32_t attrs[16];
  struct {
    uint32_t stride, divisor;
  } streams[16];
  uint32_t colour_format[8];  // NVN format of each target's texture (0 unbound)
  uint32_t view_format[8];    // the view's format when the view sets one, else 0
  uint32_t depth_format;
  uint32_t samples;
  uint32_t write_mask;  // 4 bits per colour target
  uint8_t blend_mask;
  uint8_t blend[8][8];
  uint8_t alpha_to_coverage;
  uint8_t topology;
  uint8_t polygon_fill;
  uint32_t local_size[3];  // compute only
};
static_assert(sizeof(shader_rec) == 376, "variant record is 376 bytes");

enum { SHADER_REC_LINE = 2048 };

// The record's line into `text`, cut to `size` (callers give 2048 bytes).
void shader_rec_format(const shader_rec *rec, char *text, size_t size);

// Zero-fills the record and reads a line into it; false when the line is
// not usable (wrong kind letter, a required key missing, a malformed list,
// a zero hash where one is required).
bool shader_rec_parse(const char *text, shader_rec *rec);

// Topology class of a draw mode: 0 points, 1 lines and line strips, 2 otherwise.
uint8_t shader_topo_class(uint32_t mode);

// Logs the first use in this process of a program ("program"), pipeline
// ("pipeline") or compute program ("compute") key, numbered from 1; equal
// keys of different kinds are told apart.
void shader_first_visit(const char *kind, uint64_t hash_a, uint64_t hash_b, uint64_t key);

// An open-addressing set of 64-bit keys (0 stored as 1), doubled at half
// load. Not locked: its owner guards it.
struct shader_hash_set {
  uint64_t *slots = nullptr;
  size_t cap = 0, n = 0;
  size_t first_cap = 4096;
};
// Adds a key; true when it was not there yet.
bool shader_set_add(shader_hash_set *set, uint64_t key);
bool shader_set_has(const shader_hash_set *set, uint64_t key);
