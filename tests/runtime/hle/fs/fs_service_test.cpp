// The "fsp-srv" service through its registered handler: request records in,
// responses and sub-interfaces out, as the IPC layer hands them over.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hle/fs/hle_fs.h"
#include "hle/fs/hle_fs_save.h"
#include "core/ipc/ipc.h"
#include "core/boot/rt_romfs.h"
#include "runtime/hle/fs/fs_test_util.h"


namespace {

uint64_t addr_of(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// Builds one request in place. The setters return the temporary itself, so "call c =
// call(n).on(obj)" keeps a copy whose req.data still points into the temporary's args. Read only
// the response from such a copy and don't send it again.
struct call {
  ipc_request req{};
  ipc_response resp{};
  uint8_t args[64] = {};
  explicit call(uint32_t cmd) {
    req.type = IPC_TYPE_REQUEST;
    req.command = cmd;
    req.data = args;
    // The handler is told of all 64 bytes however few are set, so an argument left out arrives as
    // zero.
    req.data_size = sizeof args;
  }
  // off is a byte offset into args with no bounds check, so off + 4 must stay within 64. memcpy
  // allows any alignment.
  call &u32(uint32_t off, uint32_t v) {
    memcpy(args + off, &v, 4);
    return *this;
  }
  call &u64(uint32_t off, uint64_t v) {
    memcpy(args + off, &v, 8);
    return *this;
  }
  // Paths travel in X buffers sized to the text, without a NUL.
  call &x(const std::string &s) {
    // Only the address is stored, so the string has to live until on() has run. A literal passed
    // to x() meets this, because its temporary lasts to the end of the full expression. The order
    // of x() calls is the order the handler sees.
    req.x[req.x_count++] = {addr_of(s.data()), s.size()};
    return *this;
  }
  call &a(const void *p, size_t n) {
    req.a[req.a_count++] = {addr_of(p), n};
    return *this;
  }
  call &b(void *p, size_t n) {
    req.b[req.b_count++] = {addr_of(p), n};
    return *this;
  }
  call &on(service_object *svc) {
    svc->handler(svc, &req, &resp);
    return *this;
  }
  // Copies the first 8 bytes without looking at result or raw_size, so check the result separately
  // where failure matters.
  uint64_t out_u64() const {
    uint64_t v;
    memcpy(&v, resp.raw, 8);
    return v;
  }
  uint32_t out_u32() const {
    uint32_t v;
    memcpy(&v, resp.raw, 4);
    return v;
  }
};

class FsService : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = fs_test_folder("fs-service");
    // Set before fs_reset() and the first request, so that save folders land under base_, which
    // TearDown deletes.
    setenv("CORVHOST_SAVE_DIR", (base_ + "/save").c_str(), 1);
    fs_reset();
    handler_ = service_handler_for("fsp-srv");
    // A fatal failure here makes gtest skip the test body, so no test runs with a null srv_.
    // TearDown still runs.
    ASSERT_NE(handler_, nullptr);
    srv_ = service_new("fsp-srv", handler_, nullptr);
  }
  void TearDown() override {
    fs_reset();
    unsetenv("CORVHOST_SAVE_DIR");
    fs_test_run("rm -rf '" + base_ + "'");
  }
  // The one object a call returned.
  static service_object *returned(const call &c, const char *name) {
    // ASSERT macros need a void function, so this one uses EXPECT and returns null when there
    // isn't exactly one object. Callers that go on to use the object assert on it themselves.
    EXPECT_EQ(c.resp.result, 0u);
    EXPECT_EQ(c.resp.object_count, 1);
    if (c.resp.object_count != 1) return nullptr;
    EXPECT_STREQ(c.resp.objects[0]->name, name);
    return c.resp.objects[0];
  }
  static void release(service_object *obj) {
    if (obj && obj->close) obj->close(obj);
  }
  std::string base_;
  service_handler handler_ = nullptr;
  service_object *srv_ = nullptr;
};

