// The texture, sampler and pool tests' game and fakes, on top of the NVN
// object tests' fixture (nvn_obj_fixture.h: the guest range, the kernel,
// game objects, memory pools, command lists, and fakes of the executor, the
// GPU and backend_pool_written, whose calls show in nof::fake_log).
//
// Calls that pass or return floats go through this suite's own game library
// (nvn_tex_game.c). The fakes here stand for the execution state's forget
// hook and the back end's texture hooks; each call is noted in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "nvn/api/nvn_desc_pool.h"
#include "nvn/api/nvn_device.h"
#include "nvn/api/nvn_texture.h"
#include "nvn_obj_fixture.h"

namespace ntf {

using nof::call;
using nof::hex;
using nof::object;

// What a call left in x0 and V0.
struct answer {
  uint64_t x0;
  uint32_t v0[4];
  float f() const {
    float v;
    memcpy(&v, &v0[0], 4);
    return v;
  }
};
// Calls an NVN function with x0.. and V0.. as given (the other x registers
// hold fillers).
answer fcall(const char *name, std::initializer_list<uint64_t> x, std::initializer_list<float> v = {});

// ---- the fakes ----
// st_forget_texture, backend_texture_destroyed and backend_texture_view_format
// as "forget <record>", "destroyed <record> on <test|other> thread" and
// "view format <record> <format>"; or those starting with `prefix`.
std::vector<std::string> events();
std::vector<std::string> events(const std::string &prefix);
void clear_events();
// Runs inside backend_texture_destroyed, before the record is freed.
extern std::function<void(texture_host *)> g_on_destroyed;
std::string rec(const void *p);  // how a record shows in the events

// ---- the game ----
struct tex_desc {
  uint32_t target = NVN_TARGET_2D;
  uint32_t format = 37;  // R8G8B8A8
  uint32_t width = 1, height = 1, depth = 1;
  uint32_t levels = 1;
  uint32_t flags = 0;
  uint64_t stride = 0;
  uint64_t packaged = 0;  // packaged layout word; 0 for none
};
// A builder with the description (SetDefaults first, then the setters).
uint64_t builder(const tex_desc &d, uint64_t pool = 0, uint64_t offset = 0);
// A texture initialised from it, and its record.
uint64_t texture(const tex_desc &d, uint64_t pool = 0, uint64_t offset = 0);
inline texture_host *record(uint64_t object) { return nvn_record<texture_host>(object); }

// A memory pool over fresh game memory of `bytes`, filled with `fill`; its
// storage address in *storage.
uint64_t storage_pool(uint64_t bytes, uint8_t fill, uint64_t *storage);

// A texture pool or sampler pool of `count` slots over a small memory pool.
uint64_t texture_pool(int32_t count);
uint64_t sampler_pool(int32_t count);
inline texture_pool_host *tpool(uint64_t object) { return nvn_record<texture_pool_host>(object); }
inline sampler_pool_host *spool(uint64_t object) { return nvn_record<sampler_pool_host>(object); }

// A texture view object set to defaults.
uint64_t view();

}  // namespace ntf
