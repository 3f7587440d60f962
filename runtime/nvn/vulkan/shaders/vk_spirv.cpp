#include "nvn/vulkan/shaders/vk_spirv.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <shaderc/shaderc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "nvn/vulkan/device/vk_context.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"

RT_LOG_DEFINE(vlog, "[vk] ")
RT_LOG_DEFINE(slog, "[shader] ")

namespace {

constexpr uint32_t k_magic = 0x07230203;
// The SPIR-V universal limit on the id bound; a larger bound is not a module
// any consumer accepts, and sizing per-id tables by it keeps them bounded.
constexpr uint32_t k_max_bound = 4194304;

// Opcodes and enumerants the passes below read.
enum : uint32_t {
  op_ext_inst_import = 11,
  op_ext_inst = 12,
  op_type_first = 19,  // OpTypeVoid
  op_type_image = 25,
  op_type_sampler = 26,
  op_type_sampled_image = 27,
  op_type_array = 28,
  op_type_runtime_array = 29,
  op_type_struct = 30,
  op_type_pointer = 32,
  op_type_last = 39,  // OpTypeForwardPointer
  op_function_end = 56,
  op_variable = 59,
  op_decorate = 71,
  dec_buffer_block = 3,
  dec_binding = 33,
  dec_descriptor_set = 34,
  dec_no_contraction = 42,
  sc_uniform = 2,
  sc_storage_buffer = 12,
  glsl_fma = 50,
};

bool contracting_op(uint32_t op) {
  switch (op) {
    case 127:  // OpFNegate
    case 129:  // OpFAdd
    case 131:  // OpFSub
    case 133:  // OpFMul
    case 136:  // OpFDiv
    case 142:  // OpVectorTimesScalar
    case 143:  // OpMatrixTimesScalar
    case 144:  // OpVectorTimesMatrix
    case 145:  // OpMatrixTimesVector
    case 146:  // OpMatrixTimesMatrix
    case 148:  // OpDot
      return true;
    default:
      return false;
  }
}

// Walks the instructions after the 5-word header. The callback gets the
// instruction's index, opcode and word count; the walk stops at a zero word
// count or at an instruction that runs past the end.
template <typename F>
void for_each_instruction(const uint32_t *w, size_t n, F &&f) {
  size_t i = 5;
  while (i < n) {
    uint32_t wc = w[i] >> 16;
    if (wc == 0 || wc > n - i) return;
    f(i, w[i] & 0xFFFFu, wc);
    i += wc;
  }
}

// Whether the literal string starting at word `at` (of an instruction ending
// before word `end`) equals `s`.
bool literal_is(const uint32_t *w, size_t at, size_t end, const char *s) {
  size_t len = strlen(s) + 1;  // with the terminating zero
  if ((end - at) * 4 < len) return false;
  return memcmp(w + at, s, len) == 0;
}

// ---- switches -------------------------------------------------------------

bool g_opt_all = false;  // CORVHOST_VK_OPT: every stage
bool g_opt_fs = false;   // fragment, geometry and compute stages
std::once_flag g_opt_once;

void decide_optimisation() {
  g_opt_all = getenv("CORVHOST_VK_OPT") != nullptr;
  if (const char *v = getenv("CORVHOST_VK_OPT_FS")) {
    g_opt_fs = atoi(v) != 0;
    if (g_opt_fs) vlog("fragment / compute shaders optimised (spirv-opt)%s\n", " (CORVHOST_VK_OPT_FS)");
  } else {
    g_opt_fs = g_vk.props.vendorID == 0x13B5;
    if (g_opt_fs) vlog("fragment / compute shaders optimised (spirv-opt)%s\n", ": Mali");
  }
}

bool cache_disabled() {
  static const bool off = getenv("CORVHOST_VK_NO_SPIRV_CACHE") != nullptr;
  return off;
}

// ---- compiler ---------------------------------------------------------------

// One compiler per thread: shaderc compilers must not be shared between
// threads that compile at once, and making one costs more than a small shader.
struct thread_compiler {
  shaderc_compiler_t c = nullptr;
  ~thread_compiler() {
    if (c) shaderc_compiler_release(c);
  }
};
thread_local thread_compiler t_compiler;

shaderc_shader_kind kind_of(int stage) {
  switch (stage) {
    case VK_SPIRV_VERTEX:
      return shaderc_vertex_shader;
    case VK_SPIRV_FRAGMENT:
      return shaderc_fragment_shader;
    case VK_SPIRV_GEOMETRY:
      return shaderc_geometry_shader;
    default:
      return shaderc_compute_shader;
  }
}

std::atomic<int> g_failures_logged{0};

// The first 20 failures of the process are logged, whatever the call site.
void log_failure(const char *name, const char *message, const char *text) {
  if (g_failures_logged.fetch_add(1, std::memory_order_relaxed) < 20)
    slog("%s: GLSL compile failed:\n%s\n%s\n", name, message ? message : "", text);
}

// Compiles into `out`; false (logged) when the text does not compile or no
// compiler can be made on this thread.
bool compile(const char *text, int stage, const char *name, bool optimised, std::vector<uint32_t> &out) {
  if (!t_compiler.c) t_compiler.c = shaderc_compiler_initialize();
  if (!t_compiler.c) {
    log_failure(name, "no shader compiler could be made on this thread", text);
    return false;
  }
  shaderc_compile_options_t opts = shaderc_compile_options_initialize();
  if (!opts) {
    log_failure(name, "no compile options could be made", text);
    return false;
  }
  shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  shaderc_compile_options_set_optimization_level(
      opts, optimised ? shaderc_optimization_level_performance : shaderc_optimization_level_zero);
  shaderc_compilation_result_t r =
      shaderc_compile_into_spv(t_compiler.c, text, strlen(text), kind_of(stage), name, "main", opts);
  shaderc_compile_options_release(opts);
  bool ok = r && shaderc_result_get_compilation_status(r) == shaderc_compilation_status_success;
  size_t bytes = ok ? shaderc_result_get_length(r) : 0;
  if (ok && (bytes < 24 || bytes % 4 != 0)) ok = false;
  if (ok) {
    out.resize(bytes / 4);
    memcpy(out.data(), shaderc_result_get_bytes(r), bytes);
  } else {
    log_failure(name, r ? shaderc_result_get_error_message(r) : "the compiler returned no result", text);
  }
  if (r) shaderc_result_release(r);
  return ok;
}

// ---- warm-up -------------------------------------------------------------------

// The compiler builds its tables of built-in functions and variables for a
// language version and stage on the first compile that needs them, which
// costs more than most shaders; they are dropped again when the last
// compiler of the process is released. The warm-up builds them for the
// version the translator writes, off the boot path, and keeps its compiler
// for the life of the process so that they stay.
// Never destroyed: a forked child that exits holds a copy of a thread that
// does not run in it, and must neither join nor destroy it.
std::thread *g_warm_thread = nullptr;
pid_t g_warm_pid = 0;  // the process the thread runs in
shaderc_compiler_t g_warm_compiler = nullptr;

// When the warm-up may begin. Building the tables takes a third of the CPU
// a start that draws nothing spends, so with a counter of shown frames the
// thread waits until a second frame has reached the window (the first one
// and the work right after it, such as its capture, no longer compete with
// it; started on the first one, the build held up an exit right after it),
// or until the first compile asks for the tables anyway (then they are
// built at once, as without the wait). An exit before either skips the
// warm-up. The counter has no wake-up to give, so the sleeping thread looks
// at it every few milliseconds.
uint64_t (*g_warm_shown)(void) = nullptr;
std::mutex g_warm_mu;
std::condition_variable g_warm_cv;
bool g_warm_go = false, g_warm_stop = false;  // under g_warm_mu
std::atomic<bool> g_warm_waiting{false};      // the thread waits; a compile wakes it

void warm_wake(bool stop) {
  std::lock_guard<std::mutex> hold(g_warm_mu);
  (stop ? g_warm_stop : g_warm_go) = true;
  g_warm_cv.notify_all();
}

// False when the process ends before the warm-up was wanted.
bool warm_wait() {
  if (!g_warm_shown) return true;
  std::unique_lock<std::mutex> hold(g_warm_mu);
  while (!g_warm_go && !g_warm_stop && g_warm_shown() < 2)
    g_warm_cv.wait_for(hold, std::chrono::milliseconds(4));
  g_warm_waiting.store(false, std::memory_order_relaxed);
  return g_warm_go || !g_warm_stop;
}

// The CPUs this process may run on.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set);
}

