/*
 * Creates Vulkan pipelines and keeps what the driver compiled on disk, so that a later run can
 * skip that work. Loading comes first: it builds the tag, checks the file against tag and device,
 * and creates g_vk.pcache, which pipeline creation then hands to the driver. A detached thread
 * saves the cache data from time to time; load, save and destroy share g_save_lock and the handle
 * copies behind it. With statistics on, a pipeline bypasses the cache, and with
 * VELL_PIPELINE_BINARY it may come from a file of its own instead.
 */
#include "nvn/vulkan/shaders/vk_pipeline_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "nvn/shader/shader_cache_file.h"
#include "nvn/vulkan/device/vk_backend_info.h"
#include "nvn/vulkan/device/vk_check.h"
#include "nvn/vulkan/device/vk_context.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_pipeline_files.h"
#include "platform/plat_clock.h"
#include "platform/rt_log.h"

#if VELL_PIPELINE_BINARY
#include <dirent.h>
#ifndef VK_KHR_pipeline_binary
#error "VELL_PIPELINE_BINARY needs Vulkan headers with VK_KHR_pipeline_binary"
#endif
#endif

RT_LOG_DEFINE(vlog, "[vk] ");

thread_local char g_stats_label[128];

namespace {

constexpr const char kCacheFile[] = "cache/vk_pipelines.bin";
constexpr const char kTagFile[] = "cache/vk_pipelines.bin.tag";
constexpr uint64_t kMs = 1000000ull;

typedef unsigned long long ull;

// Everything the saver touches is its own copy, guarded by the save lock
// (so that a device torn down by its owner is never saved from).
std::mutex g_save_lock;
// Both handles are null before a load and after a destroy; a null g_cache makes a save return at
// once.
VkDevice g_dev = VK_NULL_HANDLE;
VkPipelineCache g_cache = VK_NULL_HANDLE;
// Size of the driver data last loaded or written, without the file head. A save is skipped while
// the driver reports this same size.
size_t pcache_saved = 0;
char g_tag[512];
// Copy of pcache_saved that can be read without waiting for a save, which holds the lock during
// its file write.
std::atomic<size_t> g_saved_size{0};
std::once_flag g_saver_once;

// Reads the whole file into `out`, sized beforehand from fstat. If the file shrinks meanwhile,
// read returns 0 before the buffer is full, and the result is false with `out` emptied. An empty
// file succeeds with an empty vector, which is why callers test for that as well.
bool read_file(const char *path, std::vector<uint8_t> &out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && st.st_size >= 0;
  if (ok) {
    out.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = read(fd, out.data() + got, out.size() - got);
      // A signal can interrupt the read before a byte arrives; that is a retry, not an error.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    ok = got == out.size();
  }
  close(fd);
  if (!ok) out.clear();
  return ok;
}

bool file_exists(const char *path) {
  struct stat st {};
  return stat(path, &st) == 0;
}

pcache_device this_device(void) {
  pcache_device d{g_vk.props.vendorID, g_vk.props.deviceID, {}};
  std::memcpy(d.uuid, g_vk.props.pipelineCacheUUID, 16);
  return d;
}

// Creates g_vk.pcache from `size` bytes of driver data. When there are none, or the driver does
// not take them, an empty cache is created instead, and just that attempt goes through VK_CHECK.
// An empty start leaves pcache_saved at 0, so the first save that finds data writes the file.
void create_cache(const void *data, size_t size) {
  VkPipelineCacheCreateInfo pc{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
  pc.initialDataSize = size;
  pc.pInitialData = size ? data : nullptr;
  if (size && vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache) == VK_SUCCESS) {
    vlog("pipeline cache: loaded %zu bytes\n", size);
    pcache_saved = size;
    return;
  }
  pc.initialDataSize = 0;
  pc.pInitialData = nullptr;
  VK_CHECK(vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache));
}

