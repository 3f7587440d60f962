// A minimal program description for tests of the service access list: the
// META header, ACI0 at 0x80, and the service access control section right
// after the 0x40-byte ACI0 header. Each entry is a control byte (name length
// - 1, bit 7 for a server entry) followed by the name.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

inline std::vector<uint8_t> npdm_with_access(const std::vector<std::pair<uint8_t, std::string>> &entries) {
  std::vector<uint8_t> sac;
  for (const auto &[ctl, name] : entries) {
    sac.push_back(ctl);
    sac.insert(sac.end(), name.begin(), name.end());
  }
  std::vector<uint8_t> f(0xC0 + sac.size());
  memcpy(f.data(), "META", 4);
  auto put = [&](size_t off, uint32_t v) { memcpy(f.data() + off, &v, 4); };
  put(0x70, 0x80);
  put(0x74, 0x40 + uint32_t(sac.size()));
  memcpy(f.data() + 0x80, "ACI0", 4);
  put(0x80 + 0x28, 0x40);
  put(0x80 + 0x2C, uint32_t(sac.size()));
  memcpy(f.data() + 0xC0, sac.data(), sac.size());
  return f;
}

// The control byte of a client entry.
inline uint8_t npdm_client(const std::string &name) { return uint8_t(name.size() - 1); }
