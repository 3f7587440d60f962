// Device-fault reports, address-binding records, the device-lost trace, the
// validation table and the checked-call failure path; see vk_fault.h.
#include "nvn/vulkan/device/vk_fault.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_facts.h"
#include "nvn/vulkan/exec/vk_gmem.h"
#include "platform/plat_log.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

// Shared by the whole file; the log text elsewhere leaves out the "[vk] " prefix given here.
RT_LOG_DEFINE(vlog, "[vk] ");

uint8_t g_fault_ext = 0;
uint8_t g_va_report = 0;
PFN_vkGetDeviceFaultInfoEXT g_fault_info_fn = nullptr;

namespace {

// Guest addresses of the imported guest heap start here.
constexpr uint64_t k_guest_heap_base = 0x7240000000ull;

// ---- address bindings -------------------------------------------------------

struct va_entry {
  uint64_t base, size, handle;
  int32_t type;
  uint8_t unbound;
};
constexpr uint32_t k_va_ring = 4096;
constexpr uint32_t k_va_big = 64;
// The test in va_cb is size > 0x3FFFFFF, so a binding of exactly 0x4000000 bytes (64 MB) already
// goes into va_big.
constexpr uint64_t k_va_big_min = 0x3FFFFFFull;  // bindings above 64 MB are remembered while bound

// Guards the ring, the table of big bindings and both of their counters.
std::mutex va_lock;
va_entry va_ring[k_va_ring];
// Counts binding events and is not wrapped at the ring size: the newest entry is at (va_count - 1)
// % 4096, and event 4096 overwrites slot 0.
uint64_t va_count = 0;
// Large bindings that are still bound. The ring drops an event after 4096 later ones, so a big
// block bound early would otherwise be missing from a fault report.
va_entry va_big[k_va_big];
uint32_t va_big_n = 0;

const char *object_kind(int32_t type) {
  switch (type) {
    case VK_OBJECT_TYPE_DEVICE_MEMORY:
      return "memory";
    case VK_OBJECT_TYPE_BUFFER:
      return "buffer";
    case VK_OBJECT_TYPE_IMAGE:
      return "image";
    default:
      return "object";
  }
}

// Subtracts the base rather than adding the size to it, so a range near the top of the address
// space cannot overflow. The end is exclusive: with base 0x1000 and size 0x100, 0x10ff is inside
// and 0x1100 is not. A size of 0 matches nothing.
bool inside(const va_entry &e, uint64_t a) { return a >= e.base && a - e.base < e.size; }

// ---- validation table -------------------------------------------------------

struct vmsg {
  // The key of an entry; debug_cb adds an id once, so at most one entry matches it.
  int32_t id;
  uint8_t error;
  char name[96];
  uint32_t count;
};
constexpr int k_vmsg_max = 256;
// Guards the message table and also the three validation state variables below it.
std::mutex vmsg_lock;
vmsg vmsgs[k_vmsg_max];
int vmsg_n = 0;
bool validating = false;
VkInstance v_instance = VK_NULL_HANDLE;
VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;

// The environment is read on the first call and the answer kept for the life of the process;
// vk_fault_reset_for_test does not clear it.
bool stop_on_error() {
  static const bool stop = vk_env_set(getenv("CORVHOST_VK_VALIDATION_STOP"));
  return stop;
}

// ---- device-lost trace ------------------------------------------------------

constexpr int k_dl_lines = 64;
char dl_ring[k_dl_lines][128];
std::atomic<uint64_t> dl_n{0};
std::atomic<int> dl_state{-1};  // -1 unread, else the switch's value

bool dl_on() { return dl_mode() != 0; }

// Set by the first report that gets past the extension check, whether or not the driver then has
// anything to say.
std::atomic<bool> fault_reported{false};

const char *address_type_name(VkDeviceFaultAddressTypeEXT t) {
  static const char *const names[] = {"none",       "read invalid", "write invalid", "execute invalid",
                                      "ip unknown", "ip invalid",   "ip valid"};
  // The unsigned cast turns a negative value into a large one, so a single comparison keeps the
  // index within the seven names.
  return (uint32_t)t < 7 ? names[t] : "?";
}

// Names the memory objects bound at one faulting address.
void name_binding(uint64_t a) {
  std::lock_guard<std::mutex> g(va_lock);
  for (uint32_t i = 0; i < va_big_n; i++) {
    const va_entry &e = va_big[i];
    if (!inside(e, a)) continue;
    // The offset into the import is also the offset into the guest heap: a fault 0x1000 bytes past
    // e.base is logged as guest address 0x7240001000.
    if (vk_is_heap_import(e.handle))
      vlog("  %#llx: the guest heap import, guest address %#llx\n", (unsigned long long)a,
           (unsigned long long)(k_guest_heap_base + (a - e.base)));
    else
      vlog("  %#llx: inside a bound %s of %llu MB, +%#llx\n", (unsigned long long)a, object_kind(e.type),
           (unsigned long long)(e.size >> 20), (unsigned long long)(a - e.base));
  }
  // Until the ring has filled once, only the first va_count slots hold events; reading further
  // would report stale or empty entries.
  const uint64_t span = va_count < k_va_ring ? va_count : k_va_ring;
  int shown = 0;
  // Walks from the newest event backwards and stops after four matches, since an address range
  // that is reused often could fill the log. Unbind events match too, which shows when a fault hit
  // memory that had just been released.
  for (uint64_t back = 0; back < span && shown < 4; back++) {
    const va_entry &e = va_ring[(va_count - 1 - back) % k_va_ring];
    if (!inside(e, a)) continue;
    vlog("  %#llx: %s %s %#llx-%#llx, %llu bindings ago\n", (unsigned long long)a, e.unbound ? "unbound" : "bound",
         object_kind(e.type), (unsigned long long)e.base, (unsigned long long)(e.base + e.size),
         (unsigned long long)back);
    shown++;
  }
}

// The part of __FILE__ below the source tree, as this file sees it.
const char *source_relative(const char *file) {
  static const char self[] = __FILE__;
  static const char tail[] = "runtime/nvn/vulkan/device/vk_fault.cpp";
  const size_t self_n = sizeof self - 1, tail_n = sizeof tail - 1;
  // This file's own path gives the length of the source root. If __FILE__ is
  // "/w/runtime/nvn/vulkan/device/vk_fault.cpp", root_n is 3 and "/w/runtime/a.cpp" becomes
  // "runtime/a.cpp".
  if (self_n >= tail_n && strcmp(self + self_n - tail_n, tail) == 0) {
    const size_t root_n = self_n - tail_n;
    if (strncmp(file, self, root_n) == 0) return file + root_n;
  }
  // A file the compiler named from the build folder (a compiler cache can
  // make some objects' names relative and others' absolute).
  while (strncmp(file, "../", 3) == 0) file += 3;
  return file;
}

}  // namespace

