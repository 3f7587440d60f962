// The record-keys file as a run finds it, any bytes (damaged lines, NUL
// bytes, CR line ends, lines longer than a record line, no final line
// feed): every line in it that shader_rec_note could have written (a
// record kind's letter first; no CR, NUL or line feed inside; at most as
// long as a record line) is in the set once the file is read, so that it
// is never written again; nothing reads past the bytes.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "nvn/shader/shader_hash.h"
#include "nvn/shader/shader_rec.h"
#include "nvn/shader/shader_rec_keys.h"
#include "support/test_tmp.h"

static test_tmp_dir g_tmp("vell-rec-keys-fuzz-");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  const std::string path = g_tmp.path + "/keys.txt";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data), std::streamsize(size));
  shader_hash_set set;
  shader_rec_keys_read(path.c_str(), &set);
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool writable = !line.empty() && (line[0] == 'C' || line[0] == 'G') && line.size() < SHADER_REC_LINE &&
                          line.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
    if (writable && !shader_set_has(&set, shader_code_hash(line.data(), line.size()))) abort();
  }
  free(set.slots);
  return 0;
}
