// Any bytes as a pipeline-cache file and as a stored-binary file: the checks
// never read outside the input, and whatever they accept lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "nvn/vulkan/shaders/vk_pipeline_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The device is the one the input's cache header names (vendor, device
  // and UUID from its byte 8 on), so that inputs get past the device check.
  pcache_device dev{0, 0, {}};
  if (size >= PCACHE_HEAD_SIZE + PCACHE_HEADER_SIZE) memcpy(&dev, data + PCACHE_HEAD_SIZE + 8, sizeof dev);
  size_t n = 0;
  if (pcache_file_check(data, size, dev, &n) == PCACHE_OK && n > size - PCACHE_HEAD_SIZE) __builtin_trap();
  const uint32_t key_size = size > 8 ? data[4] % 34 : 0;
  const uint8_t *key = size >= 8 + key_size ? data + 8 : data;
  pb_binary b[PB_MAX_BINARIES];
  uint32_t count = 0;
  if (pb_file_parse(data, size, key, key_size, b, &count)) {
    for (uint32_t i = 0; i < count; i++)
      if (b[i].data < data || b[i].data + b[i].size > data + size || b[i].key + b[i].key_size > data + size)
        __builtin_trap();
  }
  return 0;
}
