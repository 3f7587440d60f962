// Stand-ins for what device start-up calls in parts of the back end and the
// shader side that are built later: the execution state,
// the guest-heap decision, the recorder and the shader compiler check. Each is a weak function doing the
// least its caller needs; the real component replaces it by defining the
// same function. None of this is the system's behaviour.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// Execution state defaults: nothing to reset yet.
void st_defaults(void);
// Guest-heap chunking decision: nothing to decide yet.
void gmem_chunk_decide(void);
// Whether a bound object is the guest-heap import: there is none yet.
bool vk_is_heap_import(uint64_t handle);

// Recorder: registers the pipeline resolver and starts the recorder thread
// (with timing statistics when `prof`); nothing to start yet.
void vk_exec_recorder_start(uint8_t prof);

