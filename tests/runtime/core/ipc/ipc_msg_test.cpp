// The message format against byte vectors written by hand from its bit
// layout, malformed messages placed against guard pages, and the service
// access list of a program description.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/ipc/ipc_msg.h"
#include "runtime/core/loader/npdm_fixture.h"

namespace {

// A buffer of `size` bytes that ends (or starts) right at an inaccessible
// page, so a read or write outside it faults.
class guarded {
 public:
  guarded(size_t size, bool at_end = true) {
    page_ = size_t(sysconf(_SC_PAGESIZE));
    size_t span = (size + page_ - 1) / page_ * page_;
    base_ = static_cast<uint8_t *>(
        mmap(nullptr, span + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    total_ = span + 2 * page_;
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + page_ + span, page_, PROT_NONE);
    data_ = at_end ? base_ + page_ + span - size : base_ + page_;
  }
  ~guarded() { munmap(base_, total_); }
  uint8_t *data() { return data_; }

 private:
  size_t page_, total_;
  uint8_t *base_, *data_;
};

void put_words(uint8_t *p, const std::vector<uint32_t> &w) { memcpy(p, w.data(), w.size() * 4); }

std::vector<uint32_t> words_of(const uint8_t *p, size_t n) {
  std::vector<uint32_t> w(n);
  memcpy(w.data(), p, n * 4);
  return w;
}

}  // namespace

TEST(IpcMessage, RequestWithEveryBufferKindAndHandles) {
  // type 4; 1 X, 1 A, 1 B; 12 raw words, C mode 4 (two C), handle descriptor;
  // pid, one copy and one move handle. The B descriptors end at word 15, so
  // the raw content starts after 4 bytes of padding at byte 64.
  const std::vector<uint32_t> w = {
      0x01110004, 0x8000100C,
      0x00000023, 0x55667788, 0x11223344,  // pid, 1 copy, 1 move; pid
      0x00000101, 0x00000102,              // copy, move
      0x0040A043, 0x87654320,              // X: size 0x40, addr 0x1A87654320, counter bits set
      0x00000010, 0x90000100, 0x0200001D,  // A: size 0x200000010, addr 0x7090000100, mode 1
      0x00000080, 0x00002000, 0x30000000,  // B: size 0x80, addr 0x300002000
      0x00000000,                          // padding to 16 bytes
      0x49434653, 0x00000000, 0x00001234, 0x00000000,  // SFCI, command 0x1234
      0xAABBCCDD, 0x11111111, 0x22222222, 0x33333333,  // arguments
      0, 0, 0,                                         // rest of the raw section
      0x98765400, 0x01001234,                          // C: addr 0x123498765400, size 0x100
      0x00000020, 0x00000000,                          // C: addr 0x20, size 0
  };
  uint8_t msg[256] = {};
  put_words(msg, w);
  ipc_request req;
  ipc_parse_info info;
  ipc_parse_request(msg, sizeof msg, false, &req, &info);

  EXPECT_EQ(req.type, 4u);
  EXPECT_EQ(req.command, 0x1234u);
  EXPECT_EQ(info.sfci_magic, IPC_SFCI_MAGIC);
  EXPECT_EQ(req.pid, 0x1122334455667788ull);
  ASSERT_EQ(req.copy_count, 1);
  ASSERT_EQ(req.move_count, 1);
  EXPECT_EQ(req.copy_handles[0], 0x101u);
  EXPECT_EQ(req.move_handles[0], 0x102u);
  ASSERT_EQ(req.x_count, 1);
  EXPECT_EQ(req.x[0].addr, 0x1A87654320ull);
  EXPECT_EQ(req.x[0].size, 0x40u);
  ASSERT_EQ(req.a_count, 1);
  EXPECT_EQ(req.a[0].addr, 0x7090000100ull);
  EXPECT_EQ(req.a[0].size, 0x200000010ull);
  ASSERT_EQ(req.b_count, 1);
  EXPECT_EQ(req.b[0].addr, 0x300002000ull);
  EXPECT_EQ(req.b[0].size, 0x80u);
  ASSERT_EQ(req.c_count, 2);
  EXPECT_EQ(req.c[0].addr, 0x123498765400ull);
  EXPECT_EQ(req.c[0].size, 0x100u);
  EXPECT_EQ(req.c[1].addr, 0x20u);
  EXPECT_EQ(req.c[1].size, 0u);
  EXPECT_EQ(req.data, msg + 80);
  EXPECT_EQ(req.data_size, 16u);
  uint32_t first;
  memcpy(&first, req.data, 4);
  EXPECT_EQ(first, 0xAABBCCDDu);
  EXPECT_FALSE(info.past_end);
  EXPECT_FALSE(info.dropped);
}

TEST(IpcMessage, DomainRequestWithInputObjects) {
  const std::vector<uint32_t> w = {
      0x00000004, 0x00000010, 0, 0,
      0x00180201, 0x00000005, 0, 0,                    // send, 2 inputs, payload 24, object 5
      0x49434653, 0x00000000, 0x00000007, 0x00000000,  // SFCI, command 7
      0xCAFEF00D, 0x00000001,                          // arguments
      0x00000003, 0x00000004,                          // input object ids
      0, 0,
  };
  uint8_t msg[256] = {};
  put_words(msg, w);
  ipc_request req;
  ipc_parse_info info;
  ipc_parse_request(msg, sizeof msg, true, &req, &info);
  EXPECT_EQ(info.domain_command, IPC_DOMAIN_SEND);
  EXPECT_EQ(req.domain_object_id, 5u);
  ASSERT_EQ(req.domain_count, 2);
  EXPECT_EQ(req.domain_objects[0], 3u);
  EXPECT_EQ(req.domain_objects[1], 4u);
  EXPECT_EQ(req.command, 7u);
  EXPECT_EQ(info.sfci_magic, IPC_SFCI_MAGIC);
  EXPECT_EQ(req.data, msg + 48);
  EXPECT_EQ(req.data_size, 32u);

  // The same bytes on a session that is not a domain read the domain header
  // as the SFCI header.
  ipc_parse_request(msg, sizeof msg, false, &req, &info);
  EXPECT_EQ(info.sfci_magic, 0x00180201u);
  EXPECT_EQ(req.domain_count, 0);
}

TEST(IpcMessage, DataSizeFollowsRawWords) {
  struct tc {
    uint32_t raw_words;
    uint32_t data_size;
  };
  for (tc c : {tc{0, 0}, tc{8, 0}, tc{9, 4}, tc{16, 32}}) {
    uint8_t msg[256] = {};
    put_words(msg, {4, c.raw_words, 0, 0, IPC_SFCI_MAGIC, 0, 1, 0});
    ipc_request req;
    ipc_parse_info info;
    ipc_parse_request(msg, sizeof msg, false, &req, &info);
    EXPECT_EQ(req.data_size, c.data_size) << c.raw_words;
    EXPECT_EQ(req.data, msg + 32);
  }
}

TEST(IpcMessage, MoreThanEightOfAKindAreSkippedKeepingOffsets) {
  // 15 copy and 15 move handles, 15 X, 15 A, 15 B and C mode 15 (13 C) in a
  // user buffer large enough for all of them.
  std::vector<uint32_t> w = {0x0FFF0004, 0x80003C00 | 20, 0x1FE};
  for (uint32_t i = 0; i < 15; i++) w.push_back(0x200 + i);
  for (uint32_t i = 0; i < 15; i++) w.push_back(0x300 + i);
  for (uint32_t i = 0; i < 15; i++) w.insert(w.end(), {(i + 1) << 16, 0x1000 * (i + 1)});
  for (uint32_t k = 0; k < 2; k++)
    for (uint32_t i = 0; i < 15; i++) w.insert(w.end(), {0x10 * (i + 1), 0x100000 * (k + 1) + i, 0});
  while ((w.size() * 4) % 16) w.push_back(0);
  size_t raw_begin = 3 + 30 + 30 + 90;
  w.insert(w.end(), {IPC_SFCI_MAGIC, 0, 99, 0});
  while (w.size() < raw_begin + 20) w.push_back(0);
  for (uint32_t i = 0; i < 13; i++) w.insert(w.end(), {0xC000 + i, (i + 1) << 16});

  guarded g(w.size() * 4);
  put_words(g.data(), w);
  ipc_request req;
  ipc_parse_info info;
  ipc_parse_request(g.data(), w.size() * 4, false, &req, &info);
  EXPECT_TRUE(info.dropped);
  EXPECT_FALSE(info.past_end);
  ASSERT_EQ(req.copy_count, 8);
  ASSERT_EQ(req.move_count, 8);
  EXPECT_EQ(req.copy_handles[7], 0x207u);
  EXPECT_EQ(req.move_handles[0], 0x300u);
  ASSERT_EQ(req.x_count, 8);
  EXPECT_EQ(req.x[7].addr, 0x8000u);
  EXPECT_EQ(req.x[7].size, 8u);
  ASSERT_EQ(req.a_count, 8);
  EXPECT_EQ(req.a[0].addr, 0x100000u);
  EXPECT_EQ(req.a[7].size, 0x80u);
  ASSERT_EQ(req.b_count, 8);
  EXPECT_EQ(req.b[0].addr, 0x200000u);
  EXPECT_EQ(req.command, 99u);
  ASSERT_EQ(req.c_count, 8);
  EXPECT_EQ(req.c[0].addr, 0xC000u);
  EXPECT_EQ(req.c[7].addr, 0xC007u);
  EXPECT_EQ(req.c[7].size, 8u);
}

TEST(IpcMessage, MalformedMessagesStayInsideTheirBuffer) {
  struct tc {
    const char *what;
    std::vector<uint32_t> words;
    size_t size;
    bool domain;
  };
  const tc cases[] = {
      {"every count at 15", {0xFFFF0004, 0xFFFFFFFF, 0xFFFFFFFF}, 256, false},
      {"every count at 15 in a 12-byte user buffer", {0xFFFF0004, 0xFFFFFFFF, 0xFFFFFFFF}, 12, false},
      {"255 domain inputs, payload 0xFFFF", {0x00000004, 0x3FF, 0, 0, 0xFFFFFF01, 7}, 256, true},
      {"domain header cut off", {0x00000004, 0x3FF, 0, 0, 0xFFFFFF01}, 20, true},
      // The object id's 4 bytes at 20 end 1 byte past a 23-byte message.
      {"object id 1 byte past the end", {0x00000004, 0x3FF, 0, 0, 0x00000001, 0x00AABBCC}, 23, true},
      {"three bytes", {0x0FFF0004}, 3, false},
      {"nothing", {}, 0, false},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.what);
    guarded g(c.size ? c.size : 1);
    uint8_t *msg = g.data() + (c.size ? 0 : 1);
    std::vector<uint32_t> w = c.words;
    w.resize((c.size + 3) / 4);
    if (c.size) memcpy(msg, w.data(), c.size);
    ipc_request req;
    ipc_parse_info info;
    ipc_parse_request(msg, c.size, c.domain, &req, &info);
    EXPECT_LE(req.x_count, 8);
    EXPECT_LE(req.c_count, 8);
    EXPECT_LE(req.domain_count, 8);
    EXPECT_GE(req.data, msg);
    EXPECT_LE(req.data + req.data_size, msg + c.size);
    if (c.size >= 8) EXPECT_TRUE(info.past_end);
    if (c.size == 23) EXPECT_EQ(req.domain_object_id, 0u);
  }
}

