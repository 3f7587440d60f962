// The NVN object tests' game and fakes (see nvn_obj_fixture.h).
#include "nvn_obj_fixture.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/loader/hle_registry.h"
#include "core/kernel/kernel_thread.h"
#include "platform/plat_clock.h"
#include "nvn/api/nvn_cmd.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_interp.h"
#include "nvn/api/nvn_program.h"
#include "nvn/api/nvn_queue.h"
#include "nvn/api/nvn_window.h"
#include "nvn/queue/rq_queue.h"
#include "nvn/vulkan/submit/vk_frame_state.h"
#include "nvn_cmd_game.h"
#include "runtime/hle/services/heaps_capture.h"

using nof::hex;

namespace {

// One mutex and one condition variable serve the gates, the GPU count and the log. Because waits
// with different conditions sleep on the same cv, each setter that can end a wait must use
// notify_all. The two atomics are also read without m, so that a test can ask for them at any
// time.
struct fake_state {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> log;  // calls in order
  bool exec_open = true, init_open = true;
  std::atomic<int> executing{0};    // executes entered and not yet returned
  std::atomic<uint64_t> issued{0};  // GPU submissions handed out
  uint64_t done = 0;                // GPU submissions finished
  int inits = 0;
};
fake_state F;

// Takes no lock itself: m is not recursive, so locking here would deadlock the callers, which hold
// it already.
void note(const std::string &s) { F.log.push_back(s); }  // F.m held

}  // namespace

// ---- the fakes ----

// The executor: notes each list with the item it runs in and the program
// records it binds (read as the executor reads them), gives fenced syncs the
// GPU submission number their work will carry, as the executor does, and
// hands out one submission per list.
void backend_execute(uint64_t list) {
  // Counted before the fake's own lock, so that two executes running at
  // once are seen even though the fake itself would serialise them.
  F.executing++;
  // Lowers the count on leaving the function. It is declared before the lock, so it is destroyed
  // after it: the count falls once F.m has been released.
  struct leave {
    ~leave() { F.executing--; }
  } left;
  std::unique_lock<std::mutex> l(F.m);
  // The list is walked after the gate opens, so the log shows the program records as they are when
  // the execute goes on, not as they were at the submit.
  F.cv.wait(l, [] { return F.exec_open; });
  std::string what = "exec " + hex(list) + " item " + std::to_string(rq_current_item());
  uint64_t p = list;
  // The bound on the steps ends the walk even if the jumps of a list form a circle.
  for (int steps = 0; p && steps < 100000; steps++) {
    const cmd_record *r = cmd_at(p);
    if (r->op == CMD_END) break;
    // A jump carries the address of the next record itself, so the step by r->size below must be
    // skipped.
    if (r->op == CMD_JUMP) {
      p = r->a1;
      continue;
    }
    // A bind with a null program is passed over, since there is no record to read.
    if (r->op == CMD_BIND_PROGRAM && r->a1) {
      const auto *prog = reinterpret_cast<const program_host *>(r->a1);
      what += " program mask " + std::to_string(prog->stage_mask) + " code " + hex(prog->stages[0].code);
    }
    // F.issued rises only after the walk, so the number of this list is one above it. With 4
    // issued, every sync fenced in the list gets 5, and the list then becomes submission 5.
    if (r->op == CMD_FENCE_SYNC) nvn_sync_set_seq(r->a1, F.issued + 1);
    p += r->size;
  }
  F.issued++;
  note(what);
}

// The present path: the render queue's present notes the image; the game
// thread's present hands images to the queue as the present path does,
// numbered from 0 (at once, without a render thread).
static void present_now(texture_host *t, uint64_t frame) {
  std::lock_guard<std::mutex> l(F.m);
  note("present " + hex(reinterpret_cast<uint64_t>(t)) + " frame " + std::to_string(frame));
}
static std::atomic<uint64_t> g_game_presents{0};
// The number is loaded first and stored one higher only after the image was handed on, so the
// first image is frame 0. The separate load and store count correctly as long as one thread
// presents at a time. The time spent, including any wait inside rq_present, is added to
// g_present_ns.
static void game_present(texture_host *t) {
  const uint64_t t0 = plat_now_ns();
  const uint64_t n = g_game_presents.load(std::memory_order_relaxed);
  if (rq_on())
    rq_present(t, n, true);
  else
    present_now(t, n);
  g_present_ns += plat_now_ns() - t0;
  g_game_presents.store(n + 1, std::memory_order_relaxed);
}

