/*
 * Writes and checks the byte layouts of both pipeline cache files, working on memory buffers
 * alone. Integers are assembled byte by byte, so the layout is little-endian on every host. The
 * checks compare a length with the bytes that are left before reading on, and they hand back sizes
 * or pointers into the caller's buffer instead of copies.
 */
#include "nvn/vulkan/shaders/vk_pipeline_files.h"

#include <cstring>

namespace {

constexpr uint8_t kHeadMagic[4] = {'C', 'V', 'P', 'C'};
constexpr uint8_t kBinaryMagic[4] = {'C', 'V', 'P', 'B'};

// The byte is xored in before the multiply, which makes this the 1a variant. With n = 0 the start
// value comes back unchanged.
uint64_t fnv(const uint8_t *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// The bytes 18 01 00 00 (hex) give 0x118, which is 280. The casts come before the shifts so that a
// top byte of 0x80 or more does not shift into the sign bit of an int.
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t *p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v) {
  put32(p, uint32_t(v));
  put32(p + 4, uint32_t(v >> 32));
}
void append32(std::vector<uint8_t> &out, uint32_t v) {
  uint8_t b[4];
  put32(b, v);
  out.insert(out.end(), b, b + 4);
}
void append64(std::vector<uint8_t> &out, uint64_t v) {
  uint8_t b[8];
  put64(b, v);
  out.insert(out.end(), b, b + 8);
}

}  // namespace

const char *pcache_verdict_text(int v) {
  switch (v) {
    case PCACHE_OK: return "whole";
    case PCACHE_SHORT: return "too short";
    case PCACHE_MARK: return "not a cache file of ours";
    case PCACHE_LENGTH: return "cut or grown";
    case PCACHE_CHECKSUM: return "checksum differs";
    case PCACHE_HEADER: return "no cache header";
    case PCACHE_DEVICE: return "made on another device";
    default: return "?";
  }
}

// For 1000 bytes of data, bytes 8 to 15 hold 1000 and the whole file is 1024 bytes long.
void pcache_head(const void *data, size_t size, uint8_t out[PCACHE_HEAD_SIZE]) {
  std::memcpy(out, kHeadMagic, 4);
  put32(out + 4, 1);
  put64(out + 8, size);
  put64(out + 16, fnv(static_cast<const uint8_t *>(data), size));
}

// *data_size is written on PCACHE_OK alone, so the caller's starting value survives a failed
// check.
int pcache_file_check(const uint8_t *file, size_t size, const pcache_device &device, size_t *data_size) {
  // The minimum is 24 + 32 = 56 bytes, which keeps the reads at fixed offsets below inside the
  // file.
  if (size < PCACHE_HEAD_SIZE + PCACHE_HEADER_SIZE) return PCACHE_SHORT;
  if (std::memcmp(file, kHeadMagic, 4) != 0 || get32(file + 4) != 1) return PCACHE_MARK;
  const uint64_t n = get64(file + 8);
  if (n != size - PCACHE_HEAD_SIZE) return PCACHE_LENGTH;
  const uint8_t *d = file + PCACHE_HEAD_SIZE;
  if (get64(file + 16) != fnv(d, size_t(n))) return PCACHE_CHECKSUM;
  // VkPipelineCacheHeaderVersionOne: header size, version, vendor, device, UUID.
  const uint32_t header_size = get32(d), version = get32(d + 4);
  if (header_size < PCACHE_HEADER_SIZE || header_size > n || version != 1) return PCACHE_HEADER;
  if (get32(d + 8) != device.vendor || get32(d + 12) != device.device || std::memcmp(d + 16, device.uuid, 16) != 0)
    return PCACHE_DEVICE;
  *data_size = size_t(n);
  return PCACHE_OK;
}

// The records in `out` point into `file`, which must outlive them. On false *count is untouched,
// though part of `out` may already be filled in.
bool pb_file_parse(const uint8_t *file, size_t size, const uint8_t *key, uint32_t key_size, pb_binary *out,
                   uint32_t *count) {
  if (size <= 16 || std::memcmp(file, kBinaryMagic, 4) != 0) return false;
  const uint32_t k = get32(file + 4);
  if (k > PB_MAX_KEY || k != key_size || size - 8 < uint64_t(k) + 4) return false;
  if (std::memcmp(file + 8, key, k) != 0) return false;
  size_t at = 8 + k;
  const uint32_t n = get32(file + at);
  at += 4;
  if (n < 1 || n > PB_MAX_BINARIES) return false;
  for (uint32_t i = 0; i < n; i++) {
    // `at` does not pass `size`, because room is checked before it advances, so this subtraction
    // cannot wrap. A record with an 8-byte key and 100 data bytes takes 4 + 8 + 8 + 100 = 120
    // bytes.
    if (size - at < 4) return false;
    const uint32_t bk = get32(file + at);
    at += 4;
    if (bk > PB_MAX_KEY || size - at < uint64_t(bk) + 8) return false;
    const uint8_t *bkey = file + at;
    at += bk;
    const uint64_t s = get64(file + at);
    at += 8;
    if (s < 1 || s > size - at) return false;
    out[i] = {bkey, bk, file + at, s};
    at += size_t(s);
  }
  *count = n;
  return true;
}

std::vector<uint8_t> pb_file_encode(const uint8_t *key, uint32_t key_size, const pb_binary *b, uint32_t count) {
  std::vector<uint8_t> out;
  // The limits are tested before the first append, so a failure gives an empty vector and not part
  // of a file.
  if (key_size < 1 || key_size > PB_MAX_KEY || count < 1 || count > PB_MAX_BINARIES) return out;
  for (uint32_t i = 0; i < count; i++)
    if (b[i].key_size > PB_MAX_KEY || b[i].size < 1) return out;
  out.insert(out.end(), kBinaryMagic, kBinaryMagic + 4);
  append32(out, key_size);
  out.insert(out.end(), key, key + key_size);
  append32(out, count);
  for (uint32_t i = 0; i < count; i++) {
    append32(out, b[i].key_size);
    out.insert(out.end(), b[i].key, b[i].key + b[i].key_size);
    append64(out, b[i].size);
    out.insert(out.end(), b[i].data, b[i].data + b[i].size);
  }
  return out;
}

void pb_key_hex(const uint8_t *key, uint32_t key_size, char *out) {
  static const char kHex[] = "0123456789abcdef";
  const uint32_t n = key_size > PB_MAX_KEY ? PB_MAX_KEY : key_size;
  // Byte 0xa7 becomes the characters a and 7. A full key of 32 bytes fills 64 characters, and the
  // zero goes to index 64.
  for (uint32_t i = 0; i < n; i++) {
    out[2 * i] = kHex[key[i] >> 4];
    out[2 * i + 1] = kHex[key[i] & 15];
  }
  out[2 * n] = 0;
}
