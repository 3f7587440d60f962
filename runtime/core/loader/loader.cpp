#include "loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "hle_registry.h"
#include "platform/plat_mem.h"
#include "rt_dispatch.h"
#include "core/fatal/rt_fatal.h"
#include "rt_guest_call.h"
#include "platform/rt_log.h"
#include "rt_lz4.h"

RT_LOG_DEFINE(mlog, "[loader] ");

guest_module g_modules[LOADER_MAX_MODULES];
int g_nmodules = 0;

namespace {

struct module_file {
  const char *name;
  uint64_t base;
  uint64_t limit;  // the next module's base
};

const module_file k_files[] = {
    {"main", GUEST_MAIN_BASE, GUEST_SDK_BASE},
    {"sdk", GUEST_SDK_BASE, GUEST_SUBSDK0_BASE},
    {"subsdk0", GUEST_SUBSDK0_BASE, GUEST_HLE_STUB_BASE},
};

char g_paths[LOADER_MAX_MODULES][1100];

struct elf_sym {
  uint32_t name;
  uint8_t info;
  uint8_t other;
  uint16_t shndx;
  uint64_t value;
  uint64_t size;
};
static_assert(sizeof(elf_sym) == 24);

struct elf_rela {
  uint64_t offset, info;
  int64_t addend;
};
static_assert(sizeof(elf_rela) == 24);

[[noreturn]] void cannot_load(int i) {
  rt_fatal_msg("cannot load %s\n", g_paths[i]);
  rt_fatal_trace();
}

uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

template <typename T>
T guest_read(uint64_t addr) {
  T v;
  memcpy(&v, guest_ptr(addr), sizeof v);
  return v;
}

// [addr, addr + len) lies inside the module image.
bool in_image(const guest_module &m, uint64_t addr, uint64_t len) {
  if (addr < m.base) return false;
  uint64_t off = addr - m.base;
  return off <= m.image_size && len <= m.image_size - off;
}

// A name from the string table, or null when it does not end inside the image.
const char *sym_name(const guest_module &m, uint32_t name_off) {
  uint64_t a = m.strtab + name_off;
  if (!in_image(m, a, 1)) return nullptr;
  uint64_t room = m.base + m.image_size - a;
  const char *s = static_cast<const char *>(guest_ptr(a));
  return memchr(s, 0, room) ? s : nullptr;
}

elf_sym sym_at(const guest_module &m, uint64_t i) { return guest_read<elf_sym>(m.symtab + 24 * i); }

// Only a regular file is read; the open never waits on a FIFO.
bool read_whole(const char *path, uint8_t **data, uint64_t *len) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  uint64_t n = static_cast<uint64_t>(st.st_size);
  uint8_t *buf = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (!buf) {
    close(fd);
    return false;
  }
  uint64_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<uint64_t>(r);
  }
  close(fd);
  *data = buf;
  *len = got;
  return true;
}

template <typename T>
T host_read(const uint8_t *image, uint64_t off) {
  T v;
  memcpy(&v, image + off, sizeof v);
  return v;
}

// Where a module's decoded image goes: guest memory when it is loaded, a
// scratch buffer when it is only checked. Null: no room.
using image_place = uint8_t *(*)(const guest_module &m, void *ctx);

// A compressed segment that decoded to another size than its header says.
struct lz4_fault {
  int segment = -1;
  size_t decoded = 0;
  uint32_t size = 0;
};

