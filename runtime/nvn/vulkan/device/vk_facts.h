// Everything the runtime decides about a Vulkan device, as pure functions
// over one record of facts: what the driver reports (properties, limits,
// features, extensions, memory heaps) and the environment switches. The
// device code gathers the facts from the real device, hands them in, and
// applies what comes back; a test hands in the facts of any GPU and reads
// the same decisions back, including every line that would be logged.
//
// Nothing here calls Vulkan: only its types are used.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

// The optional device extensions the runtime looks for.
enum vk_ext_id : uint8_t {
  VKX_SWAPCHAIN,
  VKX_CUSTOM_BORDER_COLOR,
  VKX_VERTEX_ATTRIBUTE_DIVISOR,
  VKX_EXTERNAL_MEMORY_HOST,
  VKX_DEVICE_FAULT,
  VKX_ADDRESS_BINDING_REPORT,
  VKX_MEMORY_BUDGET,
  VKX_MAINTENANCE5,
  VKX_PIPELINE_BINARY,
  VKX_VERTEX_INPUT_DYNAMIC_STATE,
  VKX_PIPELINE_LIBRARY,
  VKX_GRAPHICS_PIPELINE_LIBRARY,
  VKX_PIPELINE_EXECUTABLE_PROPERTIES,
  VKX_EXTENDED_DYNAMIC_STATE3,
  VKX_COUNT
};
const char *vk_ext_name(vk_ext_id id);
// The id of a known extension name, or -1.
int vk_ext_find(const char *name);

// Records of VK_KHR_maintenance5 and VK_KHR_pipeline_binary, which the
// installed Vulkan headers predate; laid out as the registry defines them.
constexpr VkStructureType VK_STYPE_MAINTENANCE5_FEATURES = VkStructureType(1000470000);
constexpr VkStructureType VK_STYPE_PIPELINE_BINARY_FEATURES = VkStructureType(1000483000);
constexpr VkStructureType VK_STYPE_PIPELINE_BINARY_PROPERTIES = VkStructureType(1000483004);
struct vk_maintenance5_features {
  VkStructureType sType;
  void *pNext;
  VkBool32 maintenance5;
};
struct vk_pipeline_binary_features {
  VkStructureType sType;
  void *pNext;
  VkBool32 pipelineBinaries;
};
struct vk_pipeline_binary_properties {
  VkStructureType sType;
  void *pNext;
  VkBool32 pipelineBinaryInternalCache;
  VkBool32 pipelineBinaryInternalCacheControl;
  VkBool32 pipelineBinaryPrefersInternalCache;
  VkBool32 pipelineBinaryPrecompiledInternalCache;
  VkBool32 pipelineBinaryCompressedData;
};

// One physical device as its driver describes it. The extension records are
// meaningful only when their extension is listed in `exts`.
struct vk_device_facts {
  VkPhysicalDeviceProperties props;
  VkPhysicalDeviceDriverProperties driver;
  VkPhysicalDeviceSubgroupProperties subgroup;
  VkPhysicalDeviceGraphicsPipelineLibraryPropertiesEXT gpl_props;
  vk_pipeline_binary_properties binary_props;

  VkPhysicalDeviceFeatures core;
  VkPhysicalDeviceVulkan11Features v11;
  VkPhysicalDeviceVulkan12Features v12;
  VkPhysicalDeviceVulkan13Features v13;
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border;
  VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor;
  VkPhysicalDeviceFaultFeaturesEXT fault;
  VkPhysicalDeviceAddressBindingReportFeaturesEXT binding_report;
  VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input;
  VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl;
  VkPhysicalDeviceExtendedDynamicState3FeaturesEXT eds3;
  vk_pipeline_binary_features binary;
  vk_maintenance5_features maintenance5;
  VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR exec_props;

  VkPhysicalDeviceMemoryProperties memory;
  VkDeviceSize heap_budget[VK_MAX_MEMORY_HEAPS];  // 0 when the driver gives no budget

  uint32_t ts_bits;      // timestampValidBits of the chosen queue family
  uint32_t exts;         // bit (1 << vk_ext_id) for each listed extension
  uint8_t va_messenger;  // the instance has the address-binding messenger
  uint8_t surface;       // the device is made for a window's surface (else headless)

  bool has(vk_ext_id e) const { return (exts >> e) & 1u; }
  bool integrated() const { return props.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU; }
};

// Zeroes the record and sets every sType (pNext stays null).
void vk_facts_init(vk_device_facts &f);

// The environment switches these decisions read. Null means unset; a switch
// counts as set only when it is present and not empty.
struct vk_env {
  const char *gpu;              // CORVHOST_GPU
  const char *validation;       // CORVHOST_VK_VALIDATION
  const char *validation_stop;  // CORVHOST_VK_VALIDATION_STOP
  const char *lean_usage;       // CORVHOST_VK_LEAN_USAGE
  const char *smaa_stencil;     // CORVHOST_VK_SMAA_STENCIL
  const char *no_frame_clear;   // CORVHOST_NO_FRAME_CLEAR
  const char *no_host_import;   // CORVHOST_VK_NO_HOST_IMPORT
  const char *gpl_probe;        // CORVHOST_VK_GPL_PROBE
  const char *shader_stats;     // CORVHOST_VK_SHADER_STATS
  const char *cb_release;       // CORVHOST_VK_CB_RELEASE
  const char *cb_early_reset;   // CORVHOST_VK_CB_EARLY_RESET
  const char *cpu_astc;         // CORVHOST_VK_CPU_ASTC
  const char *pipeline_binary;  // CORVHOST_VK_PIPELINE_BINARY
  const char *dyn_vertex;       // CORVHOST_VK_DYN_VERTEX
  const char *gmem_lazy;        // CORVHOST_VK_GMEM_LAZY
  const char *no_gmem;          // CORVHOST_VK_NO_GMEM
  const char *sim_heap_oom;     // CORVHOST_VK_SIM_HEAP_OOM
  const char *prof;             // CORVHOST_VK_PROF
  const char *gpu_timer;        // CORVHOST_VK_GPU_TIMER
  const char *stack_arrays;     // CORVHOST_VK_STACK_ARRAYS
  const char *structure;        // CORVHOST_VK_STRUCTURE
  const char *push_cb;          // CORVHOST_VK_PUSH_CB
  const char *quad_deriv;       // CORVHOST_VK_QUAD_DERIV
  const char *tint_branch;      // CORVHOST_VK_TINT_BRANCH
  const char *fast_minmax;      // CORVHOST_VK_FAST_MINMAX
};
// The switches as the process environment holds them now.
vk_env vk_env_read(void);
// Present and not empty.
bool vk_env_set(const char *v);
// Set, and its leading decimal number is not 0.
bool vk_env_on(const char *v);

