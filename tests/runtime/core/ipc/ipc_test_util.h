// A small client side of the IPC message format for tests that talk to
// services through sessions: it writes requests into a thread-local message
// buffer and reads the replies. The message format itself is checked against
// hand-written byte vectors in ipc_msg_test.cpp.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cpu.h"
#include "core/ipc/ipc.h"

namespace ipct {

// Builds IPC messages from plain structs and reads the answers back into them. A test fills a
// request, client::send encodes it into the buffer that ctx.tpidrro points to, ipc_handle_request
// works on that buffer in place, and decode turns what is left there into a reply. client::open
// goes through the service manager to get the session handle that the other calls need. Memory for
// buffer descriptors comes from scratch.
struct request {
  uint32_t type = IPC_TYPE_REQUEST;
  uint32_t cmd = 0;
  std::vector<uint8_t> args;
  bool domain = false;
  uint8_t domain_cmd = IPC_DOMAIN_SEND;
  uint32_t object = 0;
  std::vector<uint32_t> copies;
  std::vector<ipc_buffer> x, a, b, c;

  request &u32(uint32_t v) { return bytes(&v, 4); }
  request &u64(uint64_t v) { return bytes(&v, 8); }
  // Arguments are packed without padding, so a u64 added after one u32 starts at offset 4. A test
  // must add any alignment gap itself.
  request &bytes(const void *p, size_t n) {
    const uint8_t *b8 = static_cast<const uint8_t *>(p);
    args.insert(args.end(), b8, b8 + n);
    return *this;
  }
};

struct reply {
  uint32_t kernel_result = 0;  // what SendSyncRequest returned
  // The result inside the message. It stays 0 when the kernel refused the request, so check
  // kernel_result as well.
  uint32_t result = 0;
  std::vector<uint32_t> copies, moves, objects;
  std::vector<uint8_t> raw;  // rounded up to whole words

