// Any facts a driver could report, and any switch values, must give a plan
// without undefined behaviour: names that fill their arrays, odd heap and
// type counts, memory types pointing at missing heaps.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "nvn/vulkan/device/vk_facts.h"

namespace {

// Turns the fuzzer's bytes into device facts and switch values, then runs the device plan, its
// feature chain, the exec plan and the GPU choice on them. The results are not checked, so a
// problem shows only as a crash or a sanitizer report. The reader hands out bytes in a fixed
// order, which makes the order of the calls the input format: moving one changes what saved inputs
// mean.
struct reader {
  const uint8_t *p;
  size_t n;
  // Short input is padded with zeros: with 3 bytes left and a size of 4, three are copied, one is
  // zeroed, and later reads give only zeros.
  void take(void *out, size_t size) {
    const size_t k = n < size ? n : size;
    memcpy(out, p, k);
    memset(static_cast<uint8_t *>(out) + k, 0, size - k);
    p += k;
    n -= k;
  }
  template <typename T>
  T get() {
    T v;
    take(&v, sizeof v);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  reader r{data, size};
  vk_device_facts f;
  vk_facts_init(f);
  r.take(&f.props, sizeof f.props);
  // Enumerations hold what a driver can report: 31-bit values.
  uint32_t type;
  // Copied as raw bits, because loading an out-of-range enum value would itself be undefined
  // behaviour.
  memcpy(&type, &f.props.deviceType, sizeof type);
  f.props.deviceType = VkPhysicalDeviceType(type & 0x7FFFFFFF);
  r.take(f.driver.driverName, sizeof f.driver.driverName);
  r.take(f.driver.driverInfo, sizeof f.driver.driverInfo);
  f.driver.driverID = VkDriverId(r.get<uint32_t>() & 0x7FFFFFFF);
  r.take(&f.core, sizeof f.core);
  f.subgroup.supportedStages = r.get<uint32_t>();
  f.subgroup.supportedOperations = r.get<uint32_t>();
  f.memory.memoryHeapCount = r.get<uint32_t>();
  f.memory.memoryTypeCount = r.get<uint32_t>();
  r.take(f.memory.memoryHeaps, sizeof f.memory.memoryHeaps);
  r.take(f.memory.memoryTypes, sizeof f.memory.memoryTypes);
  r.take(f.heap_budget, sizeof f.heap_budget);
  f.exts = r.get<uint32_t>();
  f.ts_bits = r.get<uint32_t>();
  f.va_messenger = r.get<uint8_t>();
  f.surface = r.get<uint8_t>();
  // One bit per feature keeps each VkBool32 at 0 or 1: 0x201 turns on customBorderColors and
  // bufferDeviceAddress.
  const uint32_t bools = r.get<uint32_t>();
  f.border.customBorderColors = bools & 1;
  f.border.customBorderColorWithoutFormat = (bools >> 1) & 1;
  f.divisor.vertexAttributeInstanceRateDivisor = (bools >> 2) & 1;
  f.fault.deviceFault = (bools >> 3) & 1;
  f.binding_report.reportAddressBinding = (bools >> 4) & 1;
  f.vertex_input.vertexInputDynamicState = (bools >> 5) & 1;
  f.gpl.graphicsPipelineLibrary = (bools >> 6) & 1;
  f.binary.pipelineBinaries = (bools >> 7) & 1;
  f.maintenance5.maintenance5 = (bools >> 8) & 1;
  f.v12.bufferDeviceAddress = (bools >> 9) & 1;

  // The rest are switch values, split at zero bytes.
  std::vector<std::string> values;
  std::string cur;
  for (size_t i = 0; i < r.n; i++) {
    if (r.p[i] == 0) {
      values.push_back(cur);
      cur.clear();
    } else {
      cur += char(r.p[i]);
    }
  }
  // The last value needs no closing zero: the bytes a, 0, 0, b give "a", "" and "b".
  values.push_back(cur);
  vk_env env{};
  // Filling by index relies on gpu being the first member and on every member being a const char
  // *.
  const char **slots = &env.gpu;
  const size_t nslots = sizeof env / sizeof(const char *);
  // Empty values become null in odd slots and "" in even ones, so both forms are tried. The
  // pointers borrow from values, which must not change after this.
  for (size_t i = 0; i < nslots && i < values.size(); i++) slots[i] = values[i].empty() && i % 2 ? nullptr : values[i].c_str();

  vk_device_plan plan;
  vk_plan_device(f, env, plan);
  vk_plan_chain(plan);
  const vk_exec_plan exec = vk_plan_exec(f, env);
  (void)exec;
  const vk_gpu_candidate gpu{f.props.deviceName, f.props.apiVersion, f.props.deviceType};
  std::vector<std::string> lines;
  vk_choose_gpu(&gpu, 1, env, lines);
  return 0;
}