// nanosleep stores the time left in ts when a signal cuts it short, so the loop sleeps just the
// rest. 1500 ms becomes 1 s and 500000000 ns.
void sleep_ms(uint64_t ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Body of the saver thread. It looks for the stop once per round, after the sleep, so it can run
// on for about 5 s after the request. vk_pipeline_cache_save takes the lock itself, so this loop
// must not hold it.
void *pipeline_cache_saver(void *) {
  uint64_t last = plat_now_ns();
  for (;;) {
    sleep_ms(5000);
    if (vk_pipeline_cache_stopping && vk_pipeline_cache_stopping()) return nullptr;
    const uint64_t now = plat_now_ns();
    if (pipeline_cache_save_due(now, last, vk_builds_pending())) {
      vk_pipeline_cache_save();
      // The clock is read again so that the time spent writing does not count towards the next
      // interval.
      last = plat_now_ns();
    }
  }
}

// Pipeline statistics of a pipeline made with the capture flag.
void log_pipeline_stats(VkPipeline pipeline) {
  auto props_fn = reinterpret_cast<PFN_vkGetPipelineExecutablePropertiesKHR>(
      vkGetDeviceProcAddr(g_vk.dev, "vkGetPipelineExecutablePropertiesKHR"));
  auto stats_fn = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
      vkGetDeviceProcAddr(g_vk.dev, "vkGetPipelineExecutableStatisticsKHR"));
  // vkGetDeviceProcAddr gives null when the device was made without the extension; the pipeline
  // then gets no statistics line.
  if (!props_fn || !stats_fn) return;
  VkPipelineInfoKHR pi{VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR};
  pi.pipeline = pipeline;
  VkPipelineExecutablePropertiesKHR props[8];
  for (auto &p : props) p = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR};
  uint32_t n = 8;
  const VkResult r = props_fn(g_vk.dev, &pi, &n, props);
  // VK_INCOMPLETE means there are more than 8 executables; the first 8 are filled in and still
  // worth logging.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) return;
  for (uint32_t e = 0; e < n && e < 8; e++) {
    VkPipelineExecutableInfoKHR ei{VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR};
    ei.pipeline = pipeline;
    ei.executableIndex = e;
    VkPipelineExecutableStatisticKHR st[32];
    for (auto &s : st) s = {VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR};
    uint32_t ns = 32;
    const VkResult sr = stats_fn(g_vk.dev, &ei, &ns, st);
    if (sr != VK_SUCCESS && sr != VK_INCOMPLETE) continue;
    char line[1024];
    int len = snprintf(line, sizeof line, "[stats] %s | %s:", g_stats_label, props[e].name);
    if (len < 0) continue;
    // snprintf returns the length it wanted, not what fitted, so a long label is cut back to 1022.
    // That leaves index 1022 for the newline and 1023 for the final zero.
    if (len > int(sizeof line) - 2) len = int(sizeof line) - 2;
    for (uint32_t i = 0; i < ns && i < 32 && len < 976; i++) {
      const VkPipelineExecutableStatisticKHR &s = st[i];
      char *at = line + len;
      // One byte is held back for the newline. At len 900 the room is 123, so at most 122
      // characters are added and len ends at 1022 at the latest.
      const size_t room = sizeof line - size_t(len) - 1;
      int w = 0;
      switch (s.format) {
        case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR:
          w = snprintf(at, room, " %s=%u", s.name, unsigned(s.value.b32));
          break;
        case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR:
          w = snprintf(at, room, " %s=%lld", s.name, static_cast<long long>(s.value.i64));
          break;
        case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR:
          w = snprintf(at, room, " %s=%llu", s.name, ull(s.value.u64));
          break;
        default:
          w = snprintf(at, room, " %s=%.3f", s.name, s.value.f64);
          break;
      }
      if (w < 0) break;
      len += w < int(room) ? w : int(room) - 1;
    }
    line[len++] = '\n';
    line[len] = 0;
    rt_log_raw(line, size_t(len));
  }
}

#if VELL_PIPELINE_BINARY
// ---- stored pipeline binaries ------------------------------------------------
// Built only with headers that know VK_KHR_pipeline_binary; see the header.

constexpr const char kBinDir[] = "cache/vk_binaries";
constexpr const char kBinTag[] = "cache/vk_binaries.tag";

