// The readback buffer: one host-memory buffer, grown in steps of 16 MB, that
// GPU copies write into for the host to read (frame captures, texture
// readbacks to the game). Used on the thread that records graphics work.
#pragma once

#include <cstdint>

#include "nvn/vulkan/submit/vk_transient.h"

// The buffer, at least `len` bytes, at offset 0. Growing it first waits for
// everything submitted. Fatal when it cannot be created.
vk_slice vk_readback(uint64_t len);
// Bytes the buffer holds now (0 before the first readback).
uint64_t vk_readback_capacity(void);

// After the GPU has finished the copy: makes its writes visible to the host
// (memory that is not host-coherent) and copies the first `len` bytes to
// `dst`; false (nothing copied) when the buffer is smaller.
// vk_readback_to_guest also refuses a target that does not lie wholly inside
// guest memory (logged under `what`).
bool vk_readback_read(void *dst, uint64_t len);
bool vk_readback_to_guest(uint64_t dst, uint64_t len, const char *what);

// Destroys the buffer (device teardown).
void vk_readback_destroy(void);
