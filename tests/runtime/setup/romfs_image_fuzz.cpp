// Feeds arbitrary bytes to the RomFS image check through an in-memory file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>

#include "setup/romfs_find.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = memfd_create("romfs_image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  char path[64], error[128];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  romfs_image_ok(path, error, sizeof error);
  close(fd);
  return 0;
}