void warm_up() {
  // Where the CPUs are few (two), below the start's own threads (the
  // window's, the device's, the driver's, and the window system's server
  // beside them), so that the tables take what the start leaves instead of
  // delaying the first present: at full priority on two busy CPUs a start
  // that draws nothing took half as long again, and without the warm-up the
  // first compile waited for the whole build. With more CPUs there is room
  // beside the start, and a lowered priority costs more than it saves: the
  // game's first compile waits on the compiler's lock for the tables, whose
  // build then goes on at the lowered priority (which an unprivileged
  // process cannot raise again) against every other program the machine
  // runs, and on a busy machine the first frame waited on it for more than
  // the whole window start. The nice value is the thread's own on Linux; the
  // process's other threads keep theirs.
  if (usable_cpus() <= 2) setpriority(PRIO_PROCESS, id_t(gettid()), 10);
  if (!warm_wait()) return;
  static const char k_text[] = "#version 460\nvoid main() {}\n";
  std::vector<uint32_t> words;
  for (int stage : {VK_SPIRV_VERTEX, VK_SPIRV_FRAGMENT}) compile(k_text, stage, "warm-up", false, words);
  g_warm_compiler = t_compiler.c;
  t_compiler.c = nullptr;
}

// Whether the module cache holds at least one module: a start after an
// earlier run reads its first programs instead of compiling them.
bool cache_has_modules() {
  if (cache_disabled()) return false;
  DIR *d = opendir("cache/spirv");
  if (!d) return false;
  bool found = false;
  while (const dirent *e = readdir(d)) {
    const size_t n = strlen(e->d_name);
    if (n > 4 && strcmp(e->d_name + n - 4, ".spv") == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

void warm_join() {
  if (!g_warm_thread || !g_warm_thread->joinable() || getpid() != g_warm_pid) return;
  warm_wake(true);
  g_warm_thread->join();
}

// ---- cache files --------------------------------------------------------------

// Reads a cache file into a malloc'd word array; null for a missing, short,
// unreadable or damaged file (the caller compiles and writes it again).
uint32_t *cache_read(const char *path, size_t *count) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  uint32_t *words = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 20 && st.st_size % 4 == 0) {
    size_t size = size_t(st.st_size);
    words = static_cast<uint32_t *>(malloc(size));
    size_t got = 0;
    while (words && got < size) {
      ssize_t n = pread(fd, reinterpret_cast<char *>(words) + got, size - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    if (words && (got != size || !vk_spirv_cache_ok(words, size / 4))) {
      free(words);
      words = nullptr;
    }
    if (words) *count = size / 4;
  }
  close(fd);
  return words;
}

std::once_flag g_dirs_once;
std::atomic<uint64_t> g_tmp_serial{0};

// Writes the words to a fresh temporary file beside the final one and moves it
// into place with one rename, so a reader (another thread, another process, a
// later run) sees either no file or the whole file, and an existing file is
// never removed first. Failures leave no file behind and are not reported: the
// text is simply compiled again next time.
void make_dirs() {
  mkdir("cache", 0755);
  mkdir("cache/spirv", 0755);
}

void cache_write(const char *path, const std::vector<uint32_t> &words) {
  std::call_once(g_dirs_once, make_dirs);
  char tmp[96];
  int fd = -1;
  bool made_dirs = false;
  for (int attempt = 0; attempt < 4 && fd < 0; attempt++) {
    uint64_t unique = (uint64_t(uint32_t(getpid())) << 32) | g_tmp_serial.fetch_add(1, std::memory_order_relaxed);
    snprintf(tmp, sizeof tmp, "%s.%llx", path, (unsigned long long)unique);
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno == EEXIST) continue;
    // The folders were made at the first write; when they have gone since
    // (the cache was cleared while running), they are made again once.
    if (errno != ENOENT || made_dirs) return;
    make_dirs();
    made_dirs = true;
  }
  if (fd < 0) return;
  const char *p = reinterpret_cast<const char *>(words.data());
  size_t left = words.size() * 4;
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= size_t(n);
  }
  bool ok = close(fd) == 0 && left == 0;
  if (!ok || rename(tmp, path) != 0) unlink(tmp);
}

}  // namespace

