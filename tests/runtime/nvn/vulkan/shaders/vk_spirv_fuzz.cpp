// Arbitrary words through the cache-file check, the NoContraction pass and
// reflection: none may read outside the words or write outside the output,
// and the pass must keep a whole module whole. Half of the inputs get a
// plausible header (magic, version, a small bound, schema 0) so that the
// instruction walks are reached often.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/vulkan/shaders/vk_spirv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const bool header = data[0] & 1;
  const uint32_t bound = 1 + data[1];
  data += 2;
  size -= 2;
  std::vector<uint32_t> words;
  if (header) words = {0x07230203u, 0x00010600u, 0u, bound, 0u};
  size_t n = size / 4;
  size_t at = words.size();
  words.resize(at + n);
  if (n) memcpy(words.data() + at, data, n * 4);

  const bool whole = vk_spirv_cache_ok(words.data(), words.size());
  std::vector<uint32_t> passed = words;
  size_t added = vk_spirv_no_contraction(passed);
  if (passed.size() != words.size() + 3 * added) abort();
  if (added == 0 && passed != words) abort();
  if (whole && !vk_spirv_cache_ok(passed.data(), passed.size())) abort();

  refl_binding all[96];
  size_t got = vk_reflect(words.data(), words.size(), all, 96);
  if (got > 96) abort();
  std::vector<refl_binding> two(2);
  if (vk_reflect(words.data(), words.size(), two.data(), 2) > 2) abort();
  return 0;
}