TEST_F(FsService, SaveDataRoundTrip) {
  // The save id sits at byte 32, and id 5 maps to the folder save_5.
  call open_save = call(51).u32(32, 5).on(srv_);
  service_object *fs = returned(open_save, "IFileSystem");
  ASSERT_TRUE(fs);
  const std::string root = base_ + "/save/save_5";

  const std::string path = "/slot0.bin", dir = "/dir", bad = "/../escape";
  EXPECT_EQ(call(2).x(dir).on(fs).resp.result, 0u);
  // The size to create is at byte 8, hence the 8-byte file found in the working tree below.
  EXPECT_EQ(call(0).x(path).u64(8, 8).on(fs).resp.result, 0u);
  EXPECT_EQ(call(0).x(path).u64(8, 8).on(fs).resp.result, FS_PATH_EXISTS);
  // Changes go to the working tree until the commit.
  EXPECT_EQ(fs_test_read(root + ".working" + path).size(), 8u);
  EXPECT_FALSE(fs_test_exists(root + path));
  call type = call(7).x(dir).on(fs);
  EXPECT_EQ(type.resp.result, 0u);
  EXPECT_EQ(type.out_u32(), 0u);
  EXPECT_EQ(call(7).x(path).on(fs).out_u32(), 1u);
  EXPECT_EQ(call(7).x("/none").on(fs).resp.result, FS_PATH_NOT_FOUND);
  EXPECT_EQ(call(7).x(bad).on(fs).resp.result, FS_PATH_NOT_FOUND);
  EXPECT_EQ(call(11).on(fs).out_u64(), 0x40000000u);

  // A path in an A buffer when there is no X buffer.
  call open = call(8).a(path.data(), path.size()).u32(0, 3).on(fs);
  service_object *file = returned(open, "IFile");
  ASSERT_TRUE(file);
  // sizeof counts the closing NUL, 18 bytes in all, so the write grows the 8-byte file and the
  // text read back can be compared as a C string.
  const char text[] = "saved by the game";
  EXPECT_EQ(call(1).a(text, sizeof text).u64(8, 0).u64(16, sizeof text).on(file).resp.result, 0u);
  EXPECT_FALSE(fs_test_exists(root + path)); // not committed yet
  char back[64] = {};
  // Asks for 1000 bytes with a 64-byte buffer; the file ends first, so the count returned is 18.
  call rd = call(0).b(back, sizeof back).u64(8, 0).u64(16, 1000).on(file);
  EXPECT_EQ(rd.resp.result, 0u);
  EXPECT_EQ(rd.out_u64(), sizeof text);
  EXPECT_STREQ(back, text);
  EXPECT_EQ(call(0).u64(8, 0).u64(16, 4).on(file).resp.result, FS_INVALID_READ); // no buffer
  EXPECT_EQ(call(4).on(file).out_u64(), sizeof text);
  // SetSize's new size is its first argument; what follows it is not read.
  EXPECT_EQ(call(3).u64(0, 5).u64(8, 0).on(file).resp.result, 0u);
  EXPECT_EQ(call(4).on(file).out_u64(), 5u);
  EXPECT_EQ(call(3).u64(0, sizeof text).u64(8, 3).on(file).resp.result, 0u);
  EXPECT_EQ(call(4).on(file).out_u64(), sizeof text);
  // Cutting the file to 5 bytes dropped the rest of the text, and growing it doesn't bring that
  // back. It is written again so the commit can be compared over all 18 bytes.
  EXPECT_EQ(call(1).a(text, sizeof text).u64(8, 0).u64(16, sizeof text).on(file).resp.result, 0u);
  release(file);

  EXPECT_EQ(call(10).on(fs).resp.result, 0u);
  auto committed = fs_test_read(root + path);
  EXPECT_EQ(std::string(committed.begin(), committed.end()), std::string(text, sizeof text));


  // Renames check both paths.
  EXPECT_EQ(call(5).x(path).x(bad).on(fs).resp.result, FS_PATH_NOT_FOUND);
  EXPECT_EQ(call(5).x(bad).x(path).on(fs).resp.result, FS_PATH_NOT_FOUND);
  EXPECT_EQ(call(5).x(path).x("/dir/moved.bin").on(fs).resp.result, 0u);
  EXPECT_TRUE(fs_test_exists(root + ".working/dir/moved.bin"));
  EXPECT_EQ(call(10).on(fs).resp.result, 0u);
  EXPECT_TRUE(fs_test_exists(root + "/dir/moved.bin"));

  call od = call(9).x(dir).u32(0, 3).on(fs);
  service_object *d = returned(od, "IDirectory");
  ASSERT_TRUE(d);
  EXPECT_EQ(call(1).on(d).out_u64(), 1u);
  std::vector<uint8_t> entries(1000);
  call dr = call(0).b(entries.data(), entries.size()).on(d);
  EXPECT_EQ(dr.out_u64(), 1u);
  EXPECT_STREQ(reinterpret_cast<const char *>(entries.data()), "moved.bin");
  // The entry's type byte is 1, the value command 7 gave for a file.
  EXPECT_EQ(entries[772], 1);
  // The directory object keeps its position, so a second read finds nothing left.
  EXPECT_EQ(call(0).b(entries.data(), entries.size()).on(d).out_u64(), 0u);
  release(d);
  release(fs);
}