// Decodes a module file the way the game needs it: the header's segment
// table checked against the file, the image and the space below the next
// module, every segment decompressed to its exact size (a mismatch also
// goes to *lz), then the MOD0 record and the dynamic section read into *m.
// Returns null, or what is damaged.
const char *decode_module(const uint8_t *file, uint64_t flen, const module_file &mf, guest_module *m,
                          image_place place, void *ctx, uint8_t **image_out, lz4_fault *lz) {
  *m = guest_module{};
  m->name = mf.name;
  m->base = mf.base;
  *image_out = nullptr;
  if (flen < 0x6C || rd32(file) != 0x304F534Eu) return "not a program module";
  const uint32_t flags = rd32(file + 0x0C);
  uint32_t foff[3], moff[3], size[3], csize[3];
  for (int s = 0; s < 3; s++) {
    foff[s] = rd32(file + 0x10 + 0x10 * s);
    moff[s] = rd32(file + 0x14 + 0x10 * s);
    size[s] = rd32(file + 0x18 + 0x10 * s);
    csize[s] = rd32(file + 0x60 + 4 * s);
  }
  const uint32_t bss = rd32(file + 0x3C);
  m->image_size = (uint64_t{moff[2]} + size[2] + bss + 0x3FFF) & ~uint64_t{0x3FFF};
  m->text_off = moff[0];
  m->text_size = size[0];
  m->ro_off = moff[1];
  m->ro_size = size[1];
  m->data_off = moff[2];
  m->data_size = uint64_t{size[2]} + bss;

  // Every range read from the header must stay inside the file, the image and
  // the space below the next module before anything is written.
  if (m->image_size > mf.limit - mf.base) return "its image is larger than its place";
  for (int s = 0; s < 3; s++) {
    uint64_t flen_s = (flags >> s) & 1 ? csize[s] : size[s];
    if (uint64_t{foff[s]} + flen_s > flen) return "it is cut short";
    if (uint64_t{moff[s]} + size[s] > m->image_size) return "a segment lies outside its image";
  }

  uint8_t *img = place(*m, ctx);
  if (!img) return "no memory for its image";
  *image_out = img;
  for (int s = 0; s < 3; s++) {
    uint8_t *dst = img + moff[s];
    if ((flags >> s) & 1) {
      const size_t decoded = rt_lz4_decompress(file + foff[s], csize[s], dst, size[s]);
      if (decoded != size[s]) {
        *lz = {s, decoded, size[s]};
        return "a compressed segment is damaged";
      }
    } else if (size[s]) {
      memcpy(dst, file + foff[s], size[s]);
    }
  }

  // The MOD0 record and the dynamic section it points to.
  if (!in_image(*m, m->base + 4, 4)) return "no module record";
  const uint64_t mod0 = m->base + host_read<uint32_t>(img, 4);
  if (!in_image(*m, mod0, 8)) return "no module record";
  const int64_t dyn_rel = host_read<int32_t>(img, mod0 - m->base + 4);
  m->dynamic = mod0 + static_cast<uint64_t>(dyn_rel);
  uint64_t hash = 0;
  for (uint64_t d = m->dynamic;; d += 16) {
    if (!in_image(*m, d, 16)) return "its dynamic section is damaged";
    const int64_t tag = host_read<int64_t>(img, d - m->base);
    const uint64_t val = host_read<uint64_t>(img, d - m->base + 8);
    if (tag == 0) break;
    switch (tag) {
      case 2: m->jmprel_size = val; break;
      case 4: hash = m->base + val; break;
      case 5: m->strtab = m->base + val; break;
      case 10: m->strsz = val; break;
      case 6: m->symtab = m->base + val; break;
      case 7: m->rela = m->base + val; break;
      case 8: m->rela_size = val; break;
      case 12: m->init = m->base + val; break;
      case 13: m->fini = m->base + val; break;
      case 23: m->jmprel = m->base + val; break;
      case 25: m->init_array = m->base + val; break;
      case 26: m->fini_array = m->base + val; break;
      case 27: m->init_array_size = val; break;
      case 28: m->fini_array_size = val; break;
      default: break;
    }
  }
  if (hash) {
    if (!in_image(*m, hash, 8)) return "its symbol table is damaged";
    m->nsyms = host_read<uint32_t>(img, hash - m->base + 4);
    if (m->nsyms &&
        (!m->symtab || !m->strtab || m->nsyms > m->image_size / 24 || !in_image(*m, m->symtab, 24 * m->nsyms)))
      return "its symbol table is damaged";
  }
  if (m->strsz && (!m->strtab || !in_image(*m, m->strtab, m->strsz))) return "its string table is damaged";
  if (m->init_array_size && !in_image(*m, m->init_array, m->init_array_size)) return "its initialisers are damaged";
  // The start code calls DT_INIT; a DT_FINI outside the image is as damaged.
  if ((m->init && !in_image(*m, m->init, 4)) || (m->fini && !in_image(*m, m->fini, 4)))
    return "its initialisers are damaged";
  return nullptr;
}