// Entry points of the extension, fetched at load and used as a set: if one is missing, pb stays
// false.
struct pb_functions {
  PFN_vkGetPipelineKeyKHR key;
  PFN_vkCreatePipelineBinariesKHR create;
  PFN_vkDestroyPipelineBinaryKHR destroy;
  PFN_vkGetPipelineBinaryDataKHR data;
  PFN_vkReleaseCapturedPipelineDataKHR release;
};
// Whether create_pipeline goes through the stored binaries. Load clears it and pb_start sets it as
// its last step, so an early return there leaves the pipeline cache in use alone.
bool pb = false;
pb_functions pbf{};
std::atomic<int> pb_loaded{0}, pb_saved{0}, pb_failed{0};
// Counter values of the last log line, guarded by the save lock that vk_pipeline_cache_save holds.
int pb_logged[3] = {0, 0, 0};

// Removes the files whose names end in .bin and returns how many went. Names of 4 characters or
// fewer are skipped, so the suffix compare cannot start before the name.
int pb_clear_dir(void) {
  DIR *d = opendir(kBinDir);
  if (!d) return 0;
  int removed = 0;
  while (dirent *e = readdir(d)) {
    const size_t len = strlen(e->d_name);
    if (len <= 4 || strcmp(e->d_name + len - 4, ".bin") != 0) continue;
    char path[512];
    snprintf(path, sizeof path, "%s/%s", kBinDir, e->d_name);
    if (unlink(path) == 0) removed++;
  }
  closedir(d);
  if (removed) vlog("pipeline binaries: removed %d from another build / GPU / driver\n", removed);
  return removed;
}

void pb_start(const char *tag) {
  pbf.key = reinterpret_cast<PFN_vkGetPipelineKeyKHR>(vkGetDeviceProcAddr(g_vk.dev, "vkGetPipelineKeyKHR"));
  pbf.create =
      reinterpret_cast<PFN_vkCreatePipelineBinariesKHR>(vkGetDeviceProcAddr(g_vk.dev, "vkCreatePipelineBinariesKHR"));
  pbf.destroy =
      reinterpret_cast<PFN_vkDestroyPipelineBinaryKHR>(vkGetDeviceProcAddr(g_vk.dev, "vkDestroyPipelineBinaryKHR"));
  pbf.data =
      reinterpret_cast<PFN_vkGetPipelineBinaryDataKHR>(vkGetDeviceProcAddr(g_vk.dev, "vkGetPipelineBinaryDataKHR"));
  pbf.release = reinterpret_cast<PFN_vkReleaseCapturedPipelineDataKHR>(
      vkGetDeviceProcAddr(g_vk.dev, "vkReleaseCapturedPipelineDataKHR"));
  if (!pbf.key || !pbf.create || !pbf.destroy || !pbf.data || !pbf.release) {
    vlog("pipeline binaries: functions missing; pipeline cache only\n");
    return;
  }
  // A null create info asks for the driver's global key, which applies to all pipelines. Stored
  // binaries are not to be reused once it changes, so it becomes part of the tag below.
  VkPipelineBinaryKeyKHR global{VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
  if (pbf.key(g_vk.dev, nullptr, &global) != VK_SUCCESS || global.keySize == 0) {
    vlog("pipeline binaries: no global key; pipeline cache only\n");
    return;
  }
  mkdir("cache", 0755);
  mkdir(kBinDir, 0755);
  char hex[2 * PB_MAX_KEY + 1];
  pb_key_hex(global.key, global.keySize, hex);
  char want[1024];
  snprintf(want, sizeof want, "%s, binary key %s", tag, hex);
  // The old files go before the new tag is written. If the run ends between the two, the old tag
  // still differs and the next start clears again, instead of accepting stale files under a fresh
  // tag.
  if (!shader_cache_tag_ok(kBinTag, want)) {
    pb_clear_dir();
    shader_cache_tag_write(kBinTag, want);
  }
  pb = true;
}

// fetch_add returns the count before the addition, so the values 0 to 4 are logged and the sixth
// and later failures are just counted.
void pb_count_failure(const char *fmt, int value) {
  if (pb_failed.fetch_add(1, std::memory_order_relaxed) <= 4) vlog(fmt, value);
}

// The explicit specialisations let pb_make be one template for graphics and compute. This helper
// goes through g_vk.pcache and is the fallback when binaries cannot be used.
template <typename CreateInfo>
VkResult pb_create_plain(const CreateInfo *ci, VkPipeline *out);
template <>
VkResult pb_create_plain(const VkGraphicsPipelineCreateInfo *ci, VkPipeline *out) {
  return vkCreateGraphicsPipelines(g_vk.dev, g_vk.pcache, 1, ci, nullptr, out);
}
template <>
VkResult pb_create_plain(const VkComputePipelineCreateInfo *ci, VkPipeline *out) {
  return vkCreateComputePipelines(g_vk.dev, g_vk.pcache, 1, ci, nullptr, out);
}
// The same calls without a cache: Vulkan requires a null pipeline cache both when creating from
// binaries and when capturing a pipeline's data.
template <typename CreateInfo>
VkResult pb_create_uncached(const CreateInfo *ci, VkPipeline *out);
template <>
VkResult pb_create_uncached(const VkGraphicsPipelineCreateInfo *ci, VkPipeline *out) {
  return vkCreateGraphicsPipelines(g_vk.dev, VK_NULL_HANDLE, 1, ci, nullptr, out);
}
template <>
VkResult pb_create_uncached(const VkComputePipelineCreateInfo *ci, VkPipeline *out) {
  return vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, ci, nullptr, out);
}