// ---- public ---------------------------------------------------------------------

void vk_shaders_init(void) {
  shaderc_compiler_t c = shaderc_compiler_initialize();
  if (!c) {
    rt_fatal_msg("shaderc_compiler_initialize failed\n");
    rt_fatal_trace();
  }
  shaderc_compiler_release(c);
}

bool vk_spirv_warm_start(uint64_t (*frames_shown)(void)) {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [frames_shown] {
    // With modules cached the tables would be built for nothing, on a thread
    // that competes with the window's and the device's start.
    if (cache_has_modules()) return;
    g_warm_pid = getpid();
    g_warm_shown = frames_shown;
    g_warm_waiting.store(frames_shown != nullptr, std::memory_order_release);
    g_warm_thread = new std::thread(warm_up);
    // An early exit must not pull the process's statics from under it.
    atexit(warm_join);
    started = true;
  });
  return started;
}

bool vk_spirv_optimised(int stage) {
  std::call_once(g_opt_once, decide_optimisation);
  return g_opt_all || (stage != VK_SPIRV_VERTEX && g_opt_fs);
}

uint64_t vk_spirv_key(const char *text, int stage, bool optimised) {
  uint64_t h = (uint64_t(int64_t(stage)) ^ 0xCBF29CE484222325ull) + 3;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
    h = (h ^ *p) * 0x100000001B3ull;
  if (optimised) h ^= 0x9E3779B97F4A7C15ull;
  return h;
}