// A name in the string table that ends inside the image.
bool name_in(const guest_module &m, const uint8_t *img, uint32_t name_off) {
  const uint64_t a = m.strtab + name_off;
  if (!in_image(m, a, 1)) return false;
  return memchr(img + (a - m.base), 0, m.base + m.image_size - a) != nullptr;
}

// [a, a + alen) and [b, b + blen) share a byte (both ranges lie in the image).
bool overlaps(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) { return a < b + blen && b < a + alen; }

// What one relocation entry would make the loader refuse: a target outside
// the image or over the tables the loader reads while it relocates (so that
// a relocation cannot change a symbol, a name or a later entry after they
// were checked), an unknown type (its number goes to *bad_type), a symbol
// index past the count or an import name that does not end inside the
// image. Null when the entry is sound.
const char *entry_damage(const guest_module &m, const uint8_t *img, const elf_rela &r, uint32_t *bad_type) {
  const uint32_t type = static_cast<uint32_t>(r.info);
  const uint64_t target = m.base + r.offset;
  if (!in_image(m, target, 8)) return "a relocation lies outside its image";
  if (overlaps(target, 8, m.symtab, 24 * m.nsyms) || (m.strsz && overlaps(target, 8, m.strtab, m.strsz)) ||
      (m.rela_size >= 24 && overlaps(target, 8, m.rela, m.rela_size)) ||
      (m.jmprel_size >= 24 && overlaps(target, 8, m.jmprel, m.jmprel_size)))
    return "a relocation writes over its symbol or relocation tables";
  if (type == 1027) return nullptr;
  if (type != 257 && type != 1025 && type != 1026) {
    *bad_type = type;
    return "an unknown relocation type";
  }
  const uint64_t symi = r.info >> 32;
  if (symi >= m.nsyms) return "a relocation names a symbol past its table";
  const elf_sym e = host_read<elf_sym>(img, m.symtab - m.base + 24 * symi);
  if (e.shndx == 0 && !name_in(m, img, e.name)) return "a symbol name runs past its image";
  return nullptr;
}

// What the symbol and relocation tables of a decoded image would make the
// loader refuse: a symbol name past the image, a table outside it, or an
// entry that entry_damage refuses. Null when the tables are sound.
const char *module_damage(const guest_module &m, const uint8_t *img, uint32_t *bad_type) {
  *bad_type = 0;
  for (uint64_t k = 1; k < m.nsyms; k++) {
    const elf_sym e = host_read<elf_sym>(img, m.symtab - m.base + 24 * k);
    if (e.shndx != 0 && !name_in(m, img, e.name)) return "a symbol name runs past its image";
  }
  const std::pair<uint64_t, uint64_t> tables[] = {{m.rela, m.rela_size}, {m.jmprel, m.jmprel_size}};
  for (const auto &[table, bytes] : tables) {
    if (bytes < 24) continue;
    if (!in_image(m, table, bytes)) return "a relocation table lies outside its image";
    for (uint64_t k = 0; k + 24 <= bytes; k += 24)
      if (const char *d = entry_damage(m, img, host_read<elf_rela>(img, table - m.base + k), bad_type)) return d;
  }
  return nullptr;
}

uint8_t *place_in_guest(const guest_module &m, void *) {
  plat_commit(m.base, m.image_size);
  return static_cast<uint8_t *>(guest_ptr(m.base));
}

uint8_t *place_in_scratch(const guest_module &m, void *) { return static_cast<uint8_t *>(calloc(1, m.image_size ? m.image_size : 1)); }