  // Reading past the payload gives 0, so a test that expects 0 should check the size of raw too.
  uint32_t u32(size_t off = 0) const {
    uint32_t v = 0;
    if (off + 4 <= raw.size()) memcpy(&v, raw.data() + off, 4);
    return v;
  }
  uint64_t u64(size_t off = 0) const {
    uint64_t v = 0;
    if (off + 8 <= raw.size()) memcpy(&v, raw.data() + off, 8);
    return v;
  }
};

// Buffer descriptors carry 39-bit guest addresses, so buffers a test hands
// to a service live in a scratch area inside the guest range.
inline uint8_t *scratch(size_t n, uint8_t fill = 0) {
  static uint8_t *base = nullptr;
  static size_t used = 0;
  const size_t span = 1 << 20;
  if (!base) {
    // The runtime's guest-range reservation, when this process made one,
    // already commits pages on first touch.
    void *want = reinterpret_cast<void *>(GUEST_HEAP_BASE + 0x10000000);
    // NOREPLACE fails with EEXIST when the range is already mapped, which is taken as the
    // reservation; other errors abort.
    void *p = mmap(want, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED && errno != EEXIST) abort();
    base = static_cast<uint8_t *>(want);
  }
  n = (n + 15) & ~size_t{15};
  // Starts over at the front when the area is full, so older buffers get overwritten. One buffer
  // can be at most 1 MiB.
  if (used + n > span) used = 0;
  uint8_t *out = base + used;
  used += n;
  memset(out, fill, n);
  return out;
}

inline void put32(uint8_t *m, size_t off, uint32_t v) { memcpy(m + off, &v, 4); }
inline uint32_t get32(const uint8_t *m, size_t off) {
  uint32_t v;
  memcpy(&v, m + off, 4);
  return v;
}

inline void encode(uint8_t *m, const request &r) {
  memset(m, 0, IPC_TLS_MSG_SIZE);
  size_t args = (r.args.size() + 3) & ~size_t{3};
  // The fixed 8 words are the 16-byte command header and 16 bytes of alignment padding; a domain
  // adds its 16-byte header. One u32 sent to a domain gives 8 + 1 + 4 = 13.
  uint32_t raw_words = uint32_t(8 + args / 4 + (r.domain ? 4 : 0));
  // The field holds the number of C descriptors plus 2, so one descriptor is written as 3.
  uint32_t c_mode = r.c.empty() ? 0 : uint32_t(r.c.size() + 2);
  put32(m, 0, r.type | uint32_t(r.x.size()) << 16 | uint32_t(r.a.size()) << 20 | uint32_t(r.b.size()) << 24);
  put32(m, 4, raw_words | c_mode << 10 | (r.copies.empty() ? 0 : 0x80000000u));
  size_t pos = 8;
  if (!r.copies.empty()) {
    put32(m, pos, uint32_t(r.copies.size()) << 1);
    pos += 4;
    for (uint32_t h : r.copies) put32(m, pos, h), pos += 4;
  }
  for (const ipc_buffer &b : r.x) {
    // The 39 address bits are split as 32 + 4 + 3: for 0x1234567890 the low word is 0x34567890,
    // bits 32 to 35 are 2 and bits 36 to 38 are 1.
    put32(m, pos, uint32_t(b.size) << 16 | uint32_t(b.addr >> 32 & 15) << 12 | uint32_t(b.addr >> 36 & 7) << 6);
    put32(m, pos + 4, uint32_t(b.addr));
    pos += 8;
  }
  for (const auto *list : {&r.a, &r.b})
    for (const ipc_buffer &b : *list) {
      put32(m, pos, uint32_t(b.size));
      put32(m, pos + 4, uint32_t(b.addr));
      put32(m, pos + 8, uint32_t(b.addr >> 36 & 7) << 2 | uint32_t(b.size >> 32 & 15) << 24 |
                            uint32_t(b.addr >> 32 & 15) << 28);
      pos += 12;
    }
  // The raw length counts from here, before alignment, so the C descriptors are placed from this
  // offset and not from content.
  size_t raw_start = pos;
  size_t content = (pos + 15) & ~size_t{15};
  size_t sfci = content;
  if (r.domain) {
    m[content] = r.domain_cmd;
    m[content + 1] = 0;
    // Covers the 16-byte command header and the padded arguments, but not the domain header
    // itself.
    uint16_t payload = uint16_t(16 + args);
    memcpy(m + content + 2, &payload, 2);
    put32(m, content + 4, r.object);
    sfci += 16;
  }
  put32(m, sfci, IPC_SFCI_MAGIC);
  put32(m, sfci + 8, r.cmd);
  if (!r.args.empty()) memcpy(m + sfci + 16, r.args.data(), r.args.size());
  size_t cpos = raw_start + raw_words * 4;
  for (const ipc_buffer &b : r.c) {
    put32(m, cpos, uint32_t(b.addr));
    put32(m, cpos + 4, uint32_t(b.addr >> 32 & 0xFFFF) | uint32_t(b.size) << 16);
    cpos += 8;
  }
}

// The reply does not say whether it has a domain header, so the caller must pass that in.
inline reply decode(const uint8_t *m, bool domain) {
  reply r;
  uint32_t w1 = get32(m, 4);
  uint32_t raw_words = w1 & 0x3FF;
  size_t pos = 8;
  if (w1 & 0x80000000u) {
    uint32_t hd = get32(m, pos);
    pos += 4;
    for (uint32_t i = 0; i < ((hd >> 1) & 15); i++, pos += 4) r.copies.push_back(get32(m, pos));
    for (uint32_t i = 0; i < ((hd >> 5) & 15); i++, pos += 4) r.moves.push_back(get32(m, pos));
  }
  pos = (pos + 15) & ~size_t{15};
  uint32_t nobj = 0;
  if (domain) {
    nobj = get32(m, pos);
    pos += 16;
  }
  r.result = get32(m, pos + 8);
  pos += 16;
  // Object ids follow the payload and count as raw words: two ids without payload make 8 + 4 + 2 =
  // 14 words and leave 0 bytes.
  size_t raw_bytes = (raw_words - 8 - (domain ? 4 + nobj : 0)) * 4;
  r.raw.assign(m + pos, m + pos + raw_bytes);
  pos += raw_bytes;
  for (uint32_t i = 0; i < nobj; i++, pos += 4) r.objects.push_back(get32(m, pos));
  return r;
}

// One guest thread's message buffer.
struct client {
  alignas(512) uint8_t tls[512] = {};
  guest_context ctx = {};

  // The context points into this very object, so a client must not be copied or moved.
  client() { ctx.tpidrro = reinterpret_cast<uint64_t>(tls); }

  reply send(uint32_t handle, const request &r) {
    encode(tls, r);
    reply out;
    out.kernel_result = ipc_handle_request(&ctx, handle);
    // A refused request leaves its own bytes in the buffer, and a close is not decoded either.
    if (out.kernel_result == 0 && r.type != IPC_TYPE_CLOSE) {
      // Control replies have no domain header, even on a domain session.
      reply d = decode(tls, r.domain && r.type == IPC_TYPE_REQUEST);
      d.kernel_result = 0;
      out = d;
    }
    return out;
  }
  reply call(uint32_t handle, uint32_t cmd, request r = {}) {
    r.cmd = cmd;
    return send(handle, r);
  }
  // A session to a named service through the service manager.
  uint32_t open(const char *name, uint32_t *result = nullptr) {
    uint32_t sm = ipc_connect_named_port("sm:");
    char n[8] = {};
    // A name of 8 characters gets no terminator, which is fine because all 8 bytes are sent.
    strncpy(n, name, 8);
    reply r = call(sm, 1, request().bytes(n, 8));
    if (result) *result = r.result;
    return r.moves.empty() ? 0 : r.moves[0];
  }
  // The sub-interface that command `cmd` returns on a session.
  uint32_t sub(uint32_t handle, uint32_t cmd, request r = {}) {
    reply out = call(handle, cmd, std::move(r));
    // Looks at move handles, so it suits plain sessions; 0 means none came back.
    return out.moves.empty() ? 0 : out.moves[0];
  }
};

}  // namespace ipct
