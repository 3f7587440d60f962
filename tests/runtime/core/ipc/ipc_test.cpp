// Sessions, domains and the service manager over the real kernel handle
// table, driven through messages in a thread's message buffer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/kernel/kernel_objects.h"
#include "core/kernel/kernel_svc.h"
#include "runtime/core/loader/npdm_fixture.h"
#include "runtime/core/ipc/ipc_test_util.h"
#include "support/test_tmp.h"

using ipct::client;
using ipct::reply;
using ipct::request;

namespace {

// Each test builds a request, hands it to the session code through ipc_handle_request or rt_svc,
// and checks the reply bytes, the handles or object ids in it, or how many objects were closed.
// Two small services are registered for this: "ipctest" for the single-threaded tests and "ipcpar"
// for the one that runs many threads. Their children carry a number that shows which object
// answered. The close counters are globals that live across tests, so a test resets its counter
// just before the step it measures. The service access list is global too, and the test that loads
// one leaves it empty.
int g_closed;
// A plain int is enough here, because the tests that read it send their requests from one thread.
// The test with many threads has an atomic counter of its own.
void count_close(service_object *) { g_closed++; }

// The number is stored in the state pointer itself, so there is nothing to free when a child
// closes. Commands other than 0 leave the response as it came.
void child_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  if (req->command == 0) ipc_reply_u32(resp, uint32_t(reinterpret_cast<uintptr_t>(svc->state)));
}

// "ipctest": command 0 returns n children (u32 argument) numbered from the
// second argument; command 1 answers its argument plus one; the object
// closes through count_close.
void test_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  // Set from inside the handler, so the service object counts its close only after a command has
  // reached it. Tests that count closes of the service itself send command 1 first for that
  // reason.
  svc->close = count_close;
  if (req->command == 0) {
    uint32_t n = ipc_arg_u32(req, 0), first = ipc_arg_u32(req, 4);
    for (uint32_t i = 0; i < n; i++) {
      service_object *o = service_new("ipctest.child", child_handler, reinterpret_cast<void *>(uintptr_t(first + i)));
      o->close = count_close;
      // The handler does not know how the child will travel: on a plain session it arrives as a
      // move handle, in a domain as an object id.
      ipc_return_object(resp, o);
    }
  } else if (req->command == 1) {
    ipc_reply_u32(resp, ipc_arg_u32(req, 0) + 1);
  }
}

// Gives "" for an unknown handle or one that is not a session, so a string comparison fails
// instead of the test crashing on a null or wrongly cast object.
const char *service_name(uint32_t handle) {
  kobject *o = handle_get(handle);
  if (!o || o->kind != KOBJ_SESSION) return "";
  return static_cast<service_object *>(static_cast<ksession *>(o)->service)->name;
}

std::string write_file(const std::vector<uint8_t> &bytes) {
  std::string path = test_tmp_template("ipc_npdm_");
  // mkstemp writes the final name into path, so the string returned below names the real file. The
  // caller unlinks it.
  int fd = mkstemp(path.data());
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  return path;
}

// main.npdm with the given client names in its service access list.
std::vector<uint8_t> npdm(const std::vector<std::string> &names) {
  std::vector<std::pair<uint8_t, std::string>> entries;
  for (const std::string &n : names) entries.emplace_back(npdm_client(n), n);
  return npdm_with_access(entries);
}

}  // namespace

IPC_SERVICE("ipctest", test_handler);