uint64_t renderer_issued_seq(void) { return F.issued.load(); }
// Everything issued was submitted: there is no recorder.
uint64_t renderer_submit_seq(void) { return F.issued.load(); }
// The number that the next submission will get, the same one that backend_execute writes into the
// syncs it fences.
uint64_t renderer_fence_seq(void) { return F.issued.load() + 1; }

// The note is made before the wait, so a test can find it in the log while the thread is still
// held. Number 0 passes at once, because done starts at 0.
void renderer_wait_seq(uint64_t n) {
  std::unique_lock<std::mutex> l(F.m);
  note("gpu wait " + std::to_string(n));
  F.cv.wait(l, [n] { return n <= F.done; });
}
// The condition reads F.issued afresh at each wake, so work issued during the wait must be
// finished too.
void renderer_sync(void) {
  std::unique_lock<std::mutex> l(F.m);
  note("gpu sync");
  F.cv.wait(l, [] { return F.done >= F.issued; });
}
void renderer_flush(void) {
  std::unique_lock<std::mutex> l(F.m);
  note("flush item " + std::to_string(rq_current_item()));
  F.cv.wait(l, [] { return F.done >= F.issued; });
}

static void backend_start(void) {
  std::unique_lock<std::mutex> l(F.m);
  // Counted before the wait at the gate: a test sees the start through backend_inits while the
  // starting thread is still held.
  F.inits++;
  note("backend init");
  F.cv.wait(l, [] { return F.init_open; });
}
// Set as the present path sets them.
const bool g_present_hooks_set = (g_nvn_backend_init_hook = backend_start, g_nvn_present_hook = game_present,
                                  g_rq_present_hook = present_now, true);
int shader_prep_boot(const char *path) {
  std::lock_guard<std::mutex> l(F.m);
  note(std::string("prep ") + path);
  return 0;
}
const char *rt_romfs_dir(void) { return "/game/romfs"; }

// Frame interpolation's object-free hooks, set as interpolation sets them.
static void free_begin(int kind, uint64_t bytes) {
  std::lock_guard<std::mutex> l(F.m);
  note("begin " + std::to_string(kind) + " " + std::to_string(bytes));
}
static void free_end(void) {
  std::lock_guard<std::mutex> l(F.m);
  note("end");
}
// The assignments run as part of initialising this constant, which puts the hooks in place without
// a call from any test.
const bool g_free_hooks_set = (g_nvn_free_begin_hook = free_begin, g_nvn_free_end_hook = free_end, true);
// Reads the mask and the code out of the record itself, so the record must still be whole when
// this is called; the log line shows what it held at that moment.
void st_forget_program(const program_host *p) {
  std::lock_guard<std::mutex> l(F.m);
  note("forget " + hex(reinterpret_cast<uint64_t>(p)) + " item " + std::to_string(rq_current_item()) + " mask " +
       std::to_string(p->stage_mask) + " code " + hex(p->stages[0].code));
}
void backend_pool_written(uint64_t address, uint64_t size) {
  std::lock_guard<std::mutex> l(F.m);
  note("written " + hex(address) + " " + std::to_string(size));
}

namespace {

// Probes of the calling thread's own counters, called like NVN functions.
void probe_gpu_wait(guest_context *ctx) { ctx->x[0] = g_gpu_wait_ns; }
// A script has to run this probe on the thread that did the waiting. Called from the test's own
// thread it would read that thread's counter instead.
void probe_rq_wait(guest_context *ctx) { ctx->x[0] = g_rq_wait_ns; }
HLE_IMPL("nvnObjTestGpuWaitNs", probe_gpu_wait);
HLE_IMPL("nvnObjTestRqWaitNs", probe_rq_wait);

// The guest address under which nog_run is registered, so that a guest thread can be started
// there. NOG_RET lies 4 bytes after it.
enum : uint64_t { FN_RUN = 0x7000F60000ull };

class env : public kt::Env {
 public:
  void SetUp() override {
    kt::Env::SetUp();
    hle_override(FN_RUN, nog_run, nullptr);
  }
  // A failed test may leave threads held: let them go, so that they end.
  void TearDown() override {
    {
      // The lock has a scope of its own: the held threads need F.m to wake and leave, so joining
      // them with it still locked would never end.
      std::lock_guard<std::mutex> l(F.m);
      F.exec_open = F.init_open = true;
      // The largest number satisfies a wait for any submission as well as the waits for everything
      // issued.
      F.done = UINT64_MAX;
      F.cv.notify_all();
    }
    kernel_stop_threads(nullptr);  // joins the guest threads
  }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may do so.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new env);

uint64_t filler(int i) { return 0xA0A0A0A000000000ull | static_cast<uint64_t>(i); }

// Takes at most six values, the size of c->x; the rest are filled up. A call given two values gets
// filler(2) to filler(5) in x2 to x5, so a function that reads an argument it was not given works
// with a value that stands out.
void fill_call(nog_call *c, const char *name, std::initializer_list<uint64_t> x) {
  c->fn = nof::proc(name);
  int i = 0;
  for (uint64_t v : x) c->x[i++] = v;
  for (; i < 6; i++) c->x[i] = filler(i);  // passed, never to be read
}

}  // namespace

