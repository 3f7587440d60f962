/*
 * Checks the game library's file before it is mapped, by reading alone. gamelib_file_sound opens
 * the path, reads just enough from the front to cover the program headers, and hands those bytes
 * with the file size to gamelib_elf_sound, which does no I/O. That check settles the header fields
 * first, then works out the farthest byte the headers claim and compares it with the size.
 * gamelib_id_file_matches stands apart and compares the small text file beside the library. No
 * state is kept between calls.
 */
#include "gamelib_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "no ELF machine for this processor"
#endif

// More program headers than any linker writes for a library.
constexpr uint32_t kMaxProgramHeaders = 4096;

// Returns false so that a failing check can report and leave in one statement. A null why or a
// zero size drops the text, and longer text is cut to fit.
bool say(char *why, size_t size, const char *text) {
  if (why && size) snprintf(why, size, "%s", text);
  return false;
}

// offset + length, or UINT64_MAX when the sum does not fit.
uint64_t end_of(uint64_t offset, uint64_t length) {
  uint64_t end;
  // UINT64_MAX lies above any real file size, so an overflowing range fails the same comparisons
  // as one that is merely too long.
  return __builtin_add_overflow(offset, length, &end) ? UINT64_MAX : end;
}

// Short reads and EINTR are retried, so a count below len means end of file or an error; callers
// compare the two.
size_t pread_full(int fd, void *buf, size_t len, off_t at) {
  size_t got = 0;
  while (got < len) {
    const ssize_t r = pread(fd, static_cast<char *>(buf) + got, len - got, at + off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  return got;
}

}  // namespace

bool gamelib_elf_sound(const uint8_t *head, size_t head_len, uint64_t file_size, char *why, size_t size) {
  if (head_len > file_size) head_len = size_t(file_size);
  Elf64_Ehdr eh;
  if (file_size < sizeof eh || head_len < sizeof eh) {
    // Four bytes are enough to tell a foreign file from a library cut off within its header, so
    // the magic picks the message.
    if (file_size >= 4 && head_len >= 4 && memcmp(head, ELFMAG, SELFMAG) != 0) return say(why, size, "not a library (no ELF header)");
    char text[96];
    snprintf(text, sizeof text, "cut short: %llu bytes, not even its ELF header", (unsigned long long)file_size);
    return say(why, size, text);
  }
  // Copied out, since head carries no promise of alignment for the ELF structs.
  memcpy(&eh, head, sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return say(why, size, "not a library (no ELF header)");
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_ident[EI_VERSION] != EV_CURRENT)
    return say(why, size, "not a 64-bit little-endian library");
  if (eh.e_type != ET_DYN) return say(why, size, "not a shared library");
  if (eh.e_machine != kMachine) {
    char text[96];
    snprintf(text, sizeof text, "built for another processor (ELF machine %u)", unsigned(eh.e_machine));
    return say(why, size, text);
  }
  // The loops below step by sizeof(Elf64_Phdr), so another entry size would misread each header
  // after the first.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > kMaxProgramHeaders)
    return say(why, size, "damaged program headers");
  if (eh.e_shnum != 0 && eh.e_shentsize != sizeof(Elf64_Shdr)) return say(why, size, "damaged section headers");

  // The farthest byte any header says the file holds.
  const uint64_t ph_end = end_of(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr));
  // Program headers ending at 568 and section headers ending at 377408 give a need of 377408, so a
  // file of 5000 bytes is reported as cut short.
  uint64_t need = ph_end;
  if (eh.e_shoff != 0) {
    const uint64_t sh_end = end_of(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr));
    if (sh_end > need) need = sh_end;
  }
  if (ph_end <= file_size) {
    // The table fits the file, but the caller passed too few bytes of it; the loop would read past
    // head.
    if (ph_end > head_len) return say(why, size, "damaged program headers");
    int loads = 0;
    const Elf64_Phdr *dynamic = nullptr;
    Elf64_Phdr dyn_copy;
    for (uint32_t i = 0; i < eh.e_phnum; i++) {
      Elf64_Phdr ph;
      memcpy(&ph, head + eh.e_phoff + uint64_t(i) * sizeof ph, sizeof ph);
      if (ph.p_type != PT_LOAD && ph.p_type != PT_DYNAMIC) continue;
      if (ph.p_filesz > ph.p_memsz) return say(why, size, "a damaged segment header");
      const uint64_t end = end_of(ph.p_offset, ph.p_filesz);
      if (end > need) need = end;
      if (ph.p_type == PT_LOAD) {
        loads++;
      } else {
        dyn_copy = ph;
        dynamic = &dyn_copy;
      }
    }
    // The segments are judged only once all ranges fit, so a truncated file is reported as cut
    // short first.
    if (need <= file_size) {
      if (!loads) return say(why, size, "no loadable segment");
      if (!dynamic || dynamic->p_filesz == 0) return say(why, size, "not a shared library (no dynamic section)");
      // The loader reads the dynamic section where it is mapped.
      bool mapped = false;
      for (uint32_t i = 0; i < eh.e_phnum && !mapped; i++) {
        Elf64_Phdr ph;
        memcpy(&ph, head + eh.e_phoff + uint64_t(i) * sizeof ph, sizeof ph);
        // The dynamic section must lie in the part of a segment backed by the file and keep that
        // segment's distance between offset and address. Offset 0x2e00 at address 0x3e00 agrees
        // with a segment at offset 0x2000 and address 0x3000; unsigned wrap affects both sides
        // alike.
        mapped = ph.p_type == PT_LOAD && dynamic->p_vaddr >= ph.p_vaddr &&
                 end_of(dynamic->p_vaddr, dynamic->p_filesz) <= end_of(ph.p_vaddr, ph.p_filesz) &&
                 dynamic->p_offset - dynamic->p_vaddr == ph.p_offset - ph.p_vaddr;
      }
      if (!mapped) return say(why, size, "its dynamic section lies outside its segments");
      return true;
    }
  }
  char text[96];
  if (need == UINT64_MAX)
    snprintf(text, sizeof text, "damaged headers (a range past any file size)");
  else
    snprintf(text, sizeof text, "cut short: %llu of %llu bytes", (unsigned long long)file_size, (unsigned long long)need);
  return say(why, size, text);
}