TEST(Ipc, ServiceManagerOpensServicesAndTheStub) {
  client c;
  EXPECT_EQ(ipc_connect_named_port("other:"), 0u);
  uint32_t sm = ipc_connect_named_port("sm:");
  ASSERT_NE(sm, 0u);
  EXPECT_STREQ(service_name(sm), "sm:");
  EXPECT_EQ(static_cast<service_object *>(static_cast<ksession *>(handle_get(sm))->service)->use_count, 1);
  EXPECT_EQ(c.call(sm, 0).result, 0u);
  EXPECT_EQ(c.call(sm, 7).result, 0u);

  uint32_t svc = c.open("ipctest");
  ASSERT_NE(svc, 0u);
  EXPECT_STREQ(service_name(svc), "ipctest");
  // 41 goes in and the handler adds one, which shows that the argument and the answer both pass
  // through the message intact.
  EXPECT_EQ(c.call(svc, 1, request().u32(41)).u32(), 42u);

  // A name without a handler gets the logging stub: success and 64 zeros.
  uint32_t stub = c.open("nosuch");
  ASSERT_NE(stub, 0u);
  reply r = c.call(stub, 3, request().u32(0xFFFFFFFF));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.raw, std::vector<uint8_t>(64, 0));
}

TEST(Ipc, AccessListFromProgramDescription) {
  client c;
  std::string path = write_file(npdm({"ipctest", "hid*"}));
  ipc_set_service_access(path.c_str());
  // The length is given because the names are separated by NUL bytes, which would otherwise end
  // the string early: 7 + 1 for "ipctest" and 4 + 1 for "hid*" make 13.
  EXPECT_EQ(std::string(g_sac, g_sac_len), std::string("ipctest\0hid*\0", 13));
  struct tc {
    const char *name;
    uint32_t result;
  };
  // "hid" shows that the star may match nothing, "hid:sys" that it matches a longer tail. "ipctes"
  // is a mere prefix of a listed name without a star, so it must be refused.
  for (tc t : {tc{"ipctest", 0}, tc{"hid", 0}, tc{"hid:sys", 0}, tc{"apm", KRESULT_SERVICE_NOT_ALLOWED},
               tc{"ipctes", KRESULT_SERVICE_NOT_ALLOWED}}) {
    uint32_t result = 99;
    uint32_t h = c.open(t.name, &result);
    EXPECT_EQ(result, t.result) << t.name;
    EXPECT_EQ(h != 0, t.result == 0) << t.name;
  }

  // A missing or damaged file empties the list: everything is allowed.
  ipc_set_service_access("/nonexistent/main.npdm");
  EXPECT_EQ(g_sac_len, 0u);
  EXPECT_NE(c.open("apm"), 0u);
  // Loads the good list again, so that the zero length checked after the damaged file comes from
  // that load and is not left over from the missing file.
  ipc_set_service_access(path.c_str());
  std::vector<uint8_t> bad = npdm({"apm"});
  bad[0xC0] = 7;  // entry runs past the section
  std::string bad_path = write_file(bad);
  ipc_set_service_access(bad_path.c_str());
  // The list is shared by the whole process; ending with it empty lets the later tests open any
  // service.
  EXPECT_EQ(g_sac_len, 0u);
  unlink(path.c_str());
  unlink(bad_path.c_str());
}

TEST(Ipc, BadHandlesAndMissingObjectsLeaveTheMessage) {
  client c;
  for (uint32_t h : {0u, 0x100u, 0x10FFu, 0xFFFF8000u}) {
    // The message is copied after encoding and compared after the call: a request refused at this
    // level must leave the caller's buffer byte for byte as it was. ipc_handle_request is called
    // directly so that nothing else touches the buffer in between.
    ipct::encode(c.tls, request());
    uint8_t before[256];
    memcpy(before, c.tls, 256);
    EXPECT_EQ(ipc_handle_request(&c.ctx, h), KRESULT_INVALID_HANDLE) << h;
    EXPECT_EQ(memcmp(before, c.tls, 256), 0);
  }
  uint32_t w = 0, r = 0;
  kernel_create_event_pair(&w, &r);
  // The event is a live kernel object, so this handle has to be refused for its kind and not
  // because the table has no entry.
  EXPECT_EQ(ipc_handle_request(&c.ctx, r), KRESULT_INVALID_HANDLE);

  uint32_t svc = c.open("ipctest");
  // Control command 0 turns the session into a domain and answers the id that the service itself
  // got there, 1.
  EXPECT_EQ(c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 0}).u32(), 1u);
  // 257 and 0x101 + 256k name object 1 only if ids wrapped at the table's size.
  for (uint32_t id : {0u, 2u, 255u, 256u, 257u, 0x10001u, 0xFFFFFFFFu}) {
    // 2 and 255 fit the table but hold no object yet. 0x10001 is 65537, which is 256 * 256 + 1 and
    // would come out as 1 if the id were cut to the table's size.
    request q{.cmd = 1, .domain = true, .object = id};
    ipct::encode(c.tls, q);
    uint8_t before[256];
    memcpy(before, c.tls, 256);
    EXPECT_EQ(ipc_handle_request(&c.ctx, svc), KRESULT_INVALID_HANDLE) << id;
    EXPECT_EQ(memcmp(before, c.tls, 256), 0);
  }
}