TEST(IpcMessage, ResponseWithHandles) {
  ipc_response r = {};
  r.result = 0x1234;
  const uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
  memcpy(r.raw, raw, 6);
  r.raw_size = 6;
  r.copy_handles[0] = 0x105;
  r.copy_count = 1;
  r.move_handles[0] = 0x106;
  r.move_handles[1] = 0x107;
  r.move_count = 2;
  uint8_t msg[512];
  memset(msg, 0xEE, sizeof msg);
  size_t need = ipc_write_response(msg, sizeof msg, &r, false, nullptr, 0);
  const std::vector<uint32_t> expect = {
      0x00000000, 0x8000000A,                          // 2 + 8 raw words, handles follow
      0x00000042, 0x00000105, 0x00000106, 0x00000107,  // 1 copy, 2 move
      0, 0,                                            // padding to 16 bytes
      IPC_SFCO_MAGIC, 0, 0x1234, 0,                    // SFCO, result
      0x04030201, 0x00000605,
  };
  EXPECT_EQ(words_of(msg, expect.size()), expect);
  EXPECT_EQ(need, 54u);
  for (size_t i = 54; i < 256; i++) ASSERT_EQ(msg[i], 0) << i;
  for (size_t i = 256; i < 512; i++) ASSERT_EQ(msg[i], 0xEE) << i;
}