bool vk_spirv_cache_ok(const uint32_t *w, size_t n) {
  if (!w || n < 6 || w[0] != k_magic) return false;
  if ((w[1] & 0xFF0000FFu) != 0 || ((w[1] >> 16) & 0xFF) != 1) return false;  // version 1.x
  if (w[3] == 0 || w[4] != 0) return false;                                   // bound, schema
  // Functions are a module's last section, so a whole module ends with
  // OpFunctionEnd; a file cut at an instruction boundary does not.
  size_t i = 5, last = 0;
  while (i < n) {
    uint32_t wc = w[i] >> 16;
    if (wc == 0 || wc > n - i) return false;
    last = i;
    i += wc;
  }
  return (w[last] & 0xFFFFu) == op_function_end;
}

size_t vk_spirv_no_contraction(std::vector<uint32_t> &words) {
  const uint32_t *w = words.data();
  size_t n = words.size();
  if (n < 5) return 0;
  uint32_t bound = w[3];
  if (bound > k_max_bound) return 0;
  std::vector<bool> marked(bound, false);
  size_t first_type = 0;
  bool have_type = false;
  uint32_t glsl_set = 0;
  bool have_glsl_set = false;
  for_each_instruction(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
    if (op == op_decorate && wc >= 3 && w[i + 2] == dec_no_contraction && w[i + 1] < bound) marked[w[i + 1]] = true;
    if (!have_type && op >= op_type_first && op <= op_type_last) {
      first_type = i;
      have_type = true;
    }
    if (op == op_ext_inst_import && wc >= 3 && literal_is(w, i + 2, i + wc, "GLSL.std.450")) {
      glsl_set = w[i + 1];
      have_glsl_set = true;
    }
  });
  std::vector<uint32_t> ids;
  for_each_instruction(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
    bool arith = (contracting_op(op) && wc >= 3) ||
                 (op == op_ext_inst && wc >= 5 && have_glsl_set && w[i + 3] == glsl_set && w[i + 4] == glsl_fma);
    if (!arith) return;
    uint32_t id = w[i + 2];
    if (id < bound && !marked[id]) {
      marked[id] = true;
      ids.push_back(id);
    }
  });
  if (!have_type || ids.empty()) return 0;
  std::vector<uint32_t> out;
  out.reserve(n + 3 * ids.size());
  out.insert(out.end(), words.begin(), words.begin() + ptrdiff_t(first_type));
  for (uint32_t id : ids) {
    out.push_back(0x00030047u);  // OpDecorate, 3 words
    out.push_back(id);
    out.push_back(dec_no_contraction);
  }
  out.insert(out.end(), words.begin() + ptrdiff_t(first_type), words.end());
  words.swap(out);
  return ids.size();
}

