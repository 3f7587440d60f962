// Arbitrary blocks, kinds and image sizes: the decoder reads exactly the
// blocks of the image and writes exactly its texels.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvn/vulkan/textures/bc_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int kind = int(data[0] % 14) - 1;  // -1 .. 12: unknown kinds too
  const uint32_t width = data[1] % 70, height = data[2] % 70;
  data += 3;
  size -= 3;
  const size_t blocks = size_t((width + 3) / 4) * ((height + 3) / 4);
  // Exact-size buffers so that AddressSanitizer sees any stray access.
  std::vector<uint8_t> src(blocks * bc_block_bytes(kind));
  for (size_t i = 0; i < src.size(); i++) src[i] = size ? data[i % size] : uint8_t(i);
  std::vector<uint8_t> dst(size_t(width) * height * bc_texel_bytes(kind));
  if (!bc_decode(kind, src.empty() ? nullptr : src.data(), src.size(), width, height,
                 dst.empty() ? nullptr : dst.data()))
    abort();
  // A source one byte short of the image's blocks is refused before any
  // read: an exact-size copy of it lies under AddressSanitizer.
  if (!src.empty()) {
    std::vector<uint8_t> short_src(src.begin(), src.end() - 1);
    if (bc_decode(kind, short_src.data(), short_src.size(), width, height, dst.data())) abort();
  }
  // Every output byte must be defined; fold them so the work is not dropped.
  volatile uint8_t sink = 0;
  for (uint8_t b : dst) sink = sink ^ b;
  (void)sink;
  return 0;
}