TEST(Ipc, SubInterfacesOnPlainSessionsComeAsMoveHandlesInOrder) {
  client c;
  uint32_t svc = c.open("ipctest");
  // Asks for two children starting at 10, so they answer 10 and 11 and the order of the handles
  // can be checked.
  reply r = c.call(svc, 0, request().u32(2).u32(10));
  ASSERT_EQ(r.moves.size(), 2u);
  EXPECT_EQ(c.call(r.moves[0], 0).u32(), 10u);
  EXPECT_EQ(c.call(r.moves[1], 0).u32(), 11u);
}

TEST(Ipc, DomainsCloneAndReturnObjectIds) {
  client c;
  uint32_t svc = c.open("ipctest");
  reply conv = c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 0});
  EXPECT_EQ(conv.u32(), 1u);
  EXPECT_EQ(conv.raw.size(), 4u);
  // Control command 2 answers with a second session handle to the same domain, passed as a move
  // handle.
  reply clone = c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 2});
  ASSERT_EQ(clone.moves.size(), 1u);
  uint32_t svc2 = clone.moves[0];
  // Only the low 16 bits are compared, so the upper half of the word is left open.
  EXPECT_EQ(c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 3}).u32() & 0xFFFF, 0x8000u);

  // Two objects returned through the clone: ids 2 and 3 after the raw output.
  request make{.cmd = 0, .domain = true, .object = 1};
  make.u32(2).u32(20);
  reply made = c.send(svc2, make);
  EXPECT_EQ(made.result, 0u);
  EXPECT_EQ(made.objects, (std::vector<uint32_t>{2, 3}));
  EXPECT_TRUE(made.moves.empty());
  // The first handle reaches the same objects.
  reply r3 = c.send(svc, request{.cmd = 0, .domain = true, .object = 3});
  // The children were numbered from 20, so the second one, id 3, answers 21.
  EXPECT_EQ(r3.u32(), 21u);

  // A close of an id past the table names no object: object 1 (id 257
  // modulo 256) stays open.
  g_closed = 0;
  c.send(svc, request{.domain = true, .domain_cmd = IPC_DOMAIN_CLOSE, .object = 257});
  EXPECT_EQ(g_closed, 0);
  EXPECT_EQ(c.send(svc, request{.cmd = 1, .domain = true, .object = 1}.u32(41)).u32(), 42u);

  // Closing object 2 calls its close function and frees the id for reuse.
  g_closed = 0;
  c.send(svc, request{.domain = true, .domain_cmd = IPC_DOMAIN_CLOSE, .object = 2});
  EXPECT_EQ(g_closed, 1);
  // The freed id is refused by the kernel result, not by a result inside the message.
  EXPECT_EQ(c.send(svc, request{.cmd = 0, .domain = true, .object = 2}).kernel_result, KRESULT_INVALID_HANDLE);
  request again{.cmd = 0, .domain = true, .object = 1};
  again.u32(1).u32(30);
  // Id 3 is still in use and 4 was never given out, yet the new object must get 2: the lowest free
  // id is taken.
  EXPECT_EQ(c.send(svc, again).objects, (std::vector<uint32_t>{2}));
}

