// The two job queues of the shader side and their threads.
//
// Translating a program, compiling it to SPIR-V and building a pipeline take
// milliseconds to seconds, so none of it runs in the draw path. New graphics
// programs go to one translator thread, which translates them one at a time
// (the translator keeps its state in globals, under translate_lock); their
// compilation, and every pipeline build, goes to a pool of build workers.
// Both queues are first-in first-out; a queued job is never cancelled, and
// the threads start on first use and live until the process ends.
//
// With CORVHOST_SYNC_SHADERS set (any value; read once) no thread is started:
// every job runs at once on the thread that queues it, and the executor
// translates inline too.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

typedef void (*job_fn)(void *arg);

// Jobs of both queues queued or running: raised before a job is queued,
// lowered after it ran. The present path holds a frame while it is above 0.
extern std::atomic<int32_t> jobs_pending;
// Jobs finished so far.
extern std::atomic<int32_t> jobs_done;
// Compile and pipeline builds finished since the statistics last took them.
extern std::atomic<int32_t> stat_compiles;

// The one lock around every translation, including the setting of the
// translator's globals.
extern std::mutex translate_lock;

// CORVHOST_SYNC_SHADERS is set.
bool sync_shaders(void);

// Queues fn(arg) on the build workers (starting them on the first call), or
// runs it at once in the inline mode.
void run_job(job_fn fn, void *arg);
// Queues fn(arg) on the translator thread (starting it on the first call),
// or runs it at once in the inline mode.
void run_translate(job_fn fn, void *arg);

// Build workers for `cpus` logical CPUs: min(max(cpus, 8), 20) - 4.
int shader_worker_count(int cpus);
// Workers started so far (0 before the first run_job and in the inline mode).
int shader_workers_started(void);

// Builds in flight: a job claims the first free one of 64 slots with its
// kind ("modules vs/fs", "pipeline vs/fs", "pipeline cs"), two labels and its
// start time; with no free slot it builds without one (-1).
int build_slot_claim(const char *kind, uint64_t label_a, uint64_t label_b, uint64_t start_ns);
void build_slot_free(int slot);

// After a compile or pipeline build: counts it for the slow-frame report and
// logs "[shader] slow build: ..." when it took 1 s or more (40 times).
void build_note_done(const char *kind, uint64_t label_a, uint64_t label_b, uint64_t ns);

// One finished compile or pipeline build (stat_compiles and the total).
void shader_count_compile(void);

// For the statistics: jobs pending, compiles so far, the compiles since the
// last take (stat_compiles, reset), and "[shader] still building after %llu
// s: ..." once for every build older than 10 s.
int shader_jobs_pending(void);
uint64_t shader_compiles_total(void);
int32_t shader_compiles_take(void);
void shader_log_stale_builds(void);
