// Feeds arbitrary bytes to the three font readers: none may read outside the
// input or crash.
#include <cstddef>
#include <cstdint>

#include "hle/font/hle_font_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> out;
  font_has(data, size, 0x20);
  font_has(data, size, 0x1F600);
  if (font_cut_collection(data, size, &out)) font_has(out.data(), out.size(), 0x25A1);
  if (font_unscramble_bfttf(data, size, &out)) font_has(out.data(), out.size(), 0x41);
  return 0;
}