// ---- device-fault report ----------------------------------------------------

void vk_device_fault_report(void) {
  if (!g_fault_ext) return;
  // The exchange lets one thread through when several see the loss together. It comes after the
  // extension check, so a call made with the extension off does not use up the one report.
  if (fault_reported.exchange(true)) return;
  PFN_vkGetDeviceFaultInfoEXT get = g_fault_info_fn;
  if (!get && g_vk.dev)
    get = reinterpret_cast<PFN_vkGetDeviceFaultInfoEXT>(vkGetDeviceProcAddr(g_vk.dev, "vkGetDeviceFaultInfoEXT"));
  if (!get) return;
  // Vulkan's two-call pattern: the first call gives the counts, the second fills arrays of that
  // size.
  VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
  if (get(g_vk.dev, &counts, nullptr) != VK_SUCCESS) {
    vlog("device fault: no info\n");
    return;
  }
  // The arrays below have 16 elements, and the counts passed to the second call tell the driver
  // how many it may write.
  if (counts.addressInfoCount > 16) counts.addressInfoCount = 16;
  if (counts.vendorInfoCount > 16) counts.vendorInfoCount = 16;
  // No buffer is supplied for the vendor binary, so its size must be zero before the second call.
  counts.vendorBinarySize = 0;
  VkDeviceFaultAddressInfoEXT addresses[16] = {};
  VkDeviceFaultVendorInfoEXT vendors[16] = {};
  VkDeviceFaultInfoEXT info{VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
  info.pAddressInfos = addresses;
  info.pVendorInfos = vendors;
  VkResult r = get(g_vk.dev, &counts, &info);
  // VK_INCOMPLETE is expected when a count was cut to 16; the entries that did fit are still worth
  // logging.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    vlog("device fault: no info\n");
    return;
  }
  // One byte longer than the driver's field, so the text ends in a zero even if the driver filled
  // the field completely.
  char description[VK_MAX_DESCRIPTION_SIZE + 1];
  memcpy(description, info.description, VK_MAX_DESCRIPTION_SIZE);
  description[VK_MAX_DESCRIPTION_SIZE] = 0;
  vlog("device fault: %s\n", description);
  const uint32_t na = counts.addressInfoCount > 16 ? 16 : counts.addressInfoCount;
  for (uint32_t i = 0; i < na; i++)
    vlog("  address %s %#llx (precision %#llx)\n", address_type_name(addresses[i].addressType),
         (unsigned long long)addresses[i].reportedAddress, (unsigned long long)addresses[i].addressPrecision);
  // Without the address-binding messenger there are no records to search. Only invalid reads and
  // writes are looked up, after all the addresses have been logged.
  if (g_va_report) {
    for (uint32_t i = 0; i < na; i++) {
      const VkDeviceFaultAddressTypeEXT t = addresses[i].addressType;
      if (t == VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT || t == VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT)
        name_binding(addresses[i].reportedAddress);
    }
  }
  const uint32_t nv = counts.vendorInfoCount > 16 ? 16 : counts.vendorInfoCount;
  for (uint32_t i = 0; i < nv; i++) {
    char text[VK_MAX_DESCRIPTION_SIZE + 1];
    memcpy(text, vendors[i].description, VK_MAX_DESCRIPTION_SIZE);
    text[VK_MAX_DESCRIPTION_SIZE] = 0;
    vlog("  vendor: %s (code %#llx data %#llx)\n", text, (unsigned long long)vendors[i].vendorFaultCode,
         (unsigned long long)vendors[i].vendorFaultData);
  }
}

