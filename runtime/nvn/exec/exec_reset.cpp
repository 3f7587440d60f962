// The executor's reset (see exec_reset.h).
#include "nvn/exec/exec_reset.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_set>

#include "nvn/exec/exec_bind.h"
#include "nvn/exec/exec_compute.h"
#include "nvn/exec/exec_interp.h"
#include "nvn/exec/exec_lookup.h"
#include "nvn/shader/prep_table.h"
#include "nvn/exec/exec_snap.h"
#include "nvn/exec/exec_state.h"
#include "nvn/exec/exec_xfer.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "nvn/vulkan/exec/vk_pages.h"
#include "nvn/vulkan/exec/vk_vcache.h"
#include "nvn/vulkan/shaders/vk_pipe_ci.h"
#include "nvn/vulkan/shaders/vk_shader_jobs.h"

namespace {

bool prepared(const prep_entry *table, uint32_t capacity, const void *record) {
  for (uint32_t i = 0; table && i < capacity; i++)
    if (table[i].key && table[i].record == record) return true;
  return false;
}

// Every program and pipeline record of the tables goes with what it made on
// the device: a new boot of the game translates and builds its own, and
// keeping the old ones would hold a boot's worth of pipelines, modules and
// layouts per reboot. Start-up preparation's records stay (they serve every
// boot). Nothing recorded names a record any more (the queue is drained and
// the device idle); the translator and the build workers may, until their
// queued jobs are done.
void free_records(void) {
  while (shader_jobs_pending() > 0) usleep(1000);
  pthread_mutex_lock(&prep_lock);
  std::unordered_set<void *> seen;
  for (pipe_slot &s : pipe_tab) {
    pipeline_rec *r = s.rec;
    if (!s.key || !r || !seen.insert(r).second || prepared(prep_pipes, prep_pipes_cap, r)) continue;
    pipeline_rec_destroy(r);
  }
  for (prog_slot &s : prog_tab) {
    program_rec *r = s.rec;
    if (!s.key || !r || !seen.insert(r).second || prepared(prep_progs, prep_progs_cap, r)) continue;
    free(r->set_reuse[0]);
    free(r->set_reuse[1]);
    free(r->key_memo);
    program_rec_destroy(r);
  }
  pthread_mutex_unlock(&prep_lock);
}

}  // namespace

void vk_exec_reset(void) {
  // In this order: what names programs and guest memory first, the
  // execution state last. Each piece of executor state adds its own step
  // here, where its place in the order is.

  // Interpolation's recorded frames name programs, pipelines and objects of
  // the game: dropped before any of them goes.
  if (g_interp_reset_hook) g_interp_reset_hook();

  // Programs and pipelines: the records freed, both tables cleared, the key
  // generation raised (so that no memo filled before matches). Descriptor-
  // set reuse and the vertex-stream copies are keyed by generations too.
  // Compute records (with their pipelines) go with the graphics ones.
  free_records();
  compute_reset();
  lookup_tables_clear();
  ds_gen++;
  gcopy_gen++;

  // Guest memory as shaders and draws saw it: the vertex cache, the heap's
  // imports and chunks, the mirror and the page marks, then the storage snapshots and their ring.
  // The next draw imports the new boot's heap afresh.
  // The vertex cache's copies go before the heap: they were made from it.
  vc_reset();
  gmem_reset();
  pt_reset();
  snap_storage_reset();

  // Transfers: the counter-report state.
  xfer_reset();

  // The execution state from its defaults.
  st_defaults();
}