namespace nof {

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// logging.
std::vector<std::string> fake_log() {
  std::lock_guard<std::mutex> l(F.m);
  return F.log;
}
// The search is tied to position 0, so "gpu" finds "gpu wait 5" and "gpu sync" but no line that
// has the word further on.
std::vector<std::string> fake_log(const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &s : fake_log())
    if (s.rfind(prefix, 0) == 0) out.push_back(s);
  return out;
}
void clear_log() {
  std::lock_guard<std::mutex> l(F.m);
  F.log.clear();
}

namespace {
// Each case reads the calls it made itself, whatever ran before it in the
// same process.
struct fresh_log : testing::EmptyTestEventListener {
  // Only the log starts afresh. The gates, the GPU numbers and the count of starts carry over from
  // one case to the next in the same process.
  void OnTestStart(const testing::TestInfo &) override { clear_log(); }
};
const bool fresh_log_listening = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new fresh_log);
  return true;
}();
}  // namespace
void set_exec_gate(bool open) {
  std::lock_guard<std::mutex> l(F.m);
  F.exec_open = open;
  F.cv.notify_all();
}
int executing_now() { return F.executing.load(); }
void set_init_gate(bool open) {
  std::lock_guard<std::mutex> l(F.m);
  F.init_open = open;
  F.cv.notify_all();
}
int backend_inits() {
  std::lock_guard<std::mutex> l(F.m);
  return F.inits;
}
// Sets both numbers in one step under the lock. done may lie far above issued: with (0, 1000000)
// the next million submissions count as finished the moment they are made.
void set_gpu(uint64_t issued, uint64_t done) {
  std::lock_guard<std::mutex> l(F.m);
  F.issued = issued;
  F.done = done;
  F.cv.notify_all();
}
void set_present_count(uint64_t n) { g_present_count = n; }

// Asks the bootstrap loader once for each name and keeps the answer. The lock is held across the
// lookup, so two threads asking for the same name do not both go to the loader.
uint64_t proc(const std::string &name) {
  static std::mutex m;
  static std::map<std::string, uint64_t> cache;
  std::lock_guard<std::mutex> l(m);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  uint64_t out = 0;
  guest_context c{};
  c.x[0] = hle_register("nvnBootstrapLoader", hle_lookup_impl("nvnBootstrapLoader"));
  c.x[1] = reinterpret_cast<uint64_t>(name.c_str());
  c.x[2] = 1;
  c.x[3] = reinterpret_cast<uint64_t>(&out);
  ncg_load_procs(&c);
  return cache[name] = out;
}

void expect_registered_under_their_names(const std::vector<const char *> &names) {
  std::set<guest_fn> fns;
  for (const char *name : names) {
    SCOPED_TRACE(name);
    const uint64_t stub = proc(name);
    // Checked before the slot index is worked out: a stub outside the 1 MB block at the stub base
    // would give a meaningless index.
    ASSERT_EQ(stub >> 20, GUEST_HLE_STUB_BASE >> 20);
    const hle_slot *slot = hle_slot_at(static_cast<uint32_t>((stub - GUEST_HLE_STUB_BASE) / GUEST_HLE_STUB_STRIDE));
    ASSERT_NE(slot, nullptr);
    EXPECT_STREQ(slot->name, name);
    // Looks the function up by its symbol name in the running process, so the hle_ functions must
    // be visible to the dynamic linker for this check to pass.
    void *own = dlsym(RTLD_DEFAULT, (std::string("hle_") + name).c_str());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(slot->fn), own);
    fns.insert(slot->fn);
  }
  // Two names that share a function, or a name listed twice, leave the set smaller than the list.
  EXPECT_EQ(fns.size(), names.size()) << "every name has a function of its own";
}