TEST(Ipc, FullDomainRefusesMoreObjectsAndWritesNothingOutside) {
  client c;
  uint32_t svc = c.open("ipctest");
  c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 0});
  // Ids 2..255: 254 objects, in requests of 8.
  uint32_t next = 2;
  while (next <= 255) {
    // The last request is cut so that it ends exactly at 255: 31 requests of 8 bring next from 2
    // to 250, and the remaining one asks for 256 - 250 = 6.
    uint32_t n = 256 - next < 8 ? 256 - next : 8;
    request q{.cmd = 0, .domain = true, .object = 1};
    // Each child is numbered with the id it should receive, so object 255 can later be recognised
    // by its answer 255.
    q.u32(n).u32(next);
    reply r = c.send(svc, q);
    ASSERT_EQ(r.objects.size(), n);
    EXPECT_EQ(r.objects[0], next);
    next += n;
  }
  EXPECT_EQ(c.send(svc, request{.cmd = 0, .domain = true, .object = 255}).u32(), 255u);
  request more{.cmd = 0, .domain = true, .object = 1};
  more.u32(1).u32(1000);
  reply full = c.send(svc, more);
  // The request itself was delivered, so the kernel result is success and the refusal stands in
  // the message's own result.
  EXPECT_EQ(full.kernel_result, 0u);
  EXPECT_EQ(full.result, IPC_RESULT_DOMAIN_FULL);
  EXPECT_TRUE(full.objects.empty());
  // The last entry of the table and the service at id 1 must still answer as before, which shows
  // that the refused object replaced neither.
  EXPECT_EQ(c.send(svc, request{.cmd = 0, .domain = true, .object = 255}).u32(), 255u);
  EXPECT_EQ(c.send(svc, request{.cmd = 1, .domain = true, .object = 1}.u32(5)).u32(), 6u);
}

TEST(Ipc, ClosingTheLastSessionClosesTheServiceOnce) {
  client c;
  uint32_t svc = c.open("ipctest");
  c.call(svc, 1);  // installs the close function
  // Control command 4 also returns a cloned session, here of a plain session and not of a domain.
  reply clone = c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 4});
  ASSERT_EQ(clone.moves.size(), 1u);
  g_closed = 0;
  EXPECT_EQ(c.send(svc, request{.type = IPC_TYPE_CLOSE}).kernel_result, 0u);
  // The clone still refers to the service, so closing the first of the two handles must not close
  // it.
  EXPECT_EQ(g_closed, 0);
  EXPECT_EQ(c.send(clone.moves[0], request{.type = IPC_TYPE_CLOSE}).kernel_result, 0u);
  EXPECT_EQ(g_closed, 1);
}

// A domain session's objects (its service among them) live in the domain:
// closing the session itself releases none of them.
TEST(Ipc, ClosingADomainSessionReleasesNotItsService) {
  client c;
  uint32_t svc = c.open("ipctest");
  c.call(svc, 1);  // installs the close function
  ASSERT_EQ(c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 0}).u32(), 1u);
  request make{.cmd = 0, .domain = true, .object = 1};
  make.u32(1).u32(40);
  ASSERT_EQ(c.send(svc, make).objects, (std::vector<uint32_t>{2}));
  g_closed = 0;
  EXPECT_EQ(c.send(svc, request{.type = IPC_TYPE_CLOSE}).kernel_result, 0u);
  // The service and the child with id 2 both close through count_close, so a zero covers both of
  // them.
  EXPECT_EQ(g_closed, 0);
}

