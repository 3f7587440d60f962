// The command-buffer tests' game: command memory whose end touches a page
// without access (a write past the end faults), a memory pool, the NVN
// functions obtained by name through the bootstrap loader, calls made from
// the game library's context, and a walker of recorded lists that knows the
// record format only from its description, not from the runtime's code.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "cpu.h"
#include "core/loader/hle_registry.h"
#include "nvn_cmd_game.h"
#include "core/loader/rt_dispatch.h"

namespace nct {

enum : uint64_t {
  FN_CALLBACK = 0x7000F10000ull,  // guest address of the game's memory callback
  POOL_BASE = 0x1000,             // the test pool's base; offsets are address - base
};

// A block of game memory filled with `fill`, 8-aligned as NVN command memory
// is, ending at most 7 bytes before a page that cannot be touched. Unmapped
// when the owner goes away.
class guarded_block {
 public:
  guarded_block() = default;
  guarded_block(uint64_t size, uint8_t fill) : size_(size) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    span_ = (size + page - 1) / page * page + page;
    void *p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) abort();
    base_ = reinterpret_cast<uint64_t>(p);
    mprotect(reinterpret_cast<void *>(base_ + span_ - page), page, PROT_NONE);
    addr_ = (base_ + span_ - page - size) & ~7ull;
    memset(reinterpret_cast<void *>(addr_), fill, size);
  }
  guarded_block(const guarded_block &) = delete;
  guarded_block &operator=(const guarded_block &) = delete;
  guarded_block(guarded_block &&o) noexcept { *this = std::move(o); }
  guarded_block &operator=(guarded_block &&o) noexcept {
    std::swap(base_, o.base_);
    std::swap(span_, o.span_);
    std::swap(addr_, o.addr_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~guarded_block() {
    if (base_) munmap(reinterpret_cast<void *>(base_), span_);
  }
  uint64_t addr() const { return addr_; }
  uint64_t size() const { return size_; }

 private:
  uint64_t base_ = 0, span_ = 0, addr_ = 0, size_ = 0;
};

inline uint64_t r64(uint64_t a) {
  uint64_t v;
  memcpy(&v, guest_ptr(a), 8);
  return v;
}
inline uint32_t r32(uint64_t a) {
  uint32_t v;
  memcpy(&v, guest_ptr(a), 4);
  return v;
}
inline uint32_t fbits(float f) {
  uint32_t u;
  memcpy(&u, &f, 4);
  return u;
}

// Game memory for small objects and arrays; stable addresses.
class arena {
 public:
  uint64_t put(const void *data, size_t n) {
    blocks_.emplace_back(n ? n : 1, 0);
    memcpy(blocks_.back().data(), data, n);
    return reinterpret_cast<uint64_t>(blocks_.back().data());
  }
  uint64_t zeroed(size_t n) {
    blocks_.emplace_back(n, 0);
    return reinterpret_cast<uint64_t>(blocks_.back().data());
  }
  template <class T>
  uint64_t put(std::initializer_list<T> v) {
    return put(v.begin(), v.size() * sizeof(T));
  }

 private:
  std::vector<std::vector<uint8_t>> blocks_;
};

// The game: its context, its NVN function pointers, one command buffer.
class game {
 public:
  guest_context ctx{};
  arena mem;
  uint64_t cmdbuf = 0;  // the game's command-buffer object
  uint64_t pool = 0;    // a memory pool object whose record has base POOL_BASE

  game() {
    boot_ = hle_register("nvnBootstrapLoader", hle_lookup_impl("nvnBootstrapLoader"));
    static bool routed = false;
    if (!routed) hle_override(FN_CALLBACK, ncg_memory_callback, nullptr);
    routed = true;
    const uint64_t pool_rec = mem.put<uint64_t>({POOL_BASE, 0, 9});
    pool = mem.put<uint64_t>({pool_rec});
  }

  // The function the game obtains for `name` (through the loader, once).
  uint64_t proc(const std::string &name) {
    auto it = procs_.find(name);
    if (it != procs_.end()) return it->second;
    uint64_t out = 0;
    guest_context c{};
    c.x[0] = boot_;
    c.x[1] = reinterpret_cast<uint64_t>(name.c_str());
    c.x[2] = 1;
    c.x[3] = reinterpret_cast<uint64_t>(&out);
    ncg_load_procs(&c);
    procs_[name] = out;
    return out;
  }

  // Calls nvnCommandBuffer<name> on `object` with x1.. and V0.. as given;
  // returns x0.
  uint64_t cb(const char *name, uint64_t object, std::initializer_list<uint64_t> x = {},
              std::initializer_list<float> v = {}) {
    ctx.x[0] = object;
    int i = 1;
    for (uint64_t a : x) ctx.x[i++] = a;
    for (; i < 8; i++) ctx.x[i] = 0xA0A0A0A000000000ull | static_cast<uint64_t>(i);  // passed, unused
    i = 0;
    for (float f : v) {
      ctx.v[i] = {};
      ctx.v[i++].f[0] = f;
    }
    for (; i < 4; i++) {
      ctx.v[i] = {};
      ctx.v[i].s[0] = 0x3F000000u + static_cast<uint32_t>(i);
    }
    ncg_target = proc(std::string("nvnCommandBuffer") + name);
    ncg_invoke(&ctx);
    return ctx.x[0];
  }
  uint64_t cb(const char *name, std::initializer_list<uint64_t> x = {}, std::initializer_list<float> v = {}) {
    return cb(name, cmdbuf, x, v);
  }

  // A new command buffer object, initialised.
  uint64_t new_cmdbuf() {
    cmdbuf = mem.zeroed(64);
    cb("Initialize", cmdbuf);
    return cmdbuf;
  }
  // Adds a block as command memory.
  void add(uint64_t addr, uint64_t size) { cb("AddCommandMemory", {pool, addr - POOL_BASE, size}); }

 private:
  uint64_t boot_ = 0;
  std::map<std::string, uint64_t> procs_;
};

// A record as the walker sees it.
struct seen_record {
  uint64_t addr;
  uint32_t op, size;
  uint64_t a[8];  // a[1]..a[7]
  uint32_t f[4];
  std::vector<uint8_t> payload;  // size - 80 bytes
};

struct span {
  uint64_t lo, hi;
};

// Walks a list from its handle. Records: op (u32) and size (u32) at 0, a1..a7
// (u64) at 8, f0..f3 (u32) at 64, payload from 80; op 0 ends, op 1 jumps to
// a1. Every record must lie whole inside one of `memories`; the handle must be
// an 80-byte barrier with zero words. Jumps are followed, not returned; the
// first barrier and the end record are not returned either.
inline bool walk(uint64_t handle, const std::vector<span> &memories, std::vector<seen_record> *out, std::string *why,
                 int *jumps = nullptr) {
  out->clear();
  if (jumps) *jumps = 0;
  uint64_t p = handle;
  for (int steps = 0; steps < 2000000; steps++) {
    const span *in = nullptr;
    for (const span &m : memories)
      if (p >= m.lo && p + 80 <= m.hi) in = &m;
    if (!in) {
      *why = "record at " + std::to_string(p) + " outside every memory";
      return false;
    }
    seen_record r{};
    r.addr = p;
    r.op = r32(p);
    r.size = r32(p + 4);
    for (int i = 1; i <= 7; i++) r.a[i] = r64(p + 8 * i);
    for (int i = 0; i < 4; i++) r.f[i] = r32(p + 64 + 4 * i);
    if (r.size < 80 || r.size % 8 || p + r.size > in->hi) {
      *why = "record at " + std::to_string(p) + " op " + std::to_string(r.op) + " has size " + std::to_string(r.size);
      return false;
    }
    if (steps == 0) {
      bool zero = r.op == 51 && r.size == 80;
      for (int i = 1; i <= 7; i++) zero = zero && r.a[i] == 0;
      for (int i = 0; i < 4; i++) zero = zero && r.f[i] == 0;
      if (!zero) {
        *why = "the handle is not a zero barrier";
        return false;
      }
      p += 80;
      continue;
    }
    if (r.op == 0) return true;
    if (r.op == 1) {
      if (r.size != 80) {
        *why = "jump of size " + std::to_string(r.size);
        return false;
      }
      if (jumps) ++*jumps;
      p = r.a[1];
      continue;
    }
    r.payload.assign(static_cast<uint8_t *>(guest_ptr(p + 80)), static_cast<uint8_t *>(guest_ptr(p + r.size)));
    out->push_back(std::move(r));
    p += r.size;
  }
  *why = "no end record";
  return false;
}

// What a record must hold: op, a1..a7, f0..f3 and the payload (padded with
// zeros to the size).
struct want_record {
  uint32_t op;
  uint64_t a[8];
  uint32_t f[4];
  std::vector<uint8_t> payload;
};

inline std::string compare(const seen_record &got, const want_record &want) {
  std::string d;
  if (got.op != want.op) d += " op " + std::to_string(got.op) + " != " + std::to_string(want.op);
  const uint64_t size = (want.payload.size() + 87) & ~7ull;
  if (got.size != size) d += " size " + std::to_string(got.size) + " != " + std::to_string(size);
  for (int i = 1; i <= 7; i++)
    if (got.a[i] != want.a[i]) d += " a" + std::to_string(i) + " " + std::to_string(got.a[i]) + " != " + std::to_string(want.a[i]);
  for (int i = 0; i < 4; i++)
    if (got.f[i] != want.f[i]) d += " f" + std::to_string(i);
  std::vector<uint8_t> padded = want.payload;
  padded.resize(size - 80, 0);
  if (got.payload != padded) d += " payload differs";
  return d;
}

template <class T>
inline std::vector<uint8_t> bytes_of(std::initializer_list<T> v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  memcpy(b.data(), v.begin(), b.size());
  return b;
}

inline std::vector<uint8_t> bytes_at(uint64_t addr, size_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(guest_ptr(addr));
  return std::vector<uint8_t>(p, p + n);
}

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace nct
