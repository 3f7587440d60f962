// The main thread's values from the game's program description (main.npdm):
// a parser of an outside file, kept apart so that it can be fuzzed.
#include "rt_npdm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// Copies words from fixed offsets of a 128-byte header, in host byte order. One reader takes the
// thread values directly; the other follows the header's offset to a second section for the id,
// returning 0 on failure. The check compares that id and stats the file only to word a refusal.
bool npdm_main_thread(const char *path, int *priority, uint32_t *stack_size) {
  *priority = 44;
  *stack_size = 0x100000;
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  uint8_t head[128];
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  if (n < sizeof head || memcmp(head, "META", 4) != 0) return false;
  *priority = head[0x0E];
  uint32_t stack;
  memcpy(&stack, head + 0x1C, 4);
  *stack_size = stack;
  return true;
}

uint64_t npdm_read_program_id(const char *path) {
  // Never waits on a FIFO in the file's place.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return 0;
  }
  uint8_t head[128], aci[24];
  uint64_t id = 0;
  uint32_t magic, offset;
  if (pread(fd, head, sizeof head, 0) == ssize_t(sizeof head)) {
    memcpy(&magic, head, 4);
    memcpy(&offset, head + 0x70, 4);
    // An offset of 0x80000000 or more turns negative and is refused before pread; one past the end
    // reads short, leaving id 0.
    if (magic == 0x4154454Du && int32_t(offset) >= 0 &&
        pread(fd, aci, sizeof aci, off_t(int32_t(offset))) == ssize_t(sizeof aci)) {
      memcpy(&magic, aci, 4);
      if (magic == 0x30494341u) memcpy(&id, aci + 0x10, 8);
    }
  }
  close(fd);
  return id;
}

bool npdm_check(const char *path, uint64_t want, char *why, size_t size) {
  struct stat st;
  const uint64_t id = npdm_read_program_id(path);
  // Without the second test, a `want` of 0 would match an unreadable file.
  if (id == want && id != 0) return true;
  if (!why || !size) return false;
  const bool there = stat(path, &st) == 0;
  // errno must still be stat's here. Directories also give id 0, so file type is tested before
  // damage.
  if (!there && errno == ENOENT)
    snprintf(why, size, "%s is missing", path);
  else if (!there || !S_ISREG(st.st_mode))
    snprintf(why, size, "%s is not a file the runtime can read", path);
  else if (id == 0)
    snprintf(why, size, "%s is damaged (no program description the runtime can read)", path);
  else
    snprintf(why, size, "%s is another program's (program id %016llx)", path, (unsigned long long)id);
  return false;
}
