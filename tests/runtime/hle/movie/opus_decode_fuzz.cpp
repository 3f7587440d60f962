// Framed Opus packets of any shape into a decoder: the first byte picks
// the rate and channels, the second the output size and the reset flag,
// the rest is the framed packet as the game's input buffer holds it.
#include <cstdint>
#include <vector>

#include "hle/movie/opus_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static const uint32_t rates[] = {48000, 24000, 16000, 12000, 8000, 0, 44100, 7};
  static opus_decoder_state *decoders[16] = {};
  const int pick = data[0] & 15;
  if (!decoders[pick] && opus_open(rates[pick & 7], 1 + (pick >> 3), &decoders[pick]) != OPUS_OPEN_OK) return 0;
  std::vector<uint8_t> out(size_t(data[1] & 0x7F) * 61);
  opus_decode_result r{};
  opus_decode_packet(decoders[pick], data + 2, size - 2, out.data(), out.size(), data[1] & 0x80, &r);
  return 0;
}
