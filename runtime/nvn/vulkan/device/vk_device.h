// Creation of the runtime's one Vulkan instance and device into g_vk.
//
// The window code creates the window and its surface between the two steps:
//
//   vk_exit_handler_install();           // first of all
//   ... settings, SDL, the window ...
//   vk_instance_create(sdl_exts, n);     // instance, validation, messengers
//   SDL_Vulkan_CreateSurface(window, g_vk.instance, NULL, &g_vk.surface);
//   vk_device_create();                  // device, allocator, timeline, pool, pipeline cache
//   ... the swapchain ...
//   vk_device_ready();                   // executor and shader back end
//
// Without a surface (g_vk.surface null) the device is made headless: the
// queue family needs no present support. vk_context_create_headless does
// all three steps for tools and tests. Every step is main-thread only, runs
// once (later calls return at once) and is fatal on failure; validation that
// was required and cannot be had ends the process with code 1.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_facts.h"

// Pipeline statistics are on (CORVHOST_VK_SHADER_STATS and the extension).
extern uint8_t g_shader_stats;

// Registers the exit handler (once): at exit it shuts the back end down,
// prints the validation summary when validating, and ends the process
// through the platform layer with the exit status it was given.
void vk_exit_handler_install(void);
// The back end's shutdown at exit (the render thread, the recorder, the GPU
// and the pipeline cache): the present path sets it; small programs without
// it have nothing to shut down.
extern void (*g_vk_quit_hook)(void);

// Has the Vulkan loader read its manifests and load the drivers on a thread
// of its own (one extension query; drivers stay loaded for the process),
// so that loading the driver libraries overlaps the loader's and the
// windowing system's start; vk_driver_preload_wait returns once that query
// is done (at once when none was started), and is called before the window
// asks the loader for anything. Main thread only.
void vk_driver_preload_start(void);
void vk_driver_preload_wait(void);

// Instance with the window's extensions (at most 14 are taken) and, when
// CORVHOST_VK_VALIDATION or CORVHOST_VK_VALIDATION_STOP is set, the
// validation layer and its messenger; plus the address-binding messenger
// when the loader has VK_EXT_debug_utils.
void vk_instance_create(const char *const *window_exts, uint32_t count);

// Physical device and queue family, the decisions about the device, the
// logical device and queue, the allocator, the timeline semaphore, the
// command pool, the pipeline cache and its saver.
void vk_device_create(void);

// The executor's start (vk_exec_init) and the shader back end's check;
// after the swapchain exists.
void vk_device_ready(void);

// The three steps without a window.
void vk_context_create_headless(void);

// Waits until the GPU has finished all the runtime's work: the one queue's
// idle wait, which is the device's idle for a runtime that submits to one
// queue. The caller owns the queue (no other thread submits or presents).
// The device-wide wait is not used: this platform's validation layer fails
// inside it (a null access) when a swapchain image was acquired and its
// semaphore never waited, which is the state a quit leaves when the
// recorder skips the last frame's packets.
void vk_wait_idle(void);

// Counts the devices created in this process (0 while there is none), so
// that what runs once per device can tell a new device from the old one.
uint64_t vk_device_serial(void);

// props.vendorID of the chosen device, 0 before one is chosen.
uint32_t vk_gpu_vendor(void);

// The facts gathered from the chosen device (zeroed before).
const vk_device_facts &vk_device_chosen_facts(void);

// Reads every fact the decisions need from a physical device. ts_bits,
// va_messenger and surface are left 0 (they belong to the queue family, the
// instance and the window).
void vk_facts_gather(VkPhysicalDevice phys, vk_device_facts &out);

// Teardown for tests and tools; the runtime itself never tears the device
// down. vk_device_destroy waits for the device and destroys everything
// vk_device_create and vk_device_ready made; vk_instance_destroy destroys the
// messengers and the instance and leaves g_vk as it started.
void vk_device_destroy(void);
void vk_instance_destroy(void);
