// The game's GPU timestamp counter reports: a report is a 16-byte record in
// guest memory whose second 8 bytes receive the time, in console ticks, at
// which the GPU reached it. The executor writes a timestamp query for each
// report into the current slot's 64-query pool; once the submission has
// finished, the GPU time is converted to host time and then to ticks.
//
// A report address that does not lie wholly inside guest memory is refused
// (logged a few times) and never written.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// CORVHOST_VK_COUNTER, read once: "cpu" 0, "frozen" 1, "legacy" 3, anything
// else 2 (GPU time), which becomes 0 without timestamps on all queues.
int vk_counter_mode(void);
// Parses the switch (mode 2 needs `all_queue_timestamps`).
int vk_counter_mode_of(const char *value, bool all_queue_timestamps);

// The submission ring's hook when a slot's main buffer begins in mode 2:
// creates the slot's pool on first use, resets its queries and count, and
// tags it with the submission number.
void cq_prepare(int slot, VkCommandBuffer cb, uint64_t seq);
// The executor: records a timestamp for the report at guest address
// `report` in the current submission. False when the slot has no pool, its
// 64 reports are used, or the address lies outside guest memory.
bool cq_add(uint64_t report);
// Finishes the reports of every submission up to n (any thread).
void cq_resolve_done(uint64_t n);

// Reports resolved with GPU times since the last call (statistics).
uint64_t cq_stats_take(void);
// Destroys the pools (device teardown).
void cq_destroy(void);