void vk_check_failed(const char *call, VkResult result, const char *file, int line) {
  // The fault report must come before the fatal message, because the process is not expected to
  // carry on after that.
  if (result == VK_ERROR_DEVICE_LOST) vk_device_fault_report();
  const char *rel = source_relative(file ? file : "?");
  const char *slash = strrchr(rel, '/');
  // Searching from the last slash keeps a dot in a directory name from being taken for the
  // extension. "runtime/nvn/vulkan/exec/vk_gmem.cpp" is printed without ".cpp", and a name with no
  // dot is printed whole.
  const char *dot = strrchr(slash ? slash : rel, '.');
  const int len = dot ? (int)(dot - rel) : (int)strlen(rel);
  rt_fatal_msg("%s failed: %d (%.*s:%d)\n", call, (int)result, len, rel, line);
  rt_fatal_trace();
}

// ---- device-lost trace ------------------------------------------------------

void dl_note(const char *fmt, ...) {
  if (!dl_on()) return;
  const uint64_t n = dl_n.fetch_add(1, std::memory_order_relaxed);
  char *slot = dl_ring[n % k_dl_lines];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(slot, sizeof dl_ring[0], fmt, ap);
  va_end(ap);
}

void vk_dl_note_upload(const void *image, uint32_t width, uint32_t height, uint32_t level) {
  dl_note("  upload %p %ux%u lv%u", image, width, height, level);
}