size_t vk_reflect(const uint32_t *w, size_t n, refl_binding *out, size_t capacity) {
  if (!w || n <= 4 || w[0] != k_magic) return 0;
  // Per-id tables are sized by the largest result id the recorded
  // instructions define, which every id they refer to must stay below; ids
  // at or above the header's bound do not exist.
  const uint32_t bound = w[3];
  if (bound > k_max_bound) return 0;
  uint32_t size = 0;
  auto note = [&](uint32_t id) {
    if (id < bound && id >= size) size = id + 1;
  };
  for_each_instruction(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
    if (op == op_decorate && wc >= 3) note(w[i + 1]);
    if (op >= op_type_image && op <= op_type_pointer && wc >= 2) note(w[i + 1]);
    if (op == op_variable && wc >= 4) note(w[i + 2]);
  });
  enum : uint8_t { k_none, k_image, k_storage_image, k_sampler, k_sampled_image, k_struct, k_array, k_pointer, k_variable };
  struct id_info {
    uint32_t set = 0, binding = 0;
    uint32_t a = 0, b = 0;  // array: element; pointer: storage class, pointee; variable: type, storage class
    uint8_t kind = k_none;
    bool has_binding = false, buffer_block = false;
  };
  std::vector<id_info> ids(size);
  for_each_instruction(w, n, [&](size_t i, uint32_t op, uint32_t wc) {
    switch (op) {
      case op_decorate: {
        if (wc < 3 || w[i + 1] >= size) break;
        id_info &d = ids[w[i + 1]];
        uint32_t dec = w[i + 2];
        if (dec == dec_descriptor_set && wc >= 4) d.set = w[i + 3];
        if (dec == dec_binding && wc >= 4) {
          d.binding = w[i + 3];
          d.has_binding = true;
        }
        if (dec == dec_buffer_block) d.buffer_block = true;
        break;
      }
      case op_type_image:
        if (wc >= 9 && w[i + 1] < size) ids[w[i + 1]].kind = w[i + 7] == 2 ? k_storage_image : k_image;
        break;
      case op_type_sampler:
        if (wc >= 2 && w[i + 1] < size) ids[w[i + 1]].kind = k_sampler;
        break;
      case op_type_sampled_image:
        if (wc >= 3 && w[i + 1] < size) ids[w[i + 1]].kind = k_sampled_image;
        break;
      case op_type_struct:
        if (wc >= 2 && w[i + 1] < size) ids[w[i + 1]].kind = k_struct;
        break;
      case op_type_array:
      case op_type_runtime_array:
        if (wc >= 3 && w[i + 1] < size) {
          ids[w[i + 1]].kind = k_array;
          ids[w[i + 1]].a = w[i + 2];
        }
        break;
      case op_type_pointer:
        if (wc >= 4 && w[i + 1] < size) {
          ids[w[i + 1]].kind = k_pointer;
          ids[w[i + 1]].a = w[i + 2];
          ids[w[i + 1]].b = w[i + 3];
        }
        break;
      case op_variable:
        if (wc >= 4 && w[i + 2] < size) {
          ids[w[i + 2]].kind = k_variable;
          ids[w[i + 2]].a = w[i + 1];
          ids[w[i + 2]].b = w[i + 3];
        }
        break;
      default:
        break;
    }
  });
  size_t filled = 0;
  for (uint32_t id = 0; id < size && filled < capacity; id++) {
    const id_info &v = ids[id];
    if (v.kind != k_variable || !v.has_binding) continue;
    if (v.a >= size || ids[v.a].kind != k_pointer) continue;
    uint32_t t = ids[v.a].b;
    // Arrays of arrays nest at most a few levels; the step limit only guards
    // against a damaged module whose array types refer to each other.
    for (int steps = 0; t < size && ids[t].kind == k_array && steps < 64; steps++) t = ids[t].a;
    if (t >= size) continue;
    uint32_t type;
    switch (ids[t].kind) {
      case k_sampler:
        type = 0;  // VK_DESCRIPTOR_TYPE_SAMPLER
        break;
      case k_sampled_image:
        type = 1;  // COMBINED_IMAGE_SAMPLER
        break;
      case k_image:
        type = 2;  // SAMPLED_IMAGE
        break;
      case k_storage_image:
        type = 3;  // STORAGE_IMAGE
        break;
      case k_struct:
        if (v.b == sc_storage_buffer || ids[t].buffer_block)
          type = 7;  // STORAGE_BUFFER
        else if (v.b == sc_uniform)
          type = 6;  // UNIFORM_BUFFER
        else
          continue;
        break;
      default:
        continue;
    }
    out[filled++] = refl_binding{v.set, v.binding, type};
  }
  return filled;
}