void load_one(int i, const char *exefs) {
  const module_file &mf = k_files[i];
  g_nmodules = i + 1;
  snprintf(g_paths[i], sizeof g_paths[i], "%s/%s", exefs, mf.name);
  const char *path = g_paths[i];
  uint8_t *file = nullptr, *image = nullptr;
  uint64_t flen = 0;
  if (!read_whole(path, &file, &flen)) cannot_load(i);
  guest_module &m = g_modules[i];
  lz4_fault lz;
  const char *damage = decode_module(file, flen, mf, &m, place_in_guest, nullptr, &image, &lz);
  free(file);
  if (damage) {
    mlog("%s: %s\n", path, damage);
    if (lz.segment >= 0) {
      rt_fatal_msg("lz4 %s seg %d: %zu != %u\n", path, lz.segment, lz.decoded, lz.size);
      rt_fatal_trace();
    }
    cannot_load(i);
  }
  mlog("loaded %-5s at %llx size %llx syms %llu\n", m.name, (unsigned long long)m.base,
       (unsigned long long)m.image_size, (unsigned long long)m.nsyms);
}

}  // namespace

bool loader_check_exefs(const char *exefs_folder, char *msg, size_t size) {
  for (const module_file &mf : k_files) {
    char path[1100];
    snprintf(path, sizeof path, "%s/%s", exefs_folder, mf.name);
    uint8_t *file = nullptr, *image = nullptr;
    uint64_t flen = 0;
    const char *damage = "it cannot be read";
    if (read_whole(path, &file, &flen)) {
      guest_module m;
      lz4_fault lz;
      damage = decode_module(file, flen, mf, &m, place_in_scratch, nullptr, &image, &lz);
      uint32_t bad_type;
      if (!damage) damage = module_damage(m, image, &bad_type);
      free(image);
      free(file);
    }
    if (damage) {
      struct stat st;
      if (lstat(path, &st) != 0) snprintf(msg, size, "%s is missing", path);
      else snprintf(msg, size, "%s is damaged: %s", path, damage);
      return false;
    }
  }
  if (size) *msg = 0;
  return true;
}

namespace {

using def_map = std::unordered_map<std::string_view, uint64_t>;

// The loader's end for a module whose tables are damaged: an unknown
// relocation type by its number, anything else by the file.
[[noreturn]] void refuse(int i, const char *damage, uint32_t bad_type) {
  if (bad_type) {
    rt_fatal_msg("%s: reloc type %u\n", g_modules[i].name, bad_type);
    rt_fatal_trace();
  }
  mlog("%s: %s\n", g_paths[i], damage);
  cannot_load(i);
}

// Each entry is checked again where it is applied: the walk reads the
// relocated image, and nothing it hands on (a name above all) may come
// from outside it.
int relocate_table(int i, uint64_t table, uint64_t bytes, const def_map &defs) {
  const guest_module &m = g_modules[i];
  const uint8_t *img = static_cast<const uint8_t *>(guest_ptr(m.base));
  int imports = 0;
  if (bytes < 24) return 0;
  for (uint64_t k = 0; k + 24 <= bytes; k += 24) {
    const elf_rela r = guest_read<elf_rela>(table + k);
    uint32_t bad_type = 0;
    if (const char *damage = entry_damage(m, img, r, &bad_type)) refuse(i, damage, bad_type);
    const uint32_t type = static_cast<uint32_t>(r.info);
    const uint64_t symi = r.info >> 32;
    const uint64_t target = m.base + r.offset;
    uint64_t value;
    if (type == 1027) {
      value = m.base + static_cast<uint64_t>(r.addend);
    } else {  // 257, 1025 or 1026
      const elf_sym s = sym_at(m, symi);
      if (s.shndx != 0) {
        value = m.base + s.value + static_cast<uint64_t>(r.addend);
      } else {
        const char *name = sym_name(m, s.name);  // entry_damage saw it end inside the image
        uint64_t sa = 0;
        if (guest_fn impl = hle_lookup_impl(name)) {
          sa = hle_register(name, impl);
        } else if (auto it = defs.find(name); it != defs.end()) {
          sa = it->second;
        } else if ((s.info >> 4) == 2) {
          memset(guest_ptr(target), 0, 8);
          continue;
        } else {
          sa = hle_register(name, nullptr);
        }
        value = sa + static_cast<uint64_t>(r.addend);
      }
    }
    memcpy(guest_ptr(target), &value, 8);
    if ((value >> 20) == (GUEST_HLE_STUB_BASE >> 20)) imports++;
  }
  return imports;
}

}  // namespace

