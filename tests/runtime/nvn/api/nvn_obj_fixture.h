// The NVN object tests' game and fakes.
//
// The game: every NVN function is obtained by name through the bootstrap
// loader and called from the game library's code (nvn_obj_game.c) with the
// guest context, on the test's own thread (call) or on a real guest thread
// of the kernel (guest_script). Game objects live in the guest range.
// Command lists are recorded by the real command-buffer entry points.
//
// The fakes (nvn_obj_fixture.cpp) stand for the present path, the back end,
// the GPU, the execution state and frame interpolation: each call is logged
// in order, and executes, the GPU and the back end's start can be held at a
// gate, so that every wait can be seen while it waits.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu.h"
#include "nvn_cmd_fixture.h"
#include "nvn_obj_game.h"
#include "runtime/core/kernel/kernel_fixture.h"

namespace nof {

enum : uint64_t { DEVICE = 0x7000F30000ull, QUEUE = 0x7000F31000ull };

std::string hex(uint64_t v);

// ---- the fakes ----
// Every logged call, in order; or those starting with `prefix`.
std::vector<std::string> fake_log();
std::vector<std::string> fake_log(const std::string &prefix);
void clear_log();
// Holds (false) or lets through (true) every execute, and the back end's start.
void set_exec_gate(bool open);
void set_init_gate(bool open);
// Executes entered and not yet returned (held ones included).
int executing_now();
// How many times the back end was started.
int backend_inits();
// The GPU has handed out submissions up to `issued` and finished those up to
// `done`; a GPU wait for a number above `done` waits.
void set_gpu(uint64_t issued, uint64_t done);
// What renderer_present_count answers.
void set_present_count(uint64_t n);

// ---- the game ----
// The function the game obtains for `name`.
uint64_t proc(const std::string &name);
// Calls an NVN function on this thread with x0.. as given (the other
// argument registers hold fillers); returns x0.
uint64_t call(const char *name, std::initializer_list<uint64_t> x);

// Each name resolves through the loader to an HLE stub of that name whose
// function is the entry point's own (hle_ + name), a different one for each.
void expect_registered_under_their_names(const std::vector<const char *> &names);

// A script of calls that a guest thread runs.
class guest_script {
 public:
  struct step {
    const char *name;
    std::initializer_list<uint64_t> x;
  };
  explicit guest_script(std::initializer_list<step> steps);
  void start();
  uint64_t done() const { return __atomic_load_n(&s_->done, __ATOMIC_ACQUIRE); }
  uint64_t out(size_t i) const { return s_->calls[i].out; }
  // Waits (generously) until every call returned.
  bool finished() const;

 private:
  uint64_t addr_ = 0;
  nog_script *s_ = nullptr;
};

// A game object of `bytes` filled with `fill`, in the guest range.
uint64_t object(size_t bytes, uint8_t fill = 0);
using nct::r32;
using nct::r64;
inline void w64(uint64_t a, uint64_t v) { memcpy(guest_ptr(a), &v, 8); }
inline void w32(uint64_t a, uint32_t v) { memcpy(guest_ptr(a), &v, 4); }

// A memory pool over [storage, storage + size) with `flags`, initialised
// through the builder.
uint64_t make_pool(uint64_t storage, uint64_t size, uint32_t flags);

// Command lists recorded by the real command-buffer entry points.
class recorder {
 public:
  recorder();
  uint64_t begin();  // starts a list; returns the command buffer
  uint64_t end();    // ends it; returns the handle
  uint64_t fence_list(uint64_t sync);
  uint64_t empty_list();

 private:
  uint64_t pool_ = 0, cmdbuf_ = 0;
};

// nvnQueueSubmitCommands with this count over these handles.
void submit(const std::vector<uint64_t> &handles, uint64_t count);
inline void submit(uint64_t handle) { submit({handle}, 1); }

// What the render queue's hang state says now, and a wait until some thread
// is seen waiting on `what` ("text (value)").
std::string hang_state();
bool some_thread_waits_on(const std::string &what);

}  // namespace nof