// Looks for a file named after the pipeline key and creates the pipeline from its binaries if it
// can. Otherwise it compiles with data capture and writes the binaries for the next run. Storing
// is a side gain: once the pipeline exists, a failure to fetch or write its binaries is counted
// and the pipeline is still returned.
template <typename CreateInfo>
VkResult pb_make(const CreateInfo *info, VkPipeline *out) {
  VkPipelineCreateInfoKHR pci{VK_STRUCTURE_TYPE_PIPELINE_CREATE_INFO_KHR};
  pci.pNext = info;
  VkPipelineBinaryKeyKHR key{VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
  if (pbf.key(g_vk.dev, &pci, &key) != VK_SUCCESS || key.keySize == 0) return pb_create_plain(info, out);
  char hex[2 * PB_MAX_KEY + 1], path[256];
  pb_key_hex(key.key, key.keySize, hex);
  snprintf(path, sizeof path, "%s/%s.bin", kBinDir, hex);

  std::vector<uint8_t> file;
  if (read_file(path, file) && !file.empty()) {
    pb_binary stored[PB_MAX_BINARIES];
    uint32_t n = 0;
    if (pb_file_parse(file.data(), file.size(), key.key, key.keySize, stored, &n)) {
      VkPipelineBinaryKeyKHR keys[PB_MAX_BINARIES];
      VkPipelineBinaryDataKHR datas[PB_MAX_BINARIES];
      for (uint32_t i = 0; i < n; i++) {
        keys[i] = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
        keys[i].keySize = stored[i].key_size;
        std::memcpy(keys[i].key, stored[i].key, stored[i].key_size);
        // The data stays in `file`, which must therefore live until pbf.create has returned.
        datas[i] = {size_t(stored[i].size), const_cast<uint8_t *>(stored[i].data)};
      }
      VkPipelineBinaryKeysAndDataKHR kd{n, keys, datas};
      VkPipelineBinaryCreateInfoKHR bci{VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR};
      bci.pKeysAndDataInfo = &kd;
      VkPipelineBinaryKHR bins[PB_MAX_BINARIES] = {};
      VkPipelineBinaryHandlesInfoKHR handles{VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR};
      handles.pipelineBinaryCount = n;
      handles.pPipelineBinaries = bins;
      VkResult r = pbf.create(g_vk.dev, &bci, nullptr, &handles);
      if (r == VK_SUCCESS) {
        VkPipelineBinaryInfoKHR bi{VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR};
        // The caller's chain is hung behind the binary info so that its structures still reach the
        // driver. `with` is a shallow copy, which leaves the caller's create info as it was.
        bi.pNext = info->pNext;
        bi.binaryCount = n;
        bi.pPipelineBinaries = bins;
        CreateInfo with = *info;
        with.pNext = &bi;
        r = pb_create_uncached(&with, out);
      }
      // The binaries are not needed once the pipeline is created. The array started out null, so
      // after a failure just the handles that were made are destroyed.
      for (uint32_t i = 0; i < n; i++)
        if (bins[i]) pbf.destroy(g_vk.dev, bins[i], nullptr);
      if (r == VK_SUCCESS) {
        pb_loaded.fetch_add(1, std::memory_order_relaxed);
        return VK_SUCCESS;
      }
      pb_count_failure("pipeline binaries: creating from stored ones failed (%d); compiling\n", int(r));
    }
    // Reached when the file does not parse or the driver does not accept its contents; the compile
    // below can then store a new one.
    unlink(path);
  }

  VkPipelineCreateFlags2CreateInfoKHR flags{VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR};
  flags.pNext = info->pNext;
  // The driver ignores the create info's own flags field when this structure is chained, so the
  // original flags are carried over before the capture bit is added.
  flags.flags = VkPipelineCreateFlags2KHR(info->flags) | VK_PIPELINE_CREATE_2_CAPTURE_DATA_BIT_KHR;
  CreateInfo capture = *info;
  capture.pNext = &flags;
  VkResult r = pb_create_uncached(&capture, out);
  // If the compile with capture fails, the unchanged create info is tried through the cache, and
  // that result is what the caller sees.
  if (r != VK_SUCCESS) return pb_create_plain(info, out);

  VkPipelineBinaryCreateInfoKHR bci{VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR};
  bci.pipeline = *out;
  VkPipelineBinaryKHR bins[PB_MAX_BINARIES] = {};
  VkPipelineBinaryHandlesInfoKHR handles{VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR};
  uint32_t count = 0;
  // With pPipelineBinaries null, the driver just reports how many binaries there are; the second
  // call fetches them. A count outside 1 to 8 does not fit the file format and is treated as a
  // failed capture.
  bool ok = pbf.create(g_vk.dev, &bci, nullptr, &handles) == VK_SUCCESS;
  count = handles.pipelineBinaryCount;
  ok = ok && count >= 1 && count <= PB_MAX_BINARIES;
  if (ok) {
    handles.pPipelineBinaries = bins;
    ok = pbf.create(g_vk.dev, &bci, nullptr, &handles) == VK_SUCCESS;
  }
  std::vector<std::vector<uint8_t>> datas(ok ? count : 0);
  VkPipelineBinaryKeyKHR keys[PB_MAX_BINARIES];
  pb_binary recs[PB_MAX_BINARIES];
  for (uint32_t i = 0; ok && i < count; i++) {
    VkPipelineBinaryDataInfoKHR di{VK_STRUCTURE_TYPE_PIPELINE_BINARY_DATA_INFO_KHR};
    di.pipelineBinary = bins[i];
    keys[i] = {VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
    size_t size = 0;
    // Asked without a buffer, the driver gives the data size. An empty binary cannot be stored,
    // since the format needs at least 1 byte.
    ok = pbf.data(g_vk.dev, &di, &keys[i], &size, nullptr) == VK_SUCCESS && size > 0;
    if (!ok) break;
    datas[i].resize(2 * size);
    ok = pbf.data(g_vk.dev, &di, &keys[i], &size, datas[i].data()) == VK_SUCCESS;
    // The record merely points into keys and datas, so both must stay in place until
    // pb_file_encode has copied them.
    recs[i] = {keys[i].key, keys[i].keySize, datas[i].data(), size};
  }
  if (ok) {
    const std::vector<uint8_t> out_file = pb_file_encode(key.key, key.keySize, recs, count);
    ok = !out_file.empty() && shader_cache_write(path, out_file.data(), out_file.size());
  }
  if (ok)
    pb_saved.fetch_add(1, std::memory_order_relaxed);
  else
    pb_count_failure("pipeline binaries: capture failed (%u binaries)\n", int(count));
  for (uint32_t i = 0; i < count && i < PB_MAX_BINARIES; i++)
    if (bins[i]) pbf.destroy(g_vk.dev, bins[i], nullptr);
  // The driver keeps captured data with the pipeline until it is released. By now it is in the
  // file or given up, so it goes either way.
  VkReleaseCapturedPipelineDataInfoKHR rel{VK_STRUCTURE_TYPE_RELEASE_CAPTURED_PIPELINE_DATA_INFO_KHR};
  rel.pipeline = *out;
  pbf.release(g_vk.dev, &rel, nullptr);
  return VK_SUCCESS;
}

void pb_log_counters(void) {
  const int now[3] = {pb_loaded.load(), pb_saved.load(), pb_failed.load()};
  if (std::memcmp(now, pb_logged, sizeof now) == 0) return;
  std::memcpy(pb_logged, now, sizeof now);
  vlog("pipeline binaries: %d pipelines from stored binaries, %d compiled and stored, %d failed\n", now[0], now[1],
       now[2]);
}
#endif

// Chooses between three ways. Statistics come first and pass no cache, so the pipeline is not
// taken from g_vk.pcache or from stored binaries.
template <typename CreateInfo, typename Create>
VkResult create_pipeline(const CreateInfo *info, VkPipeline *out, Create create) {
  if (g_shader_stats) {
    CreateInfo with = *info;
    with.flags |= VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
    const VkResult r = create(&with, VK_NULL_HANDLE, out);
    if (r == VK_SUCCESS) log_pipeline_stats(*out);
    return r;
  }
#if VELL_PIPELINE_BINARY
  if (pb) return pb_make(info, out);
#endif
  return create(info, g_vk.pcache, out);
}

}  // namespace

// Pending builds hold a save back from 15 s up to 180 s, so a steady stream of them cannot put it
// off for good. At 20 s a save is due with 0 builds pending but not with 3; at 180 s it is due
// with both.
bool pipeline_cache_save_due(uint64_t now_ns, uint64_t last_ns, int builds_pending) {
  const uint64_t since = now_ns - last_ns;
  return since >= 15000 * kMs && (builds_pending <= 0 || since >= 180000 * kMs);
}

void pipeline_cache_tag(char *buffer) {
  char uuid[33];
  // Each call writes two digits and a zero; the next pair overwrites that zero, and the last one
  // lands at uuid[32].
  for (int i = 0; i < 16; i++) snprintf(uuid + 2 * i, 3, "%02x", g_vk.props.pipelineCacheUUID[i]);
  char device[512];
  snprintf(device, sizeof device, "%.*s, vendor %x device %x, driver %u, cache %s",
           int(sizeof g_vk.props.deviceName), g_vk.props.deviceName, g_vk.props.vendorID, g_vk.props.deviceID,
           g_vk.props.driverVersion, uuid);
  shader_cache_tag(buffer, 512, device);
}

void vk_pipeline_cache_load(void) {
  std::lock_guard<std::mutex> lock(g_save_lock);
  pcache_saved = 0;
  pipeline_cache_tag(g_tag);
  shader_cache_clean_temps(kCacheFile);
  std::vector<uint8_t> file;
  size_t data_size = 0;
  const char *off = getenv("CORVHOST_VK_PIPELINE_CACHE");
  // Text that atoi reads as 0 turns loading off, so a word without digits does too; unset or empty
  // leaves it on. Saving is not affected, so the file can still be replaced later in the run.
  if (off && *off && atoi(off) == 0) {
    vlog("pipeline cache: starting empty (CORVHOST_VK_PIPELINE_CACHE=0)\n");
  } else if (shader_cache_tag_ok(kTagFile, g_tag)) {
    // A file that is cut, altered or made for another device never reaches
    // the driver; the next save replaces it.
    if (read_file(kCacheFile, file) && !file.empty()) {
      const int verdict = pcache_file_check(file.data(), file.size(), this_device(), &data_size);
      if (verdict != PCACHE_OK) {
        vlog("pipeline cache file damaged (%s): starting a new one\n", pcache_verdict_text(verdict));
        data_size = 0;
      }
    }
  } else if (file_exists(kCacheFile)) {
    vlog("pipeline cache from another build / GPU / driver: starting a new one\n");
  }
  // data_size stays 0 on each path without a usable file, which gives an empty cache. Otherwise
  // the driver's data begins right after the head.
  create_cache(data_size ? file.data() + PCACHE_HEAD_SIZE : nullptr, data_size);
  g_dev = g_vk.dev;
  g_cache = g_vk.pcache;
  g_saved_size.store(pcache_saved, std::memory_order_relaxed);
#if VELL_PIPELINE_BINARY
  pb = false;
  if (g_vk.pipeline_binaries) pb_start(g_tag);
#endif
}

void vk_pipeline_cache_saver_start(void) {
  // Repeated calls, such as after a new device, do not start a second thread. It is detached
  // because nothing joins it.
  std::call_once(g_saver_once, [] {
    pthread_t t;
    if (pthread_create(&t, nullptr, pipeline_cache_saver, nullptr) == 0) pthread_detach(t);
  });
}

void vk_pipeline_cache_save(void) {
  std::lock_guard<std::mutex> lock(g_save_lock);
  if (!g_cache) return;
  size_t n = 0;
  if (vkGetPipelineCacheData(g_dev, g_cache, &n, nullptr) == VK_SUCCESS && n && n != pcache_saved) {
    std::vector<uint8_t> file(PCACHE_HEAD_SIZE + n);
    // Other threads may have added pipelines since the size was asked. The data then no longer
    // fits, the driver returns VK_INCOMPLETE, nothing is written and a later save tries again. If
    // less data comes back, n holds the smaller size and just those bytes go into the file.
    const VkResult r = vkGetPipelineCacheData(g_dev, g_cache, &n, file.data() + PCACHE_HEAD_SIZE);
    if (r == VK_SUCCESS && n) {
      pcache_head(file.data() + PCACHE_HEAD_SIZE, n, file.data());
      if (shader_cache_write(kCacheFile, file.data(), PCACHE_HEAD_SIZE + n)) {
        // The tag follows the cache file. If the run ends between the two, the next start finds a
        // tag that does not match and begins empty.
        if (!shader_cache_tag_ok(kTagFile, g_tag)) shader_cache_tag_write(kTagFile, g_tag);
        pcache_saved = n;
        g_saved_size.store(n, std::memory_order_relaxed);
        vlog("pipeline cache: saved %zu bytes\n", n);
      }
    }
  }
#if VELL_PIPELINE_BINARY
  if (pb) pb_log_counters();
#endif
}

// Taking the lock waits for a save in progress; clearing the copies makes later saves do nothing.
// No thread may still be creating pipelines through the cache at this point.
void vk_pipeline_cache_destroy(void) {
  std::lock_guard<std::mutex> lock(g_save_lock);
  if (g_vk.pcache) vkDestroyPipelineCache(g_vk.dev, g_vk.pcache, nullptr);
  g_vk.pcache = VK_NULL_HANDLE;
  g_cache = VK_NULL_HANDLE;
  g_dev = VK_NULL_HANDLE;
}

size_t vk_pipeline_cache_saved_size(void) { return g_saved_size.load(std::memory_order_relaxed); }

VkResult vk_create_graphics_pipeline(const VkGraphicsPipelineCreateInfo *info, VkPipeline *out) {
  return create_pipeline(info, out, [](const VkGraphicsPipelineCreateInfo *ci, VkPipelineCache c, VkPipeline *p) {
    return vkCreateGraphicsPipelines(g_vk.dev, c, 1, ci, nullptr, p);
  });
}

VkResult vk_create_compute_pipeline(const VkComputePipelineCreateInfo *info, VkPipeline *out) {
  return create_pipeline(info, out, [](const VkComputePipelineCreateInfo *ci, VkPipelineCache c, VkPipeline *p) {
    return vkCreateComputePipelines(g_vk.dev, c, 1, ci, nullptr, p);
  });
}