bool gamelib_file_sound(const char *path, char *why, size_t size) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    char text[160];
    snprintf(text, sizeof text, "cannot open it: %s", strerror(errno));
    return say(why, size, text);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return say(why, size, "not a regular file");
  }
  const uint64_t file_size = uint64_t(st.st_size);
  Elf64_Ehdr eh{};
  size_t got = pread_full(fd, &eh, sizeof eh, 0);
  // The ELF header and the program headers are all the check reads; a table
  // that does not fit the file is reported by the check itself.
  size_t want = got;
  if (got == sizeof eh && eh.e_phentsize == sizeof(Elf64_Phdr) && eh.e_phnum <= kMaxProgramHeaders) {
    const uint64_t ph_end = end_of(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr));
    // Nine program headers at offset 64 end at 64 + 9 * 56 = 568, so 568 bytes are read.
    if (ph_end <= file_size && ph_end > want) want = size_t(ph_end);
  }
  uint8_t *head = static_cast<uint8_t *>(malloc(want ? want : 1));
  if (!head) {
    close(fd);
    return say(why, size, "no memory to read its headers");
  }
  // Starts again at offset 0 so that head is one contiguous prefix; a file that shrank since the
  // first read gives a short count.
  got = pread_full(fd, head, want, 0);
  close(fd);
  const bool ok = got == want ? gamelib_elf_sound(head, got, file_size, why, size) : say(why, size, "a read error");
  free(head);
  return ok;
}

bool gamelib_id_file_matches(const char *lib_path, const char *id) {
  const size_t n_path = strlen(lib_path);
  // The four extra bytes hold ".id" and its NUL.
  char *path = static_cast<char *>(malloc(n_path + 4));
  if (!path) return false;
  memcpy(path, lib_path, n_path);
  memcpy(path + n_path, ".id", 4);
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  free(path);
  if (fd < 0) return false;
  struct stat st;
  char buf[128];
  ssize_t n = -1;
  // n stays -1 for anything but a regular file, while an empty file gives 0 and is still compared.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ssize_t(pread_full(fd, buf, 127, 0));
  close(fd);
  if (n < 0) return false;
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n')) n--;
  // Byte for byte: a NUL inside the file is a difference, not its end.
  return size_t(n) == strlen(id) && memcmp(buf, id, size_t(n)) == 0;
}