TEST(IpcMessage, DomainResponseWithObjects) {
  ipc_response r = {};
  r.raw[0] = 1;
  r.raw_size = 4;
  const uint32_t ids[2] = {2, 3};
  uint8_t msg[256];
  memset(msg, 0xEE, sizeof msg);
  ipc_write_response(msg, sizeof msg, &r, true, ids, 2);
  const std::vector<uint32_t> expect = {
      0x00000000, 0x0000000F,  // 1 + 8 + 4 + 2 raw words
      0, 0,
      0x00000002, 0, 0, 0,     // domain header: two objects
      IPC_SFCO_MAGIC, 0, 0, 0,
      0x00000001,              // raw output
      0x00000002, 0x00000003,  // object ids
      0,
  };
  EXPECT_EQ(words_of(msg, expect.size()), expect);
}

TEST(IpcMessage, ResponseIsCutAtItsBuffer) {
  ipc_response r = {};
  r.raw_size = 512;
  memset(r.raw, 0x5A, sizeof r.raw);
  r.copy_count = 8;
  for (int i = 0; i < 8; i++) r.copy_handles[i] = 0x200 + i;
  for (size_t size : {size_t{20}, size_t{256}}) {
    SCOPED_TRACE(size);
    guarded g(size);
    size_t need = ipc_write_response(g.data(), size, &r, false, nullptr, 0);
    EXPECT_GT(need, size);
    const std::vector<uint32_t> head = {0, 0x80000000u | (128 + 8), 8u << 1, 0x200, 0x201};
    EXPECT_EQ(words_of(g.data(), 5), head);
  }
}

