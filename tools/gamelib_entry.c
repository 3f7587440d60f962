/*
 * The game library's entry: the export corvgame_tables, which the runtime's
 * loader asks for the library's identity and its translated modules.
 *
 * Compiled with every build of the game library, with two defines:
 *   GAMELIB_ID       the identity text, a string literal
 *   GAMELIB_MODULES  MOD(name) for each translated module, in load order
 * Each module's table source (<module>_table.c, written by the generator)
 * defines the module's functions in ascending guest address order:
 *   const uint64_t gamelib_<module>_addrs[];
 *   const guest_fn gamelib_<module>_fns[];
 *   const uint64_t gamelib_<module>_count;
 */
#include "gamelib.h"

#ifndef GAMELIB_ID
#error "GAMELIB_ID names the library's identity"
#endif
#ifndef GAMELIB_MODULES
#error "GAMELIB_MODULES lists the translated modules"
#endif

#define MOD(m)                                  \
  extern const uint64_t gamelib_##m##_addrs[];  \
  extern const guest_fn gamelib_##m##_fns[];    \
  extern const uint64_t gamelib_##m##_count;
GAMELIB_MODULES
#undef MOD

#define MOD(m) +1
enum { GAMELIB_MODULE_COUNT = 0 GAMELIB_MODULES };
#undef MOD
_Static_assert(GAMELIB_MODULE_COUNT >= 1 && GAMELIB_MODULE_COUNT <= CORVGAME_MAX_MODULES,
               "one to four translated modules");

#define MOD(m) {gamelib_##m##_addrs, gamelib_##m##_fns, &gamelib_##m##_count, 0},
static const corvgame_tables_t gamelib_tables = {
    .version = CORVGAME_TABLES_VERSION,
    .id = GAMELIB_ID,
    .module_count = GAMELIB_MODULE_COUNT,
    .modules = {GAMELIB_MODULES},
};
#undef MOD

/* The only symbol the library exports: everything else is built hidden. */
__attribute__((visibility("default"))) const corvgame_tables_t *corvgame_tables(void) { return &gamelib_tables; }
