// Module loader: places the game's three program modules (console NSO files)
// at their fixed guest bases, applies their relocations and binds imports to
// host stubs or to the defining module; symbol lookups by name and address;
// the module initialiser routine the SDK start code calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu.h"

#define LOADER_MAX_MODULES 4

struct guest_module {
  const char *name;
  uint64_t base;
  uint64_t image_size;  // data offset + data size + bss, rounded up to 16 KiB
  uint64_t text_off, text_size;
  uint64_t ro_off, ro_size;
  uint64_t data_off, data_size;  // data size includes bss
  uint64_t dynamic;
  uint64_t init, fini;
  uint64_t init_array, init_array_size;
  uint64_t fini_array, fini_array_size;
  uint64_t symtab, strtab, nsyms;
  uint64_t strsz;  // DT_STRSZ; 0 when the module does not give it
  // Relocation tables, as found in the dynamic section.
  uint64_t rela, rela_size, jmprel, jmprel_size;
};

extern guest_module g_modules[LOADER_MAX_MODULES];
extern int g_nmodules;

// Loads "<exefs>/main", "sdk" and "subsdk0", then relocates them. A module
// that cannot be read or is damaged is fatal ("cannot load %s").
void loader_load(const char *exefs_folder);
// Reads "<exefs>/main", "sdk" and "subsdk0" as loader_load would, without
// placing them: true when each would load; otherwise false with the file and
// what is damaged in msg. For the setup, before it calls game files ready.
bool loader_check_exefs(const char *exefs_folder, char *msg, size_t size);
uint64_t loader_find_symbol(const char *name);
const char *loader_symbol_at(uint64_t addr, uint64_t *offset_out);
void rtld_init_all(guest_context *ctx);
void rtld_nothing(guest_context *ctx);
