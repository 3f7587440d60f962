/*
 * The test game library. It has the shape of generated code: host functions
 * that take the guest CPU context, and the exported corvgame_tables.
 */
#include <stdint.h>

#include "cpu.h"
#include "gamelib_tables.h"

/* A guest function of the fixture's main module: returns x0 + x1 in x0. */
static void tg_main_add(guest_context *ctx) { ctx->x[0] = ctx->x[0] + ctx->x[1]; }

static const uint64_t main_addrs[] = {GUEST_MAIN_BASE + 0x100};
static const guest_fn main_fns[] = {tg_main_add};
static const uint64_t main_count = sizeof main_addrs / sizeof main_addrs[0];

static const corvgame_tables_t tables = {
    .version = CORVGAME_TABLES_VERSION,
    .id = TESTGAME_ID,
    .module_count = 1,
    .modules = {{main_addrs, main_fns, &main_count, 0}},
};

const corvgame_tables_t *corvgame_tables(void) { return &tables; }