uint64_t call(const char *name, std::initializer_list<uint64_t> x) {
  // Room for the script's two header words and one call: 2 + 64 / 8 = 10 words, all zero at first.
  alignas(8) uint64_t words[2 + sizeof(nog_call) / 8] = {};
  auto *s = reinterpret_cast<nog_script *>(words);
  s->count = 1;
  fill_call(&s->calls[0], name, x);
  static thread_local guest_context ctx{};
  ctx.x[0] = reinterpret_cast<uint64_t>(s);
  nog_run(&ctx);
  // This is x0 as the function left it. For a function that returns nothing it is still the first
  // argument, which the tests use to check for that.
  return s->calls[0].out;
}

// Copies all names' addresses and arguments into guest memory right here, because the initializer
// lists of the steps need not outlive the constructor call.
guest_script::guest_script(std::initializer_list<step> steps) {
  addr_ = kt::galloc(16 + sizeof(nog_call) * steps.size());
  s_ = static_cast<nog_script *>(guest_ptr(addr_));
  s_->count = steps.size();
  size_t i = 0;
  for (const step &st : steps) fill_call(&s_->calls[i++], st.name, st.x);
}
void guest_script::start() { EXPECT_NE(kt::spawn(FN_RUN, addr_), 0u); }
// Reads done with acquire, which pairs with the release store in nog_run: once a call is counted,
// its out can be read from this thread.
bool guest_script::finished() const {
  return kt::wait_until([this] { return done() == s_->count; });
}

uint64_t object(size_t bytes, uint8_t fill) {
  const uint64_t a = kt::galloc(bytes);
  memset(guest_ptr(a), fill, bytes);
  return a;
}

// The defaults must come first, as they would reset flags and storage set before them. The builder
// starts as 0xCC bytes, so no field is right by accident.
uint64_t make_pool(uint64_t storage, uint64_t size, uint32_t flags) {
  const uint64_t b = object(64, 0xCC);
  call("nvnMemoryPoolBuilderSetDefaults", {b});
  call("nvnMemoryPoolBuilderSetFlags", {b, flags});
  call("nvnMemoryPoolBuilderSetStorage", {b, storage, size});
  const uint64_t pool = object(64);
  EXPECT_EQ(call("nvnMemoryPoolInitialize", {pool, b}), 1u);
  return pool;
}

recorder::recorder() {
  const uint64_t mem = object(1 << 16);
  pool_ = make_pool(mem, 1 << 16, 9);
  cmdbuf_ = object(64);
  call("nvnCommandBufferInitialize", {cmdbuf_, DEVICE});
  call("nvnCommandBufferAddCommandMemory", {cmdbuf_, pool_, 0, 1 << 16});
}
uint64_t recorder::begin() {
  call("nvnCommandBufferBeginRecording", {cmdbuf_});
  return cmdbuf_;
}
uint64_t recorder::end() { return call("nvnCommandBufferEndRecording", {cmdbuf_}); }
uint64_t recorder::fence_list(uint64_t sync) {
  call("nvnCommandBufferFenceSync", {begin(), sync, 0, 0});
  return end();
}
uint64_t recorder::empty_list() {
  begin();
  return end();
}

// The count is passed apart from the handles, so a test can submit one that differs from the
// number of handles.
void submit(const std::vector<uint64_t> &handles, uint64_t count) {
  // One word more than the handles, left at 0, so that the array has an address of its own even
  // without a handle.
  const uint64_t array = object(8 * (handles.size() + 1));
  for (size_t i = 0; i < handles.size(); i++) w64(array + 8 * i, handles[i]);
  call("nvnQueueSubmitCommands", {QUEUE, count, array});
}

std::string hang_state() {
  stderr_capture cap;
  rq_hang_state("[t]");
  return cap.stop();
}
// Polls the printed hang state. The closing " for" makes the match cover the whole of the text and
// value, not just the start of a longer one.
bool some_thread_waits_on(const std::string &what) {
  return kt::wait_until([&] { return hang_state().find("waiting on " + what + " for") != std::string::npos; });
}

}  // namespace nof
