// What the runtime says when the GPU goes wrong: the device-fault report
// after a lost device (the driver's fault, the memory that was bound at the
// faulting addresses, the last GPU operations issued), and in validation runs
// the validation layer's messages, counted per message id, with a summary at
// exit and an optional stop at the first error.
//
// The callbacks run on whatever thread made the Vulkan call; the binding
// records and the validation table each have a mutex. The device-lost trace
// is written without a lock: lines may interleave, it is a diagnostic.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

// The device-fault extension and its feature are on.
extern uint8_t g_fault_ext;
// The address-binding messenger exists.
extern uint8_t g_va_report;

// Where the fault report reads the fault from; null means the device's own
// vkGetDeviceFaultInfoEXT. A test puts a fake here.
extern PFN_vkGetDeviceFaultInfoEXT g_fault_info_fn;

// Logs the driver's description of a device loss, once per process, when
// the device-fault extension is on. Called before the fatal message of every
// checked call that returned VK_ERROR_DEVICE_LOST.
void vk_device_fault_report(void);

// Device-lost trace (CORVHOST_VK_DEVLOST_TRACE, a number, default 0): the
// last 64 operations, at most 127 characters each.
void dl_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void vk_dl_note_upload(const void *image, uint32_t width, uint32_t height, uint32_t level);
// The trace's mode: 0 off, 1 on, 2 on with the work flushed before every
// pass and texture copy (so that the loss names the operation that caused it).
int dl_mode(void);
// Logs the trace, oldest line first.
void vk_devlost_dump(void);

// Messenger callbacks: validation messages (warnings and errors) and device
// address bindings. Both return VK_FALSE.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_cb(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                        VkDebugUtilsMessageTypeFlagsEXT types,
                                        const VkDebugUtilsMessengerCallbackDataEXT *data, void *user);
VKAPI_ATTR VkBool32 VKAPI_CALL va_cb(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                     VkDebugUtilsMessageTypeFlagsEXT types,
                                     const VkDebugUtilsMessengerCallbackDataEXT *data, void *user);

// Validation state: the device code records the validation messenger here
// once it exists; validation_exit destroys it.
void vk_validation_begin(VkInstance instance, VkDebugUtilsMessengerEXT messenger);
bool vk_validating(void);
// Destroys the validation messenger (before its instance goes).
void vk_validation_end(void);
// Distinct message ids counted so far, and the count of one id (0 if unseen).
int vk_validation_distinct(void);
uint32_t vk_validation_count(int32_t id);
// Logs the summary: the number of distinct messages and one line per id.
void vk_validation_summary(void);
// The summary, then the end of the process with `status`, without tearing
// the GPU objects down.
[[noreturn]] void validation_exit(int status);

// For tests: forget every binding, message and trace line, and the report's
// once-only guard.
void vk_fault_reset_for_test(void);
