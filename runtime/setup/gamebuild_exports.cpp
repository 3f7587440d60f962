/*
 * Finds the names one ELF file needs and another doesn't define, by reading both dynamic symbol
 * tables from disk without loading either file. elf_dynamic_names sorts one file's symbols into
 * defined and needed names; gamebuild_check_exports runs it on the library and on the runtime and
 * takes the difference. File contents are read through elf_file::at, which bounds a read by the
 * size taken from fstat, so size has to be set before the first read.
 */
#include "setup/gamebuild_exports.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "platform/plat_files.h"

namespace {

// Owns fd, so every return from elf_dynamic_names closes the file.
struct elf_file {
  int fd = -1;
  uint64_t size = 0;
  ~elf_file() {
    if (fd >= 0) close(fd);
  }
  // Reads `n` bytes at `off`, refusing anything past the end of the file.
  bool at(uint64_t off, void *out, uint64_t n) const {
    // Subtracting avoids a sum that could wrap past 2^64: with size 100, off 90 and n 20, the test
    // 20 > 10 refuses the read.
    if (off > size || n > size - off) return false;
    return plat_pread(fd, out, size_t(n), int64_t(off)) == int64_t(n);
  }
};

}  // namespace

// Names are appended, never cleared first. Every failure returns before the symbol loop, so on
// false both lists are as the caller passed them.
bool elf_dynamic_names(const char *path, std::vector<std::string> *defined, std::vector<std::string> *needed,
                       std::string *why) {
  elf_file f;
  f.fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (f.fd < 0 || fstat(f.fd, &st) != 0) {
    *why = std::string("cannot open ") + path;
    return false;
  }
  f.size = uint64_t(st.st_size);
  Elf64_Ehdr eh;
  if (!f.at(0, &eh, sizeof eh) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr)) {
    *why = std::string(path) + " is not a 64-bit ELF file";
    return false;
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (eh.e_shnum == 0 || eh.e_shoff > f.size || !f.at(eh.e_shoff, sh.data(), uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) {
    *why = std::string(path) + " has no readable section table";
    return false;
  }
  const Elf64_Shdr *dynsym = nullptr, *versym = nullptr;
  for (const Elf64_Shdr &s : sh) {
    if (s.sh_type == SHT_DYNSYM) dynsym = &s;
    if (s.sh_type == SHT_GNU_versym) versym = &s;
  }
  if (!dynsym) return true;  // nothing imported, nothing exported
  // sh_link is the index of the string table section that holds the symbols' names, so it must lie
  // inside sh before it is used below.
  if (dynsym->sh_link >= sh.size() || dynsym->sh_entsize != sizeof(Elf64_Sym)) {
    *why = std::string(path) + " has a damaged dynamic symbol table";
    return false;
  }
  const Elf64_Shdr &strs = sh[dynsym->sh_link];
  // Both sizes turn into allocations, so they are held to the file's size first.
  if (dynsym->sh_size > f.size || strs.sh_size > f.size) {
    *why = std::string(path) + " has a damaged dynamic symbol table";
    return false;
  }
  const uint64_t count = dynsym->sh_size / sizeof(Elf64_Sym);
  std::vector<Elf64_Sym> syms(count);
  std::string names(strs.sh_size, '\0');
  std::vector<Elf64_Half> versions;
  // The version table runs parallel to the symbols, one 16-bit entry each. With another count, or
  // when its read fails, it is dropped and every symbol counts as unversioned.
  if (versym && versym->sh_size / sizeof(Elf64_Half) == count) {
    versions.resize(count);
    if (!f.at(versym->sh_offset, versions.data(), count * sizeof(Elf64_Half))) versions.clear();
  }
  if (!f.at(dynsym->sh_offset, syms.data(), count * sizeof(Elf64_Sym)) ||
      !f.at(strs.sh_offset, names.data(), strs.sh_size)) {
    *why = std::string(path) + " has a damaged dynamic symbol table";
    return false;
  }
  // Entry 0 of an ELF symbol table is the reserved null symbol.
  for (uint64_t i = 1; i < count; i++) {
    const Elf64_Sym &s = syms[i];
    if (s.st_name >= names.size()) continue;
    const char *name = names.c_str() + s.st_name;
    if (!*name) continue;
    const int bind = ELF64_ST_BIND(s.st_info), vis = ELF64_ST_VISIBILITY(s.st_other);
    if (s.st_shndx != SHN_UNDEF) {
      if ((bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
          (vis == STV_DEFAULT || vis == STV_PROTECTED))
        defined->push_back(name);
      continue;
    }
    // A weak reference may stay unresolved by design; a versioned one is
    // bound to a library the file was linked against.
    const Elf64_Half v = versions.empty() ? 1 : Elf64_Half(versions[i] & 0x7fff);
    // The mask above drops the hidden bit, and indexes 0 and 1 name no particular version: 0x0001
    // makes the name needed, 0x8003 becomes 3 and is skipped.
    if (bind == STB_GLOBAL && v <= 1) needed->push_back(name);
  }
  return true;
}

bool gamebuild_check_exports(const char *library, const char *runtime, char *missing, size_t size) {
  std::vector<std::string> lib_defined, lib_needed, rt_defined, rt_needed;
  std::string why;
  if (!elf_dynamic_names(library, &lib_defined, &lib_needed, &why) ||
      !elf_dynamic_names(runtime, &rt_defined, &rt_needed, &why)) {
    snprintf(missing, size, "%s", why.c_str());
    return false;
  }
  std::unordered_set<std::string> exported(rt_defined.begin(), rt_defined.end());
  // Sorted so that the same missing names give the same message, whatever their order in the
  // symbol table.
  std::sort(lib_needed.begin(), lib_needed.end());
  std::string list;
  int n = 0;
  for (const std::string &name : lib_needed) {
    if (exported.count(name)) continue;
    // n counts all missing names but only five are listed: seven missing give five names and " and
    // 2 more".
    if (n++ < 5) list += (list.empty() ? "" : ", ") + name;
  }
  if (n == 0) return true;
  if (n > 5) list += " and " + std::to_string(n - 5) + " more";
  snprintf(missing, size, "%s", list.c_str());
  return false;
}