uint32_t *vk_glsl_to_spirv(const char *text, int stage, const char *name, size_t *out_word_count) {
  if (out_word_count) *out_word_count = 0;
  if (!text) return nullptr;
  if (!name) name = "glsl";
  const bool optimised = vk_spirv_optimised(stage);
  const bool use_cache = !cache_disabled();
  char path[40];
  snprintf(path, sizeof path, "cache/spirv/%016llx.spv",
           (unsigned long long)vk_spirv_key(text, stage, optimised));
  size_t count = 0;
  if (use_cache) {
    if (uint32_t *hit = cache_read(path, &count)) {
      if (out_word_count) *out_word_count = count;
      return hit;
    }
  }
  // The first compile needs the tables now: a warm-up still waiting for the
  // first frame begins at once and keeps them for the later compiles.
  // Not in a forked child: the thread is not there, and its lock may have
  // been held at the fork.
  if (g_warm_waiting.load(std::memory_order_acquire) && getpid() == g_warm_pid && g_warm_waiting.exchange(false))
    warm_wake(false);
  std::vector<uint32_t> words;
  if (!compile(text, stage, name, optimised, words)) return nullptr;
  if (stage == VK_SPIRV_VERTEX || stage == VK_SPIRV_GEOMETRY) vk_spirv_no_contraction(words);
  uint32_t *copy = static_cast<uint32_t *>(malloc(words.size() * 4));
  if (!copy) return nullptr;
  memcpy(copy, words.data(), words.size() * 4);
  if (use_cache) cache_write(path, words);
  if (out_word_count) *out_word_count = words.size();
  return copy;
}