TEST(Ipc, OtherTypesAndBadMagicStillAnswer) {
  client c;
  uint32_t svc = c.open("ipctest");
  // A message type without a meaning here is answered with an empty success, not with a kernel
  // error.
  reply r = c.send(svc, request{.type = 9});
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(r.raw.empty());
  request q{.cmd = 1};
  ipct::encode(c.tls, q.u32(0));
  // With no handles or descriptors the 8 header bytes are padded to 16, so the magic is at 16 and
  // the first argument 16 bytes later, at 32.
  ipct::put32(c.tls, 16, 0x12345678);  // SFCI magic
  ipct::put32(c.tls, 32, 7);
  EXPECT_EQ(ipc_handle_request(&c.ctx, svc), 0u);
  // The argument became 7 after encoding, so an 8 shows that the command ran on it in spite of the
  // wrong magic.
  EXPECT_EQ(ipct::decode(c.tls, false).u32(), 8u);
}

TEST(Ipc, UserBufferRepliesAreCutAtTheirSize) {
  long page = sysconf(_SC_PAGESIZE);
  uint8_t *p = static_cast<uint8_t *>(
      mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  // The second page is made inaccessible, so touching a single byte past a buffer that ends at the
  // page boundary stops the test with a fault.
  mprotect(p + page, size_t(page), PROT_NONE);
  client c;
  uint32_t svc = c.open("nosuch");  // the stub answers 64 bytes
  uint8_t *buf = p + page - 48;
  uint8_t full[256];
  // encode clears a whole message area, which would run into the closed page, so the request is
  // built elsewhere. Its 8 + 8 * 4 = 40 bytes fit into the 48 that are copied.
  ipct::encode(full, request{.cmd = 1});
  memcpy(buf, full, 48);
  c.ctx.tpidrro = reinterpret_cast<uint64_t>(buf);
  EXPECT_EQ(ipc_handle_request_sized(&c.ctx, svc, 48), 0u);
  // The header still announces the full reply, 16 payload words plus the fixed 8, although the
  // buffer ends after 16 of the 64 payload bytes.
  EXPECT_EQ(ipct::get32(buf, 4), 16u + 8);
  EXPECT_EQ(ipct::get32(buf, 16), IPC_SFCO_MAGIC);

  // The same through the kernel call, which passes the buffer's size on.
  memcpy(buf, full, 48);
  // A value that is no usable address: the call has to work on the buffer from x0, and afterwards
  // the register must hold this value again.
  uint64_t tls_before = c.ctx.tpidrro = 0x1234;
  // The call takes the buffer in x0, its size in x1 and the session in x2, and returns its result
  // in x0.
  c.ctx.x[0] = reinterpret_cast<uint64_t>(buf);
  c.ctx.x[1] = 48;
  c.ctx.x[2] = svc;
  rt_svc(&c.ctx, 0x22, 0);
  EXPECT_EQ(c.ctx.x[0], 0u);
  EXPECT_EQ(c.ctx.tpidrro, tls_before);
  EXPECT_EQ(ipct::get32(buf, 16), IPC_SFCO_MAGIC);
  munmap(p, size_t(2 * page));
}

TEST(Ipc, MalformedRequestsAtTheEndOfTheAreaStayInside) {
  long page = sysconf(_SC_PAGESIZE);
  uint8_t *p = static_cast<uint8_t *>(
      mmap(nullptr, size_t(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  mprotect(p + page, size_t(page), PROT_NONE);
  client c;
  uint32_t stub = c.open("nosuch");
  uint32_t dom = c.open("ipctest");
  // Must come before tpidrro is moved below: send encodes into the client's own buffer, while the
  // handler reads wherever tpidrro points.
  c.send(dom, request{.type = IPC_TYPE_CONTROL, .cmd = 0});
  uint8_t *tls = p + page - IPC_TLS_MSG_SIZE;
  c.ctx.tpidrro = reinterpret_cast<uint64_t>(tls);
  struct tc {
    const char *what;
    uint32_t handle;
    std::vector<uint32_t> words;
  };
  // Word 0 holds the descriptor counts in fields of four bits, and word 1 the raw length in its
  // low ten bits. 0x3FF there claims 1023 words, or 4092 bytes, far more than the message area
  // has.
  const tc cases[] = {
      {"every count at 15", stub, {0xFFFF0004, 0xFFFFFFFF, 0xFFFFFFFF}},
      {"15 C descriptors past the end", stub, {0x00000004, 0x00003FFF}},
      {"255 domain inputs", dom, {0x00000004, 0x3FF, 0, 0, 0x0000FF01, 1, 0, 0, IPC_SFCI_MAGIC, 0, 1, 0}},
      {"domain header at the last word", dom, {0x0FFF0004, 0x3FF}},
  };
  for (const tc &t : cases) {
    // Whatever is read beyond the words of the case is all ones, so stray counts, sizes and
    // addresses are as large as they can be.
    memset(tls, 0xFF, IPC_TLS_MSG_SIZE);
    memcpy(tls, t.words.data(), t.words.size() * 4);
    uint32_t r = ipc_handle_request(&c.ctx, t.handle);
    // Either answer will do; what counts is that the call returns without touching the closed
    // page.
    EXPECT_TRUE(r == 0 || r == KRESULT_INVALID_HANDLE) << t.what;
  }
  munmap(p, size_t(2 * page));
}

namespace {

std::atomic<int> g_par_closed{0};
void par_close(service_object *) { g_par_closed.fetch_add(1); }

// "ipcpar": command 0 returns one child that answers the u32 it was made
// with; the children count their closes.
void par_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  if (req->command != 0) return;
  service_object *o =
      service_new("ipcpar.child", child_handler, reinterpret_cast<void *>(uintptr_t(ipc_arg_u32(req, 0))));
  o->close = par_close;
  ipc_return_object(resp, o);
}

}  // namespace

IPC_SERVICE("ipcpar", par_handler);

// Clones of one domain session exist so that several threads can send
// requests at once; every object must still get an id of its own, and each
// id must reach the object it was given for until it is closed.
TEST(Ipc, ClonesOfOneDomainUsedFromManyThreadsKeepTheirObjectsApart) {
  client c;
  uint32_t svc = c.open("ipcpar");
  ASSERT_NE(svc, 0u);
  // Converted before cloning, so that the clones made below all lead into this one domain.
  c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 0});
  enum { THREADS = 8, ROUNDS = 3000 };
  uint32_t clones[THREADS];
  for (uint32_t &h : clones) {
    reply r = c.send(svc, request{.type = IPC_TYPE_CONTROL, .cmd = 2});
    ASSERT_EQ(r.moves.size(), 1u);
    h = r.moves[0];
  }
  g_par_closed = 0;
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++)
    threads.emplace_back([&, t] {
      // Each thread needs its own message buffer and context, since the request and its reply
      // share that buffer.
      client me;
      ready.fetch_add(1);
      // Spins until all threads have arrived, so that their requests really overlap.
      while (ready.load() < THREADS) {
      }
      for (uint32_t i = 0; i < ROUNDS; i++) {
        // Unique over the whole test, because ROUNDS stays below 65536: thread 3 in round 5 sends
        // 0x30005. An answer meant for another thread or round is therefore noticed.
        const uint32_t mine = uint32_t(t) << 16 | i;
        request make{.cmd = 0, .domain = true, .object = 1};
        reply made = me.send(clones[t], make.u32(mine));
        if (made.objects.size() != 1) {
          wrong.fetch_add(1);
          continue;
        }
        const uint32_t id = made.objects[0];
        reply asked = me.send(clones[t], request{.cmd = 0, .domain = true, .object = id});
        if (asked.kernel_result != 0 || asked.u32() != mine) wrong.fetch_add(1);
        // Closing in every round keeps at most one object per thread alive, so the 24000 children
        // never fill the domain.
        me.send(clones[t], request{.domain = true, .domain_cmd = IPC_DOMAIN_CLOSE, .object = id});
      }
    });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each child must be closed exactly once: 8 * 3000 = 24000. A lost object lowers the count and a
  // double close raises it.
  EXPECT_EQ(g_par_closed.load(), THREADS * ROUNDS);
}
