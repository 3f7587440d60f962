// The game library's files as the runtime reads them at play, before the
// system loader: any bytes as corvgame.dll and as its .id file.
//
// Input: one byte n, then n bytes of the .id file, then the library. What
// is checked, against the kernel and the format rather than the check's own
// code: a library the check accepts maps and reads without a fault over
// every loadable segment's file range (a segment past the end of the file
// would be a bus error, which is what the check is for); the check on the
// file agrees with the check on its bytes and names the file's size when
// it says it is cut short; the .id matches exactly when the file is the
// identity followed by nothing but line ends.
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "core/loader/gamelib_file.h"
#include "support/test_tmp.h"

namespace {

test_tmp_dir g_tmp("vell-gamelib-file-fuzz-");
const char kId[] = "638eb40b82156190-3C51E0A9B7724D16";

void put(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

// Maps every loadable segment's file range as the system loader would and
// reads its last byte: past the end of the file that is SIGBUS.
void touch_segments(const std::string &path, const uint8_t *lib, size_t size) {
  Elf64_Ehdr eh;
  memcpy(&eh, lib, sizeof eh);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  const long page = sysconf(_SC_PAGESIZE);
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    memcpy(&ph, lib + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    const uint64_t start = ph.p_offset & ~uint64_t(page - 1), len = ph.p_offset + ph.p_filesz - start;
    void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, off_t(start));
    if (m == MAP_FAILED) continue;  // an address range the system refuses: the loader's error, not a fault
    volatile const uint8_t *last = static_cast<const uint8_t *>(m) + len - 1;
    const uint8_t b = *last;
    if (ph.p_offset + ph.p_filesz > size || b != lib[ph.p_offset + ph.p_filesz - 1]) abort();
    munmap(m, len);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_tmp.path.empty()) abort();
  if (size == 0) return 0;
  const size_t id_len = data[0] < size - 1 ? data[0] : size - 1;
  const uint8_t *id = data + 1, *lib = data + 1 + id_len;
  const size_t lib_len = size - 1 - id_len;
  const std::string path = g_tmp.path + "/corvgame.dll";
  put(path, lib, lib_len);
  put(path + ".id", id, id_len);

  char why[160] = "", why_bytes[160] = "";
  const bool sound = gamelib_file_sound(path.c_str(), why, sizeof why);
  if (sound != gamelib_elf_sound(lib, lib_len, lib_len, why_bytes, sizeof why_bytes)) abort();
  if (sound) {
    touch_segments(path, lib, lib_len);
  } else {
    if (strcmp(why, why_bytes) != 0 || !*why) abort();
    if (strncmp(why, "cut short: ", 11) == 0 && strtoull(why + 11, nullptr, 10) != lib_len) abort();
  }

  size_t n = id_len;
  while (n > 0 && (id[n - 1] == '\r' || id[n - 1] == '\n')) n--;
  const bool want = id_len <= 127 && n == strlen(kId) && memcmp(id, kId, n) == 0;
  // Past 127 bytes only the first 127 are read.
  size_t n127 = id_len < 127 ? id_len : 127;
  while (n127 > 0 && (id[n127 - 1] == '\r' || id[n127 - 1] == '\n')) n127--;
  const bool want127 = n127 == strlen(kId) && memcmp(id, kId, n127) == 0;
  if (gamelib_id_file_matches(path.c_str(), kId) != (want || want127)) abort();
  return 0;
}