// Instance: which extensions and whether the validation layer is asked for.
struct vk_instance_plan {
  std::vector<std::string> extensions;  // the window's (at most 14), then VK_EXT_debug_utils when wanted
  bool validation = false;              // the layer is asked for
  bool required = false;                // validation must be had (CORVHOST_VK_VALIDATION_STOP)
  bool debug_utils = false;             // VK_EXT_debug_utils is in the list
};
vk_instance_plan vk_plan_instance(const char *const *window_exts, uint32_t count, bool loader_debug_utils,
                                  const vk_env &env);
// The same plan after the layer proved unavailable: no layer, and the
// debug-utils extension only when the loader itself lists it.
vk_instance_plan vk_plan_instance_without_layer(const vk_instance_plan &p, bool loader_debug_utils);

// Physical device choice: every device is logged; only Vulkan 1.3 devices
// take part; CORVHOST_GPU's index scores 100, a discrete GPU 3, an integrated
// one 2, anything else 1; the first of the highest score wins. -1 for none.
struct vk_gpu_candidate {
  const char *name;
  uint32_t api;
  VkPhysicalDeviceType type;
};
int vk_choose_gpu(const vk_gpu_candidate *gpus, uint32_t count, const vk_env &env, std::vector<std::string> &lines);

// Queue family choice: the first family with graphics and compute that can
// present (a headless caller passes present = true). -1 for none.
struct vk_family_candidate {
  VkQueueFlags flags;
  bool present;
};
int vk_choose_family(const vk_family_candidate *families, uint32_t count);

// Everything decided about the device before it is created: the context's
// flags, the extensions to enable in order, the features to request, and the
// log lines in the order the runtime writes them.
struct vk_device_plan {
  uint8_t border_color = 0, divisor = 0, host_import = 0, anisotropy = 0, mirror_clamp = 0, dyn_vertex = 0,
          gpl = 0, cb_release = 0, cb_early_reset = 0, stores = 0, geometry = 0, gmem_lazy = 0, gmem_bda = 0,
          gmem_one_import = 0, lean = 0, smaa_stencil = 0, no_frame_clear = 0, cpu_astc = 0;
  uint8_t fault_ext = 0;          // device fault extension and feature on
  uint8_t binding_report = 0;     // address-binding report extension and feature on
  uint8_t memory_budget = 0;      // VK_EXT_memory_budget enabled
  uint8_t pipeline_binaries = 0;  // stored pipeline binaries chosen
  uint8_t shader_stats = 0;       // pipeline statistics on
  uint8_t gmem_whole_tried = 0;   // the guest-heap decision would try one whole import

  std::vector<const char *> extensions;

  // The feature request; vk_plan_chain links the records in use.
  VkPhysicalDeviceFeatures2 features{};
  VkPhysicalDeviceVulkan11Features v11{};
  VkPhysicalDeviceVulkan12Features v12{};
  VkPhysicalDeviceVulkan13Features v13{};
  VkPhysicalDeviceFaultFeaturesEXT fault{};
  VkPhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{};
  vk_pipeline_binary_features binary{};
  vk_maintenance5_features maintenance5{};
  VkPhysicalDeviceGraphicsPipelineLibraryFeaturesEXT gpl_features{};
  VkPhysicalDeviceAddressBindingReportFeaturesEXT binding_report_features{};
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border{};
  VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor_features{};
  VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR exec_props{};

  std::vector<std::string> lines;

  vk_device_plan() = default;
  vk_device_plan(const vk_device_plan &) = delete;  // the chain points into the plan itself
  vk_device_plan &operator=(const vk_device_plan &) = delete;
};
// Fills `plan` (which must not move afterwards once chained).
void vk_plan_device(const vk_device_facts &f, const vk_env &env, vk_device_plan &plan);
// Links the Vulkan 1.1, 1.2 and 1.3 records and each extension record the
// plan turned on behind plan.features, and returns it for VkDeviceCreateInfo.
VkPhysicalDeviceFeatures2 *vk_plan_chain(vk_device_plan &plan);
// The line after the device exists: whether vkCmdSetVertexInputEXT was found.
std::string vk_line_vertex_input(bool found);

// The executor's defaults and the shader translator's switches.
struct vk_exec_plan {
  uint8_t prof = 0;
  uint8_t gpu_timer_wanted = 0;
  uint8_t stack_vars = 0, structured = 0, push_cb = 0, quad_deriv = 0, tint_branch = 0, fast_minmax = 0;
  std::vector<std::string> lines;  // the translator lines, in order
};
vk_exec_plan vk_plan_exec(const vk_device_facts &f, const vk_env &env);
std::string vk_line_gpu_timer(bool on);
