#include "gate_assets.h"

#include <brotli/decode.h>

const EmbeddedAsset *find_asset(std::string_view path) {
  for (const EmbeddedAsset &a : embedded_assets())
    if (path == a.path) return &a;
  return nullptr;
}

std::optional<std::string> asset_content(const EmbeddedAsset &asset) {
  std::string out(asset.raw_size, '\0');
  size_t decoded = out.size();
  // One spare byte would show a stream longer than recorded; the decoder
  // fails on a too small buffer instead, which is as good.
  if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t *>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.raw_size)
    return std::nullopt;
  return out;
}