namespace {

std::vector<uint8_t> npdm(const std::vector<std::pair<uint8_t, std::string>> &entries) {
  return npdm_with_access(entries);
}

uint8_t client(const std::string &name) { return npdm_client(name); }

}  // namespace

TEST(IpcServiceAccess, ClientEntriesAreKeptServerEntriesSkipped) {
  auto f = npdm({{client("fsp-srv"), "fsp-srv"}, {0x80 | 3, "test"}, {client("hid*"), "hid*"}});
  char out[IPC_SAC_MAX + 2];
  uint32_t len = 99;
  ASSERT_TRUE(ipc_parse_service_access(f.data(), f.size(), out, &len));
  EXPECT_EQ(std::string(out, len), std::string("fsp-srv\0hid*\0", 13));

  struct tc {
    const char *name;
    bool allowed;
  };
  for (tc c : {tc{"hid", true}, tc{"hid:sys", true}, tc{"hi", false}, tc{"fsp-srv", true}, tc{"fsp-srv2", false},
               tc{"fsp", false}, tc{"test", false}})
    EXPECT_EQ(ipc_service_allowed(out, len, c.name), c.allowed) << c.name;
  EXPECT_TRUE(ipc_service_allowed(out, 0, "anything"));
  EXPECT_TRUE(ipc_service_allowed("*", 2, "anything"));
}

// The names and their terminators may fill the list to its last byte, in
// an out buffer of exactly the documented size; one byte more is refused.
TEST(IpcServiceAccess, TheListFillsItsBufferExactly) {
  for (size_t last : {5u, 6u}) {
    std::vector<std::pair<uint8_t, std::string>> names;
    for (int i = 0; i < 113; i++) names.push_back({7, "svc" + std::to_string(10000 + i)});  // 1017 bytes
    names.push_back({uint8_t(last - 1), std::string(last, 'z')});
    const auto f = npdm(names);
    guarded out(IPC_SAC_MAX + 2);
    uint32_t len = 99;
    const bool ok = ipc_parse_service_access(f.data(), f.size(), reinterpret_cast<char *>(out.data()), &len);
    EXPECT_EQ(ok, last == 5) << last;
    EXPECT_EQ(len, last == 5 ? uint32_t(IPC_SAC_MAX + 1) : 0u) << last;
  }
}

TEST(IpcServiceAccess, BadFilesLeaveTheListEmpty) {
  std::vector<std::pair<uint8_t, std::string>> many;
  for (int i = 0; i < 114; i++) many.push_back({7, "svc" + std::to_string(10000 + i)});  // 9 bytes each
  auto too_long = npdm(many);  // 1026 bytes of names
  many.pop_back();
  auto just = npdm(many);  // 1017 bytes
  auto past = npdm({{client("apm"), "apm"}, {7, "lm"}});
  auto short_file = npdm({{client("apm"), "apm"}});
  short_file.resize(100);
  auto magic = npdm({{client("apm"), "apm"}});
  magic[0] = 'X';
  auto aci = npdm({{client("apm"), "apm"}});
  memcpy(aci.data() + 0x80, "ACIX", 4);
  auto sac_out = npdm({{client("apm"), "apm"}});
  uint32_t far = 0x10000;
  memcpy(sac_out.data() + 0x80 + 0x28, &far, 4);

  char out[IPC_SAC_MAX + 2];
  uint32_t len = 0;
  EXPECT_TRUE(ipc_parse_service_access(just.data(), just.size(), out, &len));
  EXPECT_EQ(len, 113u * 9);
  struct tc {
    const char *what;
    const std::vector<uint8_t> *file;
  };
  for (tc c : {tc{"over-long list", &too_long}, tc{"entry past the section", &past}, tc{"short", &short_file},
               tc{"no META", &magic}, tc{"no ACI0", &aci}, tc{"section outside", &sac_out}}) {
    len = 99;
    EXPECT_FALSE(ipc_parse_service_access(c.file->data(), c.file->size(), out, &len)) << c.what;
    EXPECT_EQ(len, 0u) << c.what;
  }
}
