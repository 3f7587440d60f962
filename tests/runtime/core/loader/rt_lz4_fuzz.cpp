// Hostile LZ4 blocks: the decoder stays inside both buffers, and whatever it
// writes agrees with liblz4 up to the point where it stopped.
#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/loader/rt_lz4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the output capacity.
  const size_t cap = (size_t{data[0]} << 8 | data[1]) % 8192;
  data += 2;
  size -= 2;
  std::vector<uint8_t> in(data, data + size);  // exact size: reads past it are caught
  std::vector<uint8_t> mine(cap + 1), ref(cap + 1);
  size_t n = rt_lz4_decompress(in.data(), in.size(), mine.data(), cap);
  if (n > cap) abort();
  int r = LZ4_decompress_safe(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(ref.data()),
                              static_cast<int>(in.size()), static_cast<int>(cap));
  if (r >= 0) {
    size_t m = n < static_cast<size_t>(r) ? n : static_cast<size_t>(r);
    if (memcmp(mine.data(), ref.data(), m) != 0) abort();
  }
  return 0;
}
