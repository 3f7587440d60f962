// Stand-ins for what the texture uploads call in parts built later: the
// guest-memory write watch, the GPU conversion of NV12 movie frames, and the
// render queue (when it is not linked). Each is a weak definition doing the least its caller needs; the
// neighbour's own definition replaces it when it is linked. None of this is
// the system's behaviour.
#pragma once

#include <cstdint>

struct vk_texture;

// Write watch: whether a page of [address, address + length) was written
// since generation `since`: 1 written, 0 not, -1 unknown; the new generation
// goes to *out. Stand-in: -1 (there is no write watch).
int vk_pages_changed(uint64_t address, uint64_t length, uint32_t since, uint32_t *out);
// Write watch: the written runs of a range since a generation (vk_pages.h).
// Stand-in: -1 (unknown), so the whole texture is uploaded.
struct pt_run;
int pages_seen_runs(uint64_t address, uint64_t length, uint32_t since, pt_run *runs, int capacity);

// Movie frames: converts an NV12 frame into the record's image on the GPU.
// Stand-in: the frame is dropped.
void vk_convert_nv12(vk_texture *r, const void *bytes, uint32_t width, uint32_t height, uint32_t stride,
                     uint32_t chroma_offset);

// Render queue (rq_queue.h), when a program does not link it: there is no
// render thread (rq_on false), and an upload item runs at once.
