// Stand-ins for what device start-up calls in parts of the back end and the
// shader side that are built later: the recorder and the shader compiler
// check. Each is a weak function doing the least its
// caller needs; the real component replaces it by defining the same
// function. None of this is the system's behaviour.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// Recorder: registers the pipeline resolver and starts the recorder thread
// (with timing statistics when `prof`); nothing to start yet.
void vk_exec_recorder_start(uint8_t prof);

