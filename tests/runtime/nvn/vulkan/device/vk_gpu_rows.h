// Device facts of the GPU kinds the device decisions tell apart, as their
// drivers report them, for a device made for a window. The lavapipe row is what Debian 12's lavapipe reports
// (vk_device_test checks it against the real device).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/device/vk_facts.h"

namespace gpurows {

// The order is shared with the table in kind_name, so a new kind needs its name at the same
// position. KIND_COUNT stays last: it is the number of kinds and has no row of its own.
enum kind { NVIDIA, AMDVLK, RADV_APU, ANV, INTEL_OLD, MALI, PANVK, ADRENO, LAVAPIPE, MOLTENVK, KIND_COUNT };

// Indexes the table directly without a range check, so k must be below KIND_COUNT.
inline const char *kind_name(kind k) {
  static const char *const names[] = {"nvidia", "amdvlk", "radv_apu", "anv",      "intel_old",
                                      "mali",   "panvk",  "adreno",   "lavapipe", "moltenvk"};
  return names[k];
}

constexpr uint64_t GiB = 1ull << 30;

// The mask is 32 bits wide, so an extension id must be below 32 to have a bit in exts.
inline uint32_t bit(vk_ext_id e) { return 1u << e; }

// Two heaps: device-local VRAM and host-visible system memory.
inline void discrete_heaps(vk_device_facts &f, uint64_t vram, uint64_t system, uint64_t system_budget) {
  f.memory.memoryHeapCount = 2;
  f.memory.memoryHeaps[0] = {vram, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  // No flags means the heap is not device-local, which marks it as system memory.
  f.memory.memoryHeaps[1] = {system, 0};
  f.memory.memoryTypeCount = 3;
  f.memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0};
  f.memory.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 1};
  // Cached but not coherent: memory of this type needs explicit flushes and invalidates, unlike
  // type 1. The trailing 1 is the index of the heap both types draw from.
  f.memory.memoryTypes[2] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT, 1};
  // Only the system heap gets a budget here; the entry of heap 0 is left as it was.
  f.heap_budget[1] = system_budget;
}

// One heap that is both device-local and host-visible (shared memory).
inline void unified_heap(vk_device_facts &f, uint64_t size) {
  // Rows call this after base has already described two heaps. Lowering the counts is what hides
  // the old second heap and the old types 1 and 2, whose entries stay in the arrays.
  f.memory.memoryHeapCount = 1;
  f.memory.memoryHeaps[0] = {size, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
  f.memory.memoryTypeCount = 1;
  f.memory.memoryTypes[0] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                 VK_MEMORY_PROPERTY_HOST_COHERENT_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
                             0};
}

// Fills the three fixed-size strings; snprintf cuts a text that is too long and still terminates
// it.
inline void names(vk_device_facts &f, const char *device, const char *driver, const char *info) {
  snprintf(f.props.deviceName, sizeof f.props.deviceName, "%s", device);
  snprintf(f.driver.driverName, sizeof f.driver.driverName, "%s", driver);
  snprintf(f.driver.driverInfo, sizeof f.driver.driverInfo, "%s", info);
}

