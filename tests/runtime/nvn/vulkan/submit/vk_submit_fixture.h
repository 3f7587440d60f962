// The submission tests' device and GPU gate.
//
// The device is the runtime's own, made headless on lavapipe with the
// validation layer, synchronization validation and the harness's failing
// messenger (tests/support/vkh_runtime.h), once per test program, with the
// recorder started as CORVHOST_VK_RECORDER decides. Like the runtime, the
// program never tears it down: the recorder keeps its pools to the end.
//
// The gate holds GPU work deterministically: gate_close() puts a batch on
// the queue whose first command waits for an event the host sets, numbered k
// (returned), and then runs one more command, so every submission after it
// (whose timeline signal covers all earlier commands) stays unfinished until
// the test opens the gate with gate_open(k) from the host. (An event, not a
// timeline semaphore signalled from the host: the validation layer here
// stalls for 10 s when a host signal races a host wait that depends on it.)
#pragma once

#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "support/vk_harness.h"

struct sub_test_device {
  vkh_context vk;
  std::string error;
  bool ok = false;
};
sub_test_device &sub_device(void);

#define SUB_NEED_DEVICE()                                         \
  sub_test_device &dev_ = sub_device();                           \
  ASSERT_TRUE(dev_.ok) << "no lavapipe device: " << dev_.error; \
  vkh_context &vk = dev_.vk;                                      \
  (void)vk

// Puts a gate batch on the queue (after the recorder has run everything
// queued so far, so the queue is not used by two threads at once) and
// returns the value that opens it.
uint64_t gate_close(void);
// Lets every gate batch up to value k run.
void gate_open(uint64_t k);
// Opens every gate, submits and waits for everything, waits until the queue
// is idle and frees the batches.
void gate_finish(void);

// The waits the runtime reports to the render queue's watch: the number the
// newest "vkWaitSemaphores (GPU submission)" wait is for (0 when none is in
// progress), and how many such waits have begun.
extern std::atomic<uint64_t> g_watch_gpu_wait;
extern std::atomic<uint64_t> g_watch_gpu_waits;
// Blocks until a GPU wait for `n` is in progress; false after 10 s.
bool wait_for_gpu_wait(uint64_t n);
// Blocks until a GPU wait for a number of at least `min` is in progress and
// returns that number (0 after 10 s).
uint64_t wait_for_gpu_wait_from(uint64_t min);

// Submits and waits for everything and lets the recorder run dry, so that
// the harness may use the queue itself (creating images).
void queue_quiet(void);

// Submits `count` submissions, each holding one small copy within a buffer
// the fixture owns.
void submit_work(int count);
