// The GPU profile of one frame: while a profiled frame is recorded every
// mark writes a timestamp with a label; the report then logs how long the
// GPU spent after each mark until the next.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// True while a profiled frame is recorded (the window loop sets it).
extern bool g_gpuprof_frame;

// Writes a timestamp and a label (at most 111 characters) into `cb`; only
// while a profiled frame is recorded and fewer than 511 marks exist.
void gp_mark(VkCommandBuffer cb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The draw executor counts draws after the newest mark.
void gp_count_draw(void);
// With marks: flushes, waits for their timestamps, logs the rows and starts
// again with no marks.
void vk_gpuprof_report(void);
// Marks made since the last report.
int gp_marks(void);
// Destroys the query pool (device teardown).
void gp_destroy(void);
