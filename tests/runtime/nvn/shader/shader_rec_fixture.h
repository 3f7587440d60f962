// Variant records for the shader-preparation tests: a graphics record with
// only its hashes set (the values a line without other keys reads as), and
// a record's line.
#pragma once

#include <cstring>
#include <string>

#include "nvn/shader/shader_rec.h"

inline shader_rec rec_graphics(uint64_t vs, uint64_t fs) {
  shader_rec r;
  memset(&r, 0, sizeof r);
  r.kind = 'G';
  r.vs_hash = vs;
  r.fs_hash = fs;
  r.samples = 1;
  r.topology = 2;
  r.polygon_fill = 1;
  return r;
}

inline std::string rec_line(const shader_rec &r) {
  char text[SHADER_REC_LINE];
  shader_rec_format(&r, text, sizeof text);
  return text;
}