// A capable desktop device: every core feature, the usual extensions.
inline vk_device_facts base(uint32_t vendor, VkPhysicalDeviceType type, VkDriverId driver, uint32_t api) {
  vk_device_facts f;
  // Comes before the other assignments, which then change single fields of initialised facts.
  vk_facts_init(f);
  f.props.vendorID = vendor;
  f.props.deviceID = 0x1234;
  f.props.deviceType = type;
  f.props.apiVersion = api;
  f.props.driverVersion = 0x2000;
  f.driver.driverID = driver;
  f.props.limits.maxStorageBufferRange = 0xFFFFFFFFu;
  f.props.limits.maxPushConstantsSize = 256;
  // One timestamp tick is one nanosecond, and all 64 bits of a timestamp are valid.
  f.props.limits.timestampPeriod = 1.0f;
  f.props.limits.timestampComputeAndGraphics = VK_TRUE;
  f.ts_bits = 64;
  f.subgroup.supportedStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;
  // All eight subgroup operation bits of core Vulkan, from basic to quad.
  f.subgroup.supportedOperations = 0xFF;
  // VkPhysicalDeviceFeatures consists of VkBool32 members only and starts with robustBufferAccess,
  // so it can be walked as an array to turn every feature on. Rows that lack one clear it
  // afterwards.
  VkBool32 *core = &f.core.robustBufferAccess;
  for (size_t i = 0; i < sizeof f.core / sizeof(VkBool32); i++) core[i] = VK_TRUE;
  f.v11.storageBuffer16BitAccess = VK_TRUE;
  f.v12.samplerMirrorClampToEdge = f.v12.storageBuffer8BitAccess = f.v12.uniformAndStorageBuffer8BitAccess = VK_TRUE;
  f.v12.shaderInt8 = f.v12.scalarBlockLayout = f.v12.bufferDeviceAddress = f.v12.timelineSemaphore = VK_TRUE;
  f.border.customBorderColors = f.border.customBorderColorWithoutFormat = VK_TRUE;
  f.divisor.vertexAttributeInstanceRateDivisor = VK_TRUE;
  f.vertex_input.vertexInputDynamicState = VK_TRUE;
  f.exts = bit(VKX_SWAPCHAIN) | bit(VKX_CUSTOM_BORDER_COLOR) | bit(VKX_VERTEX_ATTRIBUTE_DIVISOR) |
           bit(VKX_EXTERNAL_MEMORY_HOST) | bit(VKX_MEMORY_BUDGET) | bit(VKX_VERTEX_INPUT_DYNAMIC_STATE);
  f.va_messenger = 1;
  f.surface = 1;
  // A default of 8 GiB VRAM and 32 GiB system memory with a budget of 0. Rows with other memory
  // replace it.
  discrete_heaps(f, 8 * GiB, 32 * GiB, 0);
  return f;
}

