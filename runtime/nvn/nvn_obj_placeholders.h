// What the NVN device, queues, pools, programs and windows call in parts
// built later: the back end's start, present and pool hooks, the start-up
// shader preparation, frame interpolation's free bracket, the submission
// ring's fence numbers and waits, and the execution state's forget hooks.
// nvn_obj_placeholders.cpp holds weak stand-ins doing the least their
// callers need; each neighbour's own definition replaces its stand-in when
// it is linked. None of the stand-ins is the system's behaviour.
#pragma once

#include <cstdint>

struct texture_host;
struct program_host;

// Back end: waits until the window loop has made the device and window.
// Stand-in: there is no window loop to wait for.
void backend_init(void);
// Back end: the game thread's present of one game image; queues it on the
// render queue (or presents at once without a render thread) and runs the
// per-frame steps. Stand-in: queues it, counting frames from 0.
void backend_present(texture_host *texture);
// Back end: game memory in [address, address + size) was written by the CPU.
// Stand-in: nothing is cached, so nothing goes stale.
void backend_pool_written(uint64_t address, uint64_t size);

// Shader preparation: runs the start-up preparation over the game's RomFS
// folder when it is switched on. Stand-in: never switched on; returns 0.
int shader_prep_boot(const char *romfs_dir);

// Frame interpolation: before an object is freed, waits for a running replay
// of recorded command lists and notes the free (kind 0 a memory pool of
// `bytes`, 1 a sampler, 2 a program). Returns holding the replay lock, which
// interp_free_end releases. Stand-in: the lock alone; no replay ever runs.
void interp_free_begin(int kind, uint64_t bytes);
void interp_free_end(void);

// Submission ring. Stand-ins: there is no GPU work, so no number moves from
// 0 and nothing needs waiting for.
// The submission number that the work recorded so far will carry.
uint64_t renderer_fence_seq(void);
// Waits until the GPU has finished submission n (at once for 0).
void renderer_wait_seq(uint64_t n);
// Waits until the GPU has finished everything submitted.
void renderer_sync(void);

// Execution state: clears every reference that the state (and its copy at
// the start of the frame) holds to a record about to be freed. Called on the
// thread that executes command lists. Stand-ins: there is no state yet.
void st_forget_program(const program_host *program);
void st_forget_texture(const texture_host *texture);
