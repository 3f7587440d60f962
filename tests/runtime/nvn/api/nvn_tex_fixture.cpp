// The texture, sampler and pool tests' game and fakes (see nvn_tex_fixture.h).
#include "nvn_tex_fixture.h"

#include <mutex>
#include <thread>

#include "nvn_tex_game.h"

namespace {

// Held for each access to g_events, since a texture may be destroyed on another thread while the
// test thread reads or clears the list.
std::mutex g_m;
std::vector<std::string> g_events;
const std::thread::id g_test_thread = std::this_thread::get_id();

void note(const std::string &s) {
  std::lock_guard<std::mutex> l(g_m);
  g_events.push_back(s);
}

}  // namespace

// ---- the fakes ----

void st_forget_texture(const texture_host *t) { note("forget " + ntf::rec(t)); }

// The event is noted before the hook runs, and note has let go of g_m by then, so a hook may
// itself call events() and will find this event in the list.
void backend_texture_destroyed(texture_host *t) {
  note("destroyed " + ntf::rec(t) + (std::this_thread::get_id() == g_test_thread ? " on test thread" : " on other thread"));
  if (ntf::g_on_destroyed) ntf::g_on_destroyed(t);
}

void backend_texture_view_format(texture_host *t, uint32_t format) {
  note("view format " + ntf::rec(t) + " " + std::to_string(format));
}

namespace ntf {

std::function<void(texture_host *)> g_on_destroyed;

std::string rec(const void *p) { return hex(reinterpret_cast<uint64_t>(p)); }

std::vector<std::string> events() {
  std::lock_guard<std::mutex> l(g_m);
  return g_events;
}
std::vector<std::string> events(const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &s : events())
    if (s.rfind(prefix, 0) == 0) out.push_back(s);
  return out;
}
void clear_events() {
  std::lock_guard<std::mutex> l(g_m);
  g_events.clear();
}

// The call record lies in game memory because ntg_run finds it through guest_ptr. ntg_run loads
// the registers from it, dispatches to fn and stores x0 and V0 back into the same record, from
// which the answer is copied. At most eight integers and four floats fit.
answer fcall(const char *name, std::initializer_list<uint64_t> x, std::initializer_list<float> v) {
  const uint64_t at = object(sizeof(ntg_call));
  auto *c = static_cast<ntg_call *>(guest_ptr(at));
  c->fn = nof::proc(name);
  int i = 0;
  for (uint64_t a : x) c->x[i++] = a;
  // An argument the test did not pass gets a value that names its register, such as
  // 0xA0A0A0A000000005 for x5, so a function that reads it does not find a harmless zero.
  for (; i < 8; i++) c->x[i] = 0xA0A0A0A000000000ull | static_cast<uint64_t>(i);
  i = 0;
  for (float f : v) c->v[i++] = f;
  static thread_local guest_context ctx{};
  ctx.x[0] = at;
  ntg_run(&ctx);
  answer a{c->out, {}};
  memcpy(a.v0, c->out_v, sizeof a.v0);
  return a;
}

uint64_t builder(const tex_desc &d, uint64_t pool, uint64_t offset) {
  const uint64_t b = object(128, 0xCC);
  call("nvnTextureBuilderSetDevice", {b, nof::DEVICE});
  call("nvnTextureBuilderSetDefaults", {b});
  call("nvnTextureBuilderSetTarget", {b, d.target});
  call("nvnTextureBuilderSetFormat", {b, d.format});
  call("nvnTextureBuilderSetSize3D", {b, d.width, d.height, d.depth});
  call("nvnTextureBuilderSetLevels", {b, d.levels});
  call("nvnTextureBuilderSetFlags", {b, d.flags});
  call("nvnTextureBuilderSetStride", {b, d.stride});
  // An offset alone is enough to call the setter, so that a test can describe a texture with an
  // offset but no pool.
  if (pool || offset) call("nvnTextureBuilderSetStorage", {b, pool, offset});
  if (d.packaged) {
    const uint64_t layout = object(16);
    nof::w64(layout, d.packaged);
    nof::w64(layout + 8, 0xDEADBEEF);
    call("nvnTextureBuilderSetPackagedTextureLayout", {b, layout});
  }
  return b;
}

uint64_t texture(const tex_desc &d, uint64_t pool, uint64_t offset) {
  const uint64_t t = object(192, 0xCC);
  EXPECT_EQ(call("nvnTextureInitialize", {t, builder(d, pool, offset)}), 1u);
  return t;
}

uint64_t storage_pool(uint64_t bytes, uint8_t fill, uint64_t *storage) {
  *storage = object(bytes, fill);
  return nof::make_pool(*storage, bytes, 9);
}

namespace {
uint64_t desc_pool(const char *init, int32_t count) {
  uint64_t storage;
  const uint64_t memory = storage_pool(4096, 0, &storage);
  const uint64_t p = object(32, 0xCC);
  // The cast through uint32_t keeps the sign from spreading into the upper half: a count of -3 is
  // passed as 0xFFFFFFFD. The pool starts 256 bytes into its memory.
  EXPECT_EQ(call(init, {p, memory, 256, static_cast<uint64_t>(static_cast<uint32_t>(count))}), 1u);
  return p;
}
}  // namespace

uint64_t texture_pool(int32_t count) { return desc_pool("nvnTexturePoolInitialize", count); }
uint64_t sampler_pool(int32_t count) { return desc_pool("nvnSamplerPoolInitialize", count); }

uint64_t view() {
  const uint64_t v = object(40, 0xCC);
  call("nvnTextureViewSetDefaults", {v});
  return v;
}

}  // namespace ntf