void vk_devlost_dump(void) {
  if (!dl_on()) return;
  const uint64_t n = dl_n.load(std::memory_order_relaxed);
  vlog("last GPU operations before the device loss (oldest first):\n");
  const uint64_t first = n > (uint64_t)k_dl_lines ? n - k_dl_lines : 0;
  for (uint64_t i = first; i < n; i++) {
    char line[128];
    // Prints from a copy with a forced terminator, since another thread may be rewriting the slot
    // at this moment.
    memcpy(line, dl_ring[i % k_dl_lines], sizeof line);
    line[sizeof line - 1] = 0;
    vlog("  %s\n", line);
  }
}

// ---- messenger callbacks ----------------------------------------------------

VKAPI_ATTR VkBool32 VKAPI_CALL debug_cb(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                        VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT *data,
                                        void *) {
  // The severity bits grow in value with their importance, so plain comparisons can order them.
  if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
  const bool error = severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  const bool stop = error && stop_on_error();
  const char *text = data && data->pMessage ? data->pMessage : "(no message)";
  const int32_t id = data ? data->messageIdNumber : 0;
  std::lock_guard<std::mutex> g(vmsg_lock);
  vmsg *m = nullptr;
  for (int i = 0; i < vmsg_n; i++)
    if (vmsgs[i].id == id) m = &vmsgs[i];
  // Once 256 ids are known, a new id gets no entry: its messages are logged each time but are
  // missing from the counts and the summary.
  if (!m && vmsg_n < k_vmsg_max) {
    m = &vmsgs[vmsg_n++];
    m->id = id;
    m->error = error;
    snprintf(m->name, sizeof m->name, "%s", data && data->pMessageIdName ? data->pMessageIdName : "?");
    m->count = 0;
  }
  if (!m) {
    vlog("%s\n", text);
  } else {
    m->count++;
    // A repeated message is logged three times and after that only counted. The message that stops
    // the run is logged whatever its count.
    if (m->count <= 3 || stop) vlog("%s\n", text);
  }
  if (stop) {
    // This runs inside a Vulkan call on any thread: end the process here
    // without exit handlers or destructors, which could call into the
    // driver again.
    vlog("stopping at the first validation error\n");
    fflush(stderr);
    plat_terminate(1);
  }
  return VK_FALSE;
}

VKAPI_ATTR VkBool32 VKAPI_CALL va_cb(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                     const VkDebugUtilsMessengerCallbackDataEXT *data, void *) {
  if (!data) return VK_FALSE;
  const VkDeviceAddressBindingCallbackDataEXT *b = nullptr;
  // The binding data is an extension structure somewhere in the pNext chain, so the chain is
  // searched by structure type.
  for (auto *p = static_cast<const VkBaseInStructure *>(data->pNext); p; p = p->pNext)
    if (p->sType == VK_STRUCTURE_TYPE_DEVICE_ADDRESS_BINDING_CALLBACK_DATA_EXT)
      b = reinterpret_cast<const VkDeviceAddressBindingCallbackDataEXT *>(p);
  if (!b) return VK_FALSE;
  va_entry e{};
  e.base = b->baseAddress;
  e.size = b->size;
  e.unbound = b->bindingType == VK_DEVICE_ADDRESS_BINDING_TYPE_UNBIND_EXT;
  // Only the first object is recorded. With none, handle and type keep the zeros from the
  // initialiser.
  if (data->objectCount > 0 && data->pObjects) {
    e.handle = data->pObjects[0].objectHandle;
    e.type = (int32_t)data->pObjects[0].objectType;
  }
  std::lock_guard<std::mutex> g(va_lock);
  va_ring[va_count % k_va_ring] = e;
  va_count++;
  if (e.size > k_va_big_min) {
    // va_big_n stands for "not found"; the scan replaces it with the index of the entry that has
    // the same base and handle.
    uint32_t at = va_big_n;
    for (uint32_t i = 0; i < va_big_n; i++)
      if (va_big[i].base == e.base && va_big[i].handle == e.handle) at = i;
    if (!e.unbound) {
      // A binding already in the table is not added twice. When all 64 places are taken the new
      // one is left to the ring alone.
      if (at == va_big_n && va_big_n < k_va_big) va_big[va_big_n++] = e;
    } else if (at < va_big_n) {
      // The last entry moves into the gap, so the table stays dense but not in binding order.
      va_big[at] = va_big[--va_big_n];
    }
  }
  return VK_FALSE;
}

