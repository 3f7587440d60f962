// main.npdm as the runtime reads it at play and the setup at --status: the
// main thread's values, the program id, the check both ask, and the service
// access list the service manager keeps.
//
// An input that starts with "META" is the file itself. Any other input
// describes a well-formed file, so that most inputs get past the header
// and the ACI0 section to the access list:
//   0 priority, 1-4 stack size, 5-12 program id, 13 ACI0 offset past the
//   header (in 4-byte steps), 14 damage flags (bit 0 ACI0 too small, bit 1
//   access list past the file, bit 2 access list one byte longer than the
//   file's entries), 15 gap before the access list, then the list's bytes
//   (a control byte, bits 0-2 the name length - 1, bit 7 a server entry,
//   then the name).
// What is checked: the main thread's values are the file's own or the
// defaults; the program id of a described file is the one described; the
// check accepts exactly the game's id; an access list that is read is
// short enough and made of names of at most 8 bytes, each of which the list
// allows; one that is not read is empty.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/ipc/ipc_msg.h"
#include "core/loader/rt_npdm.h"
#include "support/test_tmp.h"

namespace {

test_tmp_dir g_tmp("vell-npdm-fuzz-");
constexpr uint64_t kGame = 0x0100A7710B3E2000ull;

void put32(std::vector<uint8_t> &f, size_t at, uint32_t v) { memcpy(f.data() + at, &v, 4); }

struct described {
  std::vector<uint8_t> file;
  uint64_t id = 0;
};

described describe(const uint8_t *d, size_t n) {
  described out;
  uint8_t head[16] = {};
  memcpy(head, d, n < 16 ? n : 16);
  const uint8_t *list = n > 16 ? d + 16 : d;
  const size_t list_len = n > 16 ? n - 16 : 0;
  memcpy(&out.id, head + 5, 8);
  const uint32_t aci = 0x80 + 4u * head[13], gap = head[15];
  const uint8_t flags = head[14];
  std::vector<uint8_t> &f = out.file;
  f.assign(aci + 0x40 + gap, 0);
  memcpy(f.data(), "META", 4);
  f[0x0E] = head[0];
  memcpy(f.data() + 0x1C, head + 1, 4);
  put32(f, 0x70, aci);
  put32(f, 0x74, (flags & 1) ? 0x2F : uint32_t(0x40 + gap + list_len));
  memcpy(f.data() + aci, "ACI0", 4);
  memcpy(f.data() + aci + 0x10, &out.id, 8);
  put32(f, aci + 0x28, (flags & 2) ? uint32_t(0x40 + gap + list_len + 1) : uint32_t(0x40 + gap));
  put32(f, aci + 0x2C, uint32_t(list_len + ((flags & 4) ? 1 : 0)));
  f.insert(f.end(), list, list + list_len);
  return out;
}

void check_access_list(const uint8_t *file, size_t size) {
  // The service manager reads at most the first 16 KiB.
  const size_t read = size < 16384 ? size : 16384;
  char out[IPC_SAC_MAX + 2];
  memset(out, 0x55, sizeof out);
  uint32_t len = 77;
  const bool ok = ipc_parse_service_access(file, read, out, &len);
  if (!ok) {
    if (len != 0) abort();
    return;
  }
  if (len > IPC_SAC_MAX + 1 || (len && out[len - 1] != 0)) abort();
  for (uint32_t p = 0; p < len;) {
    // A NUL inside a name splits it; no piece is longer than a name.
    const size_t name = strnlen(out + p, len - p);
    if (name > 8 || p + name >= len) abort();
    if (name && !ipc_service_allowed(out, len, out + p)) abort();
    p += uint32_t(name) + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  const bool raw = size >= 4 && memcmp(data, "META", 4) == 0;
  described built;
  if (!raw) built = describe(data, size);
  const uint8_t *file = raw ? data : built.file.data();
  const size_t len = raw ? size : built.file.size();

  const std::string path = g_tmp.path + "/main.npdm";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (len && fwrite(file, 1, len, f) != len) abort();
  fclose(f);

  int prio = -1;
  uint32_t stack = 1;
  const bool ok = npdm_main_thread(path.c_str(), &prio, &stack);
  const bool valid = len >= 128 && memcmp(file, "META", 4) == 0;
  if (ok != valid) abort();
  if (ok) {
    uint32_t want;
    memcpy(&want, file + 0x1C, 4);
    if (prio != file[0x0E] || stack != want) abort();
  } else if (prio != 44 || stack != 0x100000) {
    abort();
  }

  const uint64_t id = npdm_read_program_id(path.c_str());
  if (!raw && id != built.id) abort();
  char why[256] = "";
  const bool game = npdm_check(path.c_str(), kGame, why, sizeof why);
  if (game != (id == kGame)) abort();
  if (!game && (!strstr(why, path.c_str()) || strlen(why) >= sizeof why - 1)) abort();

  check_access_list(file, len);
  return 0;
}
