// The two file formats of the pipeline caches, without any file or device:
//
// - "cache/vk_pipelines.bin": a 24-byte head {"CVPC", u32 1, u64 data size,
//   u64 FNV-1a 64 of the data} followed by the driver's pipeline-cache data,
//   so that a cut or damaged file is recognised before its data could reach
//   the driver. The data must start with the driver's version-one header
//   naming this device (vendor, device, pipeline-cache UUID).
// - "cache/vk_binaries/<key in hex>.bin": the stored binaries of one
//   pipeline: "CVPB", u32 K (pipeline key size, 1..32), K key bytes, u32 N
//   (1..8 binaries), then N records {u32 k (binary key size, at most 32),
//   k key bytes, u64 s (data size, at least 1), s data bytes}; little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What a cache header must name.
struct pcache_device {
  uint32_t vendor;
  uint32_t device;
  uint8_t uuid[16];
};

enum pcache_verdict : int {
  PCACHE_OK = 0,
  PCACHE_SHORT,      // shorter than the head and a cache header
  PCACHE_MARK,       // no head (not written by us)
  PCACHE_LENGTH,     // the head's size disagrees with the file (cut or grown)
  PCACHE_CHECKSUM,   // the data changed after it was written
  PCACHE_HEADER,     // no version-one cache header
  PCACHE_DEVICE,     // the header names another device
};
// A few words for the log: "too short", "cut or grown", ...
const char *pcache_verdict_text(int verdict);

enum { PCACHE_HEAD_SIZE = 24, PCACHE_HEADER_SIZE = 32 };

// The head of a file holding `size` bytes of cache data.
void pcache_head(const void *data, size_t size, uint8_t out[PCACHE_HEAD_SIZE]);

// Checks a whole cache file; on PCACHE_OK the driver's data is the
// *data_size bytes after the head.
int pcache_file_check(const uint8_t *file, size_t size, const pcache_device &device, size_t *data_size);

// One stored binary as read from or written to a binaries file; the pointers
// point into the caller's memory.
struct pb_binary {
  const uint8_t *key;
  uint32_t key_size;
  const uint8_t *data;
  uint64_t size;
};
enum { PB_MAX_KEY = 32, PB_MAX_BINARIES = 8 };

// Parses a binaries file that must belong to the pipeline key `key`. False
// when any check fails: the file is 16 bytes or shorter, the magic differs,
// K is above 32 or differs from the key's size, the stored key differs, N is
// not 1..8, or a record has a key above 32 bytes, a data size of 0, or
// reaches past the file's end.
bool pb_file_parse(const uint8_t *file, size_t size, const uint8_t *key, uint32_t key_size, pb_binary *out,
                   uint32_t *count);

// The file for a pipeline key and its binaries; empty when the input breaks
// the format's limits.
std::vector<uint8_t> pb_file_encode(const uint8_t *key, uint32_t key_size, const pb_binary *binaries, uint32_t count);

// Lower-case hex digits of up to 32 key bytes, into `out` (at least 65 bytes).
void pb_key_hex(const uint8_t *key, uint32_t key_size, char *out);