// ---- validation summary -----------------------------------------------------

void vk_validation_begin(VkInstance instance, VkDebugUtilsMessengerEXT m) {
  std::lock_guard<std::mutex> g(vmsg_lock);
  v_instance = instance;
  messenger = m;
  validating = m != VK_NULL_HANDLE;
}

bool vk_validating(void) {
  std::lock_guard<std::mutex> g(vmsg_lock);
  return validating;
}

void vk_validation_end(void) {
  VkInstance inst;
  VkDebugUtilsMessengerEXT m;
  {
    std::lock_guard<std::mutex> g(vmsg_lock);
    inst = v_instance;
    m = messenger;
    // Cleared under the lock, so a second call finds no messenger and returns without destroying
    // it twice. The lock is released before the destroy call because debug_cb takes the same
    // non-recursive mutex if a message arrives during it.
    messenger = VK_NULL_HANDLE;
  }
  if (!m || !inst) return;
  auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(inst, "vkDestroyDebugUtilsMessengerEXT"));
  if (destroy) destroy(inst, m, nullptr);
}

int vk_validation_distinct(void) {
  std::lock_guard<std::mutex> g(vmsg_lock);
  return vmsg_n;
}

uint32_t vk_validation_count(int32_t id) {
  std::lock_guard<std::mutex> g(vmsg_lock);
  for (int i = 0; i < vmsg_n; i++)
    if (vmsgs[i].id == id) return vmsgs[i].count;
  return 0;
}

void vk_validation_summary(void) {
  std::lock_guard<std::mutex> g(vmsg_lock);
  vlog("validation: %d distinct messages\n", vmsg_n);
  for (int i = 0; i < vmsg_n; i++)
    vlog("validation: %6u x %s %s\n", vmsgs[i].count, vmsgs[i].error ? "error  " : "warning", vmsgs[i].name);
}

void validation_exit(int status) {
  // The messenger goes first, so the destroy call cannot add messages after the totals have been
  // logged.
  vk_validation_end();
  vk_validation_summary();
  vlog("validation run: ending without GPU teardown\n");
  // Flushed by hand, as ending the process without exit handlers would lose buffered output.
  fflush(stdout);
  fflush(stderr);
  plat_terminate(status);
}

// Resetting the counters is enough, because entries beyond them are not read. The two locks are
// taken one after the other, never nested.
void vk_fault_reset_for_test(void) {
  {
    std::lock_guard<std::mutex> g(va_lock);
    va_count = 0;
    va_big_n = 0;
  }
  {
    std::lock_guard<std::mutex> g(vmsg_lock);
    vmsg_n = 0;
  }
  dl_n.store(0);
  dl_state.store(-1);
  fault_reported.store(false);
}

int dl_mode(void) {
  int s = dl_state.load(std::memory_order_relaxed);
  if (s < 0) {
    const char *v = getenv("CORVHOST_VK_DEVLOST_TRACE");
    s = v ? atoi(v) : 0;
    // A negative setting becomes 1, since -1 in dl_state means the environment has not been read
    // yet. Text that is not a number gives 0, which is off. Threads that race here store the same
    // value.
    if (s < 0) s = 1;
    dl_state.store(s, std::memory_order_relaxed);
  }
  return s;
}
