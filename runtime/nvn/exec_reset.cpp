// The executor's reset (see exec_reset.h).
#include "nvn/exec_reset.h"

#include "nvn/exec_bind.h"
#include "nvn/exec_lookup.h"
#include "nvn/exec_state.h"

void vk_exec_reset(void) {
  // In this order: what names programs and guest memory first, the
  // execution state last. Each piece of executor state adds its own step
  // here, where its place in the order is.

  // Programs and pipelines: both tables cleared, the key generation raised
  // (the records stay allocated: nothing recorded names them any more, but
  // their memos compare generations). Descriptor-set reuse and the vertex
  // stream copies are keyed by generations too.
  lookup_tables_clear();
  ds_gen++;
  gcopy_gen++;

  // The execution state from its defaults.
  st_defaults();
}
