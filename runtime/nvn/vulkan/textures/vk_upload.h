// Texture change detection and uploads.
//
// Game textures live in game memory, where the game writes them with the
// processor whenever it likes; nothing says when. Each time the executor
// needs a texture it calls vk_tex, which decides at a bounded cost whether
// the memory may have changed since the last upload and, if so, copies it
// into the texture's image: deswizzled from the block-linear layout,
// three-byte texels widened to four, ASTC and BC blocks decoded where the
// device cannot sample them. The copies go into the current submission's
// upload command buffer, which runs before its main one.
//
// The cost is bounded by checking a static texture one frame in eight,
// hashing a sample of about 4096 words, and fully hashing at most 4 MB a
// frame of textures not yet seen to change (plus one texture a frame that
// the budget could never afford, so that none stays stale). A texture seen
// to change after its first upload becomes dynamic and is fully hashed at
// each use in a frame. Where the page write tracking of the guest heap
// answers, it comes first: a texture none of whose pages were written is
// not hashed (until a budgeted verification is due), and an uploaded
// texture with written pages is not hashed at all: only the rows those
// pages hold are copied, and the next verification takes the storage's
// hash as its reference without copying the texture again. Textures the
// GPU writes (attachments, storage images) and movie textures are never
// uploaded from game memory again.
//
//   vk_texture *r = vk_tex(t, 0);   // before binding t for sampling
//   vk_texture *a = vk_tex(t, 1);   // before drawing into t
//
// Movie frames arrive from the movie player's thread as RGBA or NV12 pixels
// and are copied at the texture's next use.
#pragma once

#include <atomic>
#include <cstdint>

struct texture_host;
struct vk_texture;
struct pt_run;

// The texture's record (null for a null texture), with a pending movie
// frame applied and, unless the GPU writes it, its game-memory contents
// uploaded when they changed. `gpu_written` makes the texture GPU-owned.
// On the thread that executes graphics work.
vk_texture *vk_tex(texture_host *t, uint8_t gpu_written);

// A movie frame in RGBA8: height rows of `stride` bytes. Any thread; the
// pixels are copied. A texture without a record drops the frame.
void renderer_upload_rgba(texture_host *t, const void *pixels, uint32_t width, uint32_t height, uint32_t stride);
// A movie frame in NV12: the luma plane, then the interleaved chroma plane
// at `chroma_offset`; stride x (height / 2) + chroma_offset bytes in all.
// False when the texture's format is none of R8G8B8A8 and B8G8R8A8 (UNORM
// or SRGB): the player then converts the frame itself and sends RGBA.
bool renderer_upload_nv12(texture_host *t, const void *bytes, uint32_t width, uint32_t height, uint32_t stride,
                          uint32_t chroma_offset);
// The render thread's side of a render-queue upload item (kind 0 RGBA,
// 1 NV12; p1..p4 width, height, stride, chroma offset): the frame becomes
// the texture's pending frame. Takes ownership of `data` (malloc'd).
void backend_upload_now(texture_host *t, int32_t kind, void *data, int32_t p1, int32_t p2, int32_t p3, int32_t p4);
// The game wrote texels into a memory pool. Nothing to do: every use checks.
void backend_pool_written(uint64_t address, uint64_t size);

// The neighbours the uploads use when they are linked; each sets its own.
// The guest heap's write watch (vk_pages.h): whether a page of [address,
// address + length) was written since generation `since` (1 written, 0 not,
// -1 unknown; the new generation goes to *out), and the written runs of a
// range from the stored generations (pages_seen_runs). Unset, nothing is
// known: textures are checked by hashing and uploaded whole.
inline int (*vk_upload_pages_changed)(uint64_t address, uint64_t length, uint32_t since, uint32_t *out) = nullptr;
inline int (*vk_upload_pages_runs)(uint64_t address, uint64_t length, uint32_t since, pt_run *runs,
                                   int capacity) = nullptr;
// The GPU conversion of an NV12 movie frame into the record's image
// (vk_nv12.h). Unset, the frame is dropped.
inline void (*vk_upload_convert_nv12)(vk_texture *r, const void *bytes, uint32_t width, uint32_t height,
                                      uint32_t stride, uint32_t chroma_offset) = nullptr;
// The render queue: an upload item that runs backend_upload_now on the
// render thread, queued when a render thread runs (vk_render_thread_on,
// vk_submit.h). Unset, movie frames become pending at once.
inline uint64_t (*vk_upload_enqueue)(texture_host *texture, int32_t kind, void *data, int32_t p1, int32_t p2,
                                     int32_t p3, int32_t p4) = nullptr;

// Frees a record's pending movie frame (under the lock the movie thread
// takes); texture destruction calls it.
void vk_tex_pending_free(vk_texture *r);

// The full-hash budget of one frame, and the frame it belongs to.
enum : uint64_t { TEX_FULL_HASH_BUDGET = 4194304 };
extern uint64_t full_hash_budget, full_hash_budget_frame;

// Counters for the renderer's statistics (the executor takes them).
extern std::atomic<uint64_t> prof_tex_checks, prof_tex_samples, prof_tex_full, prof_tex_full_bytes, prof_tex_dyn,
    prof_tex_watch_skips;
// The executor's upload timer: while g_tex_upload_timing is set, the time
// of every check and upload is added to prof_tex_upload_ns.
extern uint8_t g_tex_upload_timing;
extern std::atomic<uint64_t> prof_tex_upload_ns;