void loader_load(const char *exefs_folder) {
  g_nmodules = 0;
  for (int i = 0; i < 3; i++) load_one(i, exefs_folder);

  // Every table is checked before anything is bound, so the walks below
  // meet only names, symbols and targets inside their images.
  for (int i = 0; i < g_nmodules; i++) {
    const guest_module &m = g_modules[i];
    uint32_t bad_type;
    if (const char *damage = module_damage(m, static_cast<const uint8_t *>(guest_ptr(m.base)), &bad_type))
      refuse(i, damage, bad_type);
  }
  // The first definition in load order wins for imports.
  def_map defs;
  for (int i = 0; i < g_nmodules; i++) {
    const guest_module &m = g_modules[i];
    for (uint64_t k = 1; k < m.nsyms; k++) {
      const elf_sym s = sym_at(m, k);
      if (s.shndx == 0) continue;
      const char *name = sym_name(m, s.name);
      if (!name) refuse(i, "a symbol name runs past its image", 0);
      defs.emplace(name, m.base + s.value);
    }
  }
  for (int i = 0; i < g_nmodules; i++) {
    const guest_module &m = g_modules[i];
    int n = relocate_table(i, m.rela, m.rela_size, defs);
    n += relocate_table(i, m.jmprel, m.jmprel_size, defs);
    mlog("relocated %-5s (%d imports bound to host stubs)\n", m.name, n);
  }
}

uint64_t loader_find_symbol(const char *name) {
  for (int i = 0; i < g_nmodules; i++) {
    const guest_module &m = g_modules[i];
    for (uint64_t k = 1; k < m.nsyms; k++) {
      const elf_sym s = sym_at(m, k);
      if (s.shndx == 0) continue;
      const char *n = sym_name(m, s.name);
      if (n && strcmp(n, name) == 0) return m.base + s.value;
    }
  }
  return 0;
}

const char *loader_symbol_at(uint64_t addr, uint64_t *offset_out) {
  const char *best = nullptr;
  uint64_t best_addr = 0;
  for (int i = 0; i < g_nmodules; i++) {
    const guest_module &m = g_modules[i];
    if (addr < m.base || addr - m.base >= m.image_size) continue;
    for (uint64_t k = 1; k < m.nsyms; k++) {
      const elf_sym s = sym_at(m, k);
      if (s.shndx == 0 || (s.info & 15) != 2) continue;
      const uint64_t a = m.base + s.value;
      if (a <= addr && (!best || a > best_addr)) {
        if (const char *n = sym_name(m, s.name)) {
          best = n;
          best_addr = a;
        }
      }
    }
    break;
  }
  if (offset_out) *offset_out = best ? addr - best_addr : addr;
  return best;
}

void rtld_init_all(guest_context *ctx) {
  const int n = g_nmodules;
  for (int step = 0; step < n; step++) {
    const int i = step + 1 < n ? step + 1 : 0;  // modules 1..n-1, then main
    const guest_module &m = g_modules[i];
    mlog("init %s (DT_INIT %llx, %llu init_array entries)\n", m.name, (unsigned long long)m.init,
         (unsigned long long)(m.init_array_size / 8));
    if (m.init) {
      guest_call_fast(ctx, m.init);
    } else {
      for (uint64_t k = 0; k + 8 <= m.init_array_size; k += 8) {
        const uint64_t f = guest_read<uint64_t>(m.init_array + k);
        if (f) guest_call_fast(ctx, f);
      }
    }
  }
}

void rtld_nothing(guest_context *) {}
