// Arbitrary bytes served as a RomFS image: the index build and the lookups
// must stay inside the image whatever its tables say.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hle/fs/hle_fs_romfs.h"
#include "support/test_tmp.h"

// Removed again when the fuzzer exits.
static test_tmp_dir g_tmp("vell-fs-fuzz-");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &g_folder = g_tmp.path;
  if (g_folder.empty()) abort();
  const std::string image = g_folder + "/romfs.bin";
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != ssize_t(size)) abort();
  close(fd);
  char err[256];
  if (!fs_romfs_open((g_folder + "/romfs").c_str(), err, sizeof err)) abort();
  for (int i = 0; i < rom_nfiles; i++) {
    const rom_file &f = rom_files[i];
    if (f.offset > size || f.size > size - f.offset) abort();
    (void)romfs_file_at(f.offset);
    if (!romfs_has_prefix(f.path)) abort();
    // The look-up by path answers with the first entry of that path.
    uint64_t off = 0, len = 0;
    if (!romfs_find_file(f.path, &off, &len)) abort();
    int first = i;
    for (int k = 0; k < i; k++)
      if (strcmp(rom_files[k].path, f.path) == 0) {
        first = k;
        break;
      }
    if (off != rom_files[first].offset || len != rom_files[first].size) abort();
  }
  uint8_t buf[64];
  fs_romfs_storage_read(size > 32 ? size - 32 : 0, sizeof buf, buf, sizeof buf);
  fs_romfs_reset();
  return 0;
}
