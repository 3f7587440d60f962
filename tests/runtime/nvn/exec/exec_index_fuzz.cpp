// Index expansion over arbitrary modes, types, counts and source indices:
// never reads past the source, the count follows the rule of each mode, and
// every output index is one the source (or the implicit range) holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/exec/exec_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const uint32_t mode = data[0] % 12, type = data[1] % 4, first = data[2];
  const bool implicit = data[3] & 1;
  data += 4;
  size -= 4;
  if (size > 1024) size = 1024;  // keeps the check of every output index quick
  const size_t width = type == 0 ? 1 : type == 1 ? 2 : 4;
  const uint32_t count = uint32_t(size / width);
  // An exact-size copy, so reading past it is caught.
  std::vector<uint8_t> src(data, data + count * width);
  uint32_t n = 0;
  uint32_t *out = expand_indices(mode, count, implicit ? nullptr : src.data(), type, first, &n);
  if (!out) abort();
  const uint32_t want = mode == 7 ? 6 * (count / 4) : count >= 3 ? 3 * (count - 2) : 0;
  if (n != want) abort();
  for (uint32_t i = 0; i < n; i++) {
    bool found = false;
    for (uint32_t k = 0; k < count && !found; k++) {
      uint32_t v = first + k;
      if (!implicit) {
        v = 0;
        memcpy(&v, &src[k * width], width);
      }
      found = v == out[i];
    }
    if (!found) abort();
  }
  out[n] = 0;
  free(out);
  return 0;
}
