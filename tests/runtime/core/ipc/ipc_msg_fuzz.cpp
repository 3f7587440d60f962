// Arbitrary bytes as a request (plain and domain), a reply written over a
// buffer of the same size, and a program description's access list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ipc/ipc_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> msg(data, data + size);
  ipc_request req;
  ipc_parse_info info;
  for (bool domain : {false, true}) {
    ipc_parse_request(msg.data(), msg.size(), domain, &req, &info);
    if (req.data < msg.data() || req.data + req.data_size > msg.data() + msg.size()) __builtin_trap();
    if (req.x_count > 8 || req.c_count > 8 || req.domain_count > 8 || req.copy_count > 8) __builtin_trap();
  }
  ipc_response resp = {};
  resp.raw_size = size > 600 ? 600 : uint32_t(size);
  if (size) memcpy(resp.raw, data, size < sizeof resp.raw ? size : sizeof resp.raw);
  resp.copy_count = int32_t(size % 11);
  resp.move_count = int32_t(size % 7);
  uint32_t ids[8] = {};
  ipc_write_response(msg.data(), msg.size(), &resp, size & 1, ids, int(size % 9));
  char sac[IPC_SAC_MAX + 2];
  uint32_t len = 0;
  if (ipc_parse_service_access(data, size, sac, &len) && len > IPC_SAC_MAX + 1) __builtin_trap();
  return 0;
}
