// Command records and command memory.
//
// An NVN command buffer produces no GPU commands here. Every recording entry
// point appends one fixed-layout command record to the memory the game gave
// the command buffer; EndRecording hands out the guest address of the list's
// first record as the command handle. The render thread's executor walks the
// records of submitted handles later (and frame interpolation walks the same
// records again). The records' layout, the contract between recording and
// execution, is in records/cmd_records.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cpu.h"
#include "nvn/records/cmd_records.h"

// A host overflow chunk: this header, then `capacity` bytes of records.
struct cmd_chunk {
  cmd_chunk *next;    // next older chunk
  uint64_t tag;       // the memory the game had added last when the chunk was taken
  uint64_t capacity;  // data bytes
  uint8_t in_use;
};
enum : uint64_t { CMD_CHUNK_HEADER = (sizeof(cmd_chunk) + 15) & ~uint64_t{15} };
inline uint8_t *cmd_chunk_data(cmd_chunk *c) { return reinterpret_cast<uint8_t *>(c) + CMD_CHUNK_HEADER; }

// The host record of one NVN command buffer; the game object's first word
// points to it. A command buffer is recorded by one guest thread at a time,
// so the record has no lock.
struct cmdbuf_host {
  uint64_t mem;            // where records are being written; 0 before any memory
  uint64_t capacity;       // bytes of the current memory
  uint64_t used;           // bytes used in the current memory
  uint64_t first;          // first record of the list being recorded
  uint64_t callback;       // guest address of the game's memory callback; 0 = none
  uint64_t callback_data;
  uint8_t recording;
  uint64_t object;         // guest address of the game's command-buffer object
  uint64_t last_added;     // command memory the game added last
  cmd_chunk *chunks;       // newest first
  uint64_t jump_in;        // the jump record that led into the current memory, 0 = none
};

// The host record behind a command-buffer object.
inline cmdbuf_host *cmdbuf_of(uint64_t object) { return *static_cast<cmdbuf_host **>(guest_ptr(object)); }

// Reserves a record of cmd_record_size(payload_bytes) bytes in the command
// buffer's memory (asking the game's memory callback, then host chunks, when
// it runs short), writes op and size, zeroes bytes 8..79 and the padding
// behind the payload, and returns the record. The callback runs on ctx;
// x0..x7 and V0..V7 of ctx are as before when rec returns.
cmd_record *rec(guest_context *ctx, cmdbuf_host *host, uint32_t op, uint64_t payload_bytes);
// rec for the command buffer in ctx->x[0], with a1..a7 and f0..f3 taken from
// x1..x7 and V0..V3: the shared rule of the recording entries.
cmd_record *rec_args(guest_context *ctx, uint32_t op, uint64_t payload_bytes);

// The copy strides: process-wide, shared by every command buffer, 0 at start
// and at every reboot.
extern std::atomic<uint64_t> g_copy_row_stride;
extern std::atomic<uint64_t> g_copy_image_stride;

// Reset hook: both copy strides back to 0.
void cmdbuf_reset(void);

// Frees a chain of host chunks (its newest cmd_chunk).
void cmd_chunks_free(void *first);

// Provided by the texture records and the back end.
struct texture_host;
// The texture's own NVN format.
uint32_t texture_host_format(const texture_host *texture);
// Told when the game views a texture with another format than its own.
void backend_texture_view_format(texture_host *texture, uint32_t format);

extern "C" {
// Memory and list entry points (x0 = the game's command-buffer object).
void hle_nvnCommandBufferInitialize(guest_context *ctx);
void hle_nvnCommandBufferFinalize(guest_context *ctx);
void hle_nvnCommandBufferAddCommandMemory(guest_context *ctx);
void hle_nvnCommandBufferGetCommandMemorySize(guest_context *ctx);
void hle_nvnCommandBufferGetCommandMemoryUsed(guest_context *ctx);
void hle_nvnCommandBufferGetCommandMemoryFree(guest_context *ctx);
void hle_nvnCommandBufferGetControlMemorySize(guest_context *ctx);
void hle_nvnCommandBufferGetControlMemoryUsed(guest_context *ctx);
void hle_nvnCommandBufferGetControlMemoryFree(guest_context *ctx);
void hle_nvnCommandBufferSetMemoryCallback(guest_context *ctx);
void hle_nvnCommandBufferGetMemoryCallback(guest_context *ctx);
void hle_nvnCommandBufferSetMemoryCallbackData(guest_context *ctx);
void hle_nvnCommandBufferGetMemoryCallbackData(guest_context *ctx);
void hle_nvnCommandBufferBeginRecording(guest_context *ctx);
void hle_nvnCommandBufferEndRecording(guest_context *ctx);
void hle_nvnCommandBufferIsRecording(guest_context *ctx);
}
