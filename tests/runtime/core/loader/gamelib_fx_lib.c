/* Damaged game libraries for the library checks, one per GAMELIB_FX_KIND:
 * 1 exports no table, 2 exports a version 1 table, 3 a table with another
 * identity, 4 a null table, 5 a sound table but a constructor that writes
 * through a null pointer when the library is loaded. */
#include <stddef.h>

#include "core/loader/gamelib_tables.h"

#if GAMELIB_FX_KIND == 5
__attribute__((constructor)) static void gamelib_fx_fault(void) { *(volatile int *)0 = 1; }
#endif

#if GAMELIB_FX_KIND == 1
int gamelib_fx_something(void) { return 1; }
#else
static const corvgame_tables_t tables = {
    .version = GAMELIB_FX_KIND == 2 ? 1u : CORVGAME_TABLES_VERSION,
    .id = GAMELIB_FX_KIND == 3 ? "638eb40b82156190-0000000000000000" : TESTGAME_ID,
    .module_count = 0,
};
const corvgame_tables_t *corvgame_tables(void) { return GAMELIB_FX_KIND == 4 ? NULL : &tables; }
#endif