// Builds one row by value, so a caller may change its copy freely. In the rows made from base,
// that call assigns the whole structure and has to come first; adjustments made before it would be
// lost.
inline vk_device_facts facts(kind k) {
  vk_device_facts f;
  switch (k) {
    case NVIDIA:
      f = base(0x10DE, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_DRIVER_ID_NVIDIA_PROPRIETARY,
               VK_MAKE_API_VERSION(0, 1, 3, 277));
      names(f, "NVIDIA GeForce RTX 3070", "NVIDIA", "550.54.14");
      // Adds to the extensions from base. An extension bit and its feature flag are separate
      // facts, so a row that offers a feature sets both, as with device fault here.
      f.exts |= bit(VKX_DEVICE_FAULT) | bit(VKX_ADDRESS_BINDING_REPORT) | bit(VKX_PIPELINE_LIBRARY) |
                bit(VKX_GRAPHICS_PIPELINE_LIBRARY) | bit(VKX_EXTENDED_DYNAMIC_STATE3) |
                bit(VKX_PIPELINE_EXECUTABLE_PROPERTIES);
      f.fault.deviceFault = VK_TRUE;
      f.binding_report.reportAddressBinding = VK_TRUE;
      f.gpl.graphicsPipelineLibrary = VK_TRUE;
      f.gpl_props.graphicsPipelineLibraryFastLinking = VK_TRUE;
      f.eds3.extendedDynamicState3PolygonMode = f.eds3.extendedDynamicState3ColorWriteMask = VK_TRUE;
      // Same sizes as the default, but now with a system budget: 30 of 32 GiB are free to use.
      discrete_heaps(f, 8 * GiB, 32 * GiB, 30 * GiB);
      break;
    case AMDVLK:
      f = base(0x1002, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, VK_DRIVER_ID_AMD_OPEN_SOURCE,
               VK_MAKE_API_VERSION(0, 1, 3, 287));
      names(f, "AMD Radeon RX 7800 XT", "AMD open-source driver", "2024.Q4.1");
      f.exts |= bit(VKX_DEVICE_FAULT) | bit(VKX_MAINTENANCE5) | bit(VKX_PIPELINE_BINARY);
      f.fault.deviceFault = VK_TRUE;
      f.binary.pipelineBinaries = VK_TRUE;
      // VK_KHR_pipeline_binary depends on maintenance5, so the two appear together in this row and
      // in RADV_APU.
      f.maintenance5.maintenance5 = VK_TRUE;
      f.binary_props.pipelineBinaryInternalCache = VK_TRUE;
      f.binary_props.pipelineBinaryCompressedData = VK_TRUE;
      // A tight case: the budget is 6 GiB although the system heap has 16.
      discrete_heaps(f, 16 * GiB, 16 * GiB, 6 * GiB);
      break;
    case RADV_APU:
      f = base(0x1002, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_DRIVER_ID_MESA_RADV,
               VK_MAKE_API_VERSION(0, 1, 3, 289));
      names(f, "AMD Radeon 780M (RADV GFX1103_R1)", "radv", "Mesa 24.2.8");
      // The dynamic state 3 extension is listed, yet this row turns on none of its features, so
      // the bit alone does not promise a usable state. Nor does it set the pipeline binary
      // properties that AMDVLK has.
      f.exts |= bit(VKX_EXTENDED_DYNAMIC_STATE3) | bit(VKX_MAINTENANCE5) | bit(VKX_PIPELINE_BINARY);
      f.binary.pipelineBinaries = VK_TRUE;
      f.maintenance5.maintenance5 = VK_TRUE;
      // An integrated GPU that still reports two heaps, so the device type does not tell the
      // memory layout.
      discrete_heaps(f, 2 * GiB, 28 * GiB, 20 * GiB);
      break;
    case ANV:
      f = base(0x8086, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA,
               VK_MAKE_API_VERSION(0, 1, 3, 275));
      names(f, "Intel(R) Graphics (RPL-P)", "Intel open-source Mesa driver", "Mesa 24.0.5");
      // 2 GiB, about half the range that base gives.
      f.props.limits.maxStorageBufferRange = 0x80000000u;
      unified_heap(f, 16 * GiB);
      break;
    case INTEL_OLD:
      f = base(0x8086, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_DRIVER_ID_INTEL_PROPRIETARY_WINDOWS,
               VK_MAKE_API_VERSION(0, 1, 3, 215));
      names(f, "Intel(R) UHD Graphics 630", "Intel Corporation", "Intel driver");
      // Beyond its identity, the single heap is all that sets this row apart from base.
      unified_heap(f, 8 * GiB);
      break;
    case MALI:
      f = base(0x13B5, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_DRIVER_ID_ARM_PROPRIETARY,
               VK_MAKE_API_VERSION(0, 1, 3, 247));
      names(f, "Mali-G715", "Mali", "v1.r44p0");
      // Cleared after base has turned on every core feature.
      f.core.geometryShader = f.core.textureCompressionBC = f.core.dualSrcBlend = f.core.wideLines = VK_FALSE;
      // Subgroup operations work in compute only, so no graphics stage may use them here.
      f.subgroup.supportedStages = VK_SHADER_STAGE_COMPUTE_BIT;
      // 128 MiB, the same limit as in the PANVK, ADRENO and LAVAPIPE rows.
      f.props.limits.maxStorageBufferRange = 0x8000000u;
      f.props.limits.maxPushConstantsSize = 128;
      unified_heap(f, 12 * GiB);
      break;
    case PANVK:
      f = base(0x13B5, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_DRIVER_ID_MESA_PANVK,
               VK_MAKE_API_VERSION(0, 1, 3, 296));
      names(f, "Mali-G610 (Panfrost)", "panvk", "Mesa 25.0.0");
      // Assigns instead of adding, so only these two extensions remain. The border colour, divisor
      // and vertex input features from base stay VK_TRUE, which makes the extension bits the ones
      // that tell in this row.
      f.exts = bit(VKX_SWAPCHAIN) | bit(VKX_MEMORY_BUDGET);
      f.core.geometryShader = f.core.textureCompressionBC = VK_FALSE;
      f.props.limits.maxStorageBufferRange = 0x8000000u;
      unified_heap(f, 8 * GiB);
      break;
    case ADRENO:
      f = base(0x5143, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_DRIVER_ID_QUALCOMM_PROPRIETARY,
               VK_MAKE_API_VERSION(0, 1, 3, 128));
      names(f, "Adreno (TM) 740", "Qualcomm Technologies Inc. Adreno Vulkan Driver", "Driver Build: 0762.10");
      // Takes away just this one bit; the other extensions of base remain.
      f.exts &= ~bit(VKX_EXTERNAL_MEMORY_HOST);
      f.core.shaderInt64 = f.core.geometryShader = VK_FALSE;
      f.props.limits.maxStorageBufferRange = 0x8000000u;
      f.props.limits.maxPushConstantsSize = 128;
      unified_heap(f, 12 * GiB);
      break;
    // The braces give the local pointer core a scope of its own. Without them the jump to a later
    // case label would pass its initialisation, which C++ rejects.
    case LAVAPIPE: {
      // Does not start from base: the row mirrors a real device, so changes to the defaults must
      // not leak into it. A fact that is needed here has to be set here.
      vk_facts_init(f);
      f.props.vendorID = 0x10005;
      f.props.deviceID = 0;
      f.props.deviceType = VK_PHYSICAL_DEVICE_TYPE_CPU;
      f.props.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 230);
      f.props.driverVersion = 0x1;
      f.driver.driverID = VK_DRIVER_ID_MESA_LLVMPIPE;
      names(f, "llvmpipe (LLVM 15.0.6, 256 bits)", "llvmpipe", "Mesa 22.3.6 (LLVM 15.0.6)");
      f.props.limits.maxStorageBufferRange = 134217728u;
      f.props.limits.maxPushConstantsSize = 128;
      f.props.limits.timestampPeriod = 1.0f;
      f.props.limits.timestampComputeAndGraphics = VK_TRUE;
      f.ts_bits = 64;
      // Fragment and compute only, so subgroup operations are not available to vertex shaders.
      f.subgroup.supportedStages = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
      // All operations except clustered, whose bit is 0x40: 0xFF - 0x40 = 0xBF.
      f.subgroup.supportedOperations = 0xBF;
      VkBool32 *core = &f.core.robustBufferAccess;
      for (size_t i = 0; i < sizeof f.core / sizeof(VkBool32); i++) core[i] = VK_TRUE;
      f.v11.storageBuffer16BitAccess = VK_TRUE;
      f.v12.samplerMirrorClampToEdge = f.v12.storageBuffer8BitAccess = VK_TRUE;
      f.v12.uniformAndStorageBuffer8BitAccess = f.v12.shaderInt8 = f.v12.scalarBlockLayout = VK_TRUE;
      f.v12.bufferDeviceAddress = f.v12.timelineSemaphore = VK_TRUE;
      f.border.customBorderColors = f.border.customBorderColorWithoutFormat = VK_TRUE;
      f.divisor.vertexAttributeInstanceRateDivisor = VK_TRUE;
      f.vertex_input.vertexInputDynamicState = VK_TRUE;
      f.gpl.graphicsPipelineLibrary = VK_TRUE;
      f.gpl_props.graphicsPipelineLibraryFastLinking = VK_TRUE;
      f.gpl_props.graphicsPipelineLibraryIndependentInterpolationDecoration = VK_TRUE;
      f.eds3.extendedDynamicState3PolygonMode = f.eds3.extendedDynamicState3RasterizationSamples = VK_TRUE;
      f.eds3.extendedDynamicState3AlphaToCoverageEnable = f.eds3.extendedDynamicState3ColorBlendEnable = VK_TRUE;
      f.eds3.extendedDynamicState3ColorBlendEquation = f.eds3.extendedDynamicState3ColorWriteMask = VK_TRUE;
      // The full list, without the memory budget extension, and no heap budget is set in this row
      // either.
      f.exts = bit(VKX_SWAPCHAIN) | bit(VKX_CUSTOM_BORDER_COLOR) | bit(VKX_VERTEX_ATTRIBUTE_DIVISOR) |
               bit(VKX_EXTERNAL_MEMORY_HOST) | bit(VKX_VERTEX_INPUT_DYNAMIC_STATE) | bit(VKX_PIPELINE_LIBRARY) |
               bit(VKX_GRAPHICS_PIPELINE_LIBRARY) | bit(VKX_EXTENDED_DYNAMIC_STATE3);
      f.va_messenger = 1;
      f.surface = 1;
      f.memory.memoryHeapCount = 1;
      f.memory.memoryHeaps[0] = {2 * GiB, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
      f.memory.memoryTypeCount = 1;
      // 0xF is device-local, host-visible, coherent and cached together, the same type that
      // unified_heap builds by name.
      f.memory.memoryTypes[0] = {0xF, 0};
      break;
    }
    case MOLTENVK:
      f = base(0x106B, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, VK_DRIVER_ID_MOLTENVK,
               VK_MAKE_API_VERSION(0, 1, 2, 296));
      f.props.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 296);
      names(f, "Apple M2", "MoltenVK", "1.2.11");
      f.core.geometryShader = VK_FALSE;
      unified_heap(f, 16 * GiB);
      break;
    default:
      // KIND_COUNT or a value outside the enum yields facts that are initialised but describe no
      // device.
      vk_facts_init(f);
  }
  return f;
}

// The lines of a plan that start with `prefix`, joined.
inline std::string lines_with(const std::vector<std::string> &lines, const char *prefix) {
  std::string out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan the line. Matches are joined without a separator, in their order; an empty
  // prefix takes every line.
  for (const std::string &l : lines)
    if (l.rfind(prefix, 0) == 0) out += l;
  return out;
}

}  // namespace gpurows
