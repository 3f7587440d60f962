// Damaged game files and seen-list lines: arbitrary bytes indexed as a
// source of shader containers (with a container magic planted at the start
// so that the checks past it are reached) and read as a record line.
// Nothing may read past the bytes, and a line either parses to a record
// whose own line parses back to the same record, or is refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/shader/shader_prep.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/vulkan/shaders/vk_prepare.h"

// The build side is never reached: the index alone is fuzzed.
bool renderer_prepare_begin(void) { return false; }
bool renderer_prepare(const shader_rec *, const prep_blob *, const prep_blob *) { return false; }
int renderer_prepare_pending(void) { return 0; }
void renderer_prepare_end(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so reading past it is caught.
  std::vector<uint8_t> src(data, data + size);
  if (src.size() >= 8) memcpy(src.data(), "BNSH\0\0\0\0", 8);
  shader_prep_index_clear();
  shader_prep_index_bytes(src.data(), src.size(), 0);
  if (!shader_prep_fingerprint()) abort();
  std::vector<char> text(data, data + size);
  text.push_back(0);
  shader_rec r;
  if (shader_rec_parse(text.data(), &r)) {
    char line[SHADER_REC_LINE];
    shader_rec_format(&r, line, sizeof line);
    shader_rec back;
    if (!shader_rec_parse(line, &back) || memcmp(&back, &r, sizeof r) != 0) abort();
  }
  return 0;
}