TEST_F(FsService, ServiceCommands) {
  struct row {
    uint32_t cmd;
    uint32_t result;
    uint32_t raw_size; // at least
  } rows[] = {
      {1, 0, 0}, {22, 0, 0}, {1003, 0, 0}, {1005, 0, 4}, {1011, 0, 16}, {202, FS_NOT_AVAILABLE, 0}, {4242, 0, 0},
  };
  for (const row &r : rows) {
    call c = call(r.cmd).u64(8, 0x0100000000001234).on(srv_);
    EXPECT_EQ(c.resp.result, r.result) << r.cmd;
    EXPECT_GE(c.resp.raw_size, r.raw_size) << r.cmd;
    EXPECT_EQ(c.resp.object_count, 0) << r.cmd;
    for (uint32_t i = 0; i < c.resp.raw_size; i++) EXPECT_EQ(c.resp.raw[i], 0) << r.cmd;
  }
  call sd = call(18).on(srv_);
  service_object *fs = returned(sd, "IFileSystem");
  EXPECT_TRUE(fs_test_exists(base_ + "/save/sdcard"));
  release(fs);

  // A save folder that can't be made: the errno's result, no object.
  fs_test_write(base_ + "/save/save_9", {1});
  call bad = call(51).u32(32, 9).on(srv_);
  EXPECT_EQ(bad.resp.result, FS_PATH_NOT_FOUND);
  EXPECT_EQ(bad.resp.object_count, 0);
}

TEST_F(FsService, RomfsStorage) {
  std::string game = base_ + "/game";
  fs_test_run("mkdir -p '" + game + "/romfs/msg' '" + game + "/romfs/gfx'");
  const auto bytes = fs_test_bytes(3000, 9);
  fs_test_write(game + "/romfs/msg/a.msbt", bytes);
  rt_romfs_dir_set((game + "/romfs").c_str());
  call open = call(200).on(srv_);
  service_object *st = returned(open, "IStorage(romfs)");
  ASSERT_TRUE(st);
  uint64_t size = call(4).on(st).out_u64();
  // The file's data starts at 0x200, so it ends at 512 + 3000 = 3512. The image must be larger
  // than that, as more follows the data.
  EXPECT_GT(size, 0x200u + bytes.size());
  std::vector<uint8_t> head(0x200 + bytes.size());
  // Storage reads take the offset at byte 0 and the size at byte 8, whereas file reads take them
  // at 8 and 16.
  EXPECT_EQ(call(0).u64(0, 0).u64(8, head.size()).b(head.data(), head.size()).on(st).resp.result, 0u);
  uint64_t header_size;
  memcpy(&header_size, head.data(), 8);
  EXPECT_EQ(header_size, 0x50u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), head.begin() + 0x200));
  EXPECT_EQ(call(0).u64(0, 0).u64(8, 16).on(st).resp.result, FS_INVALID_READ);
  // A second open serves the same RomFS.
  call again = call(200).on(srv_);
  service_object *st2 = returned(again, "IStorage(romfs)");
  ASSERT_TRUE(st2);
  EXPECT_EQ(call(4).on(st2).out_u64(), size);
  release(st);
  release(st2);
}

TEST_F(FsService, MissingRomfsIsFatal) {
  rt_romfs_dir_set((base_ + "/nowhere/romfs").c_str());
  // The call runs in a child process that must exit with code 3 and print a matching message to
  // stderr, so the test process survives to run TearDown.
  EXPECT_EXIT(call(200).on(srv_), ::testing::ExitedWithCode(3),
              "cannot read the game data in .*/nowhere/romfs .*set up the game files on the start screen");
}

} // namespace
