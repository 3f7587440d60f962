/*
 * The table that the game library exports through its function
 * `corvgame_tables` (no arguments). Shared by the runtime (C++) and the game
 * library and its entry source (C), so the layout is binding.
 */
#ifndef VELL_RUNTIME_GAMELIB_TABLES_H
#define VELL_RUNTIME_GAMELIB_TABLES_H

#include <stddef.h>
#include <stdint.h>

#include "cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CORVGAME_TABLES_VERSION 2u
#define CORVGAME_MAX_MODULES 4u
/* The ABI tag that starts the library's identity text. */
#define CORVGAME_ABI_TAG "638eb40b82156190"

/* One translated module: sorted guest addresses and the matching host functions. */
typedef struct corvgame_module {
  const uint64_t *addrs;   /*  0: ascending, at least one */
  const guest_fn *fns;     /*  8: parallel to addrs */
  const uint64_t *count;   /* 16: number of functions */
  const void *unused;      /* 24: not read by the runtime */
} corvgame_module;

typedef struct corvgame_tables_t {
  uint32_t version;        /*  0: CORVGAME_TABLES_VERSION */
  uint32_t pad_4;
  const char *id;          /*  8: identity text, NUL-terminated */
  uint32_t module_count;   /* 16 */
  uint32_t pad_20[3];
  corvgame_module modules[CORVGAME_MAX_MODULES]; /* 32 + 32 * m */
} corvgame_tables_t;

typedef const corvgame_tables_t *(*corvgame_tables_fn)(void);

GUEST_STATIC_ASSERT(sizeof(corvgame_module) == 32, "module record is 32 bytes");
GUEST_STATIC_ASSERT(offsetof(corvgame_module, fns) == 8, "fns at 8");
GUEST_STATIC_ASSERT(offsetof(corvgame_module, count) == 16, "count at 16");
GUEST_STATIC_ASSERT(offsetof(corvgame_tables_t, id) == 8, "id at 8");
GUEST_STATIC_ASSERT(offsetof(corvgame_tables_t, module_count) == 16, "module count at 16");
GUEST_STATIC_ASSERT(offsetof(corvgame_tables_t, modules) == 32, "modules at 32");

#ifdef __cplusplus
}
#endif

#endif /* VELL_RUNTIME_GAMELIB_TABLES_H */
