// The file-system service "fsp-srv" and its sub-interfaces: IFileSystem on
// host folders, IFile, IDirectory and the RomFS storage.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hle/fs/hle_fs.h"
#include "hle/fs/hle_fs_romfs.h"
#include "hle/fs/hle_fs_save.h"
#include "core/loader/hle_registry.h"
#include "core/ipc/ipc.h"
#include "core/fatal/rt_fatal.h"
#include "platform/rt_log.h"
#include "core/boot/rt_romfs.h"

// Decodes the guest's file-system commands and forwards them to the host-folder and RomFS code.
// fsp_srv_handler opens a host folder or the RomFS storage and returns it as a new service object;
// a host folder's handler hands out files and directories in the same way. Each of these objects
// keeps its record in svc->state, which its handler reads and its close callback releases, so the
// callback is set before the object is returned. Failures travel back in resp->result.
RT_LOG_DEFINE(fslog, "[fs] ");

namespace {

// Guest addresses are host addresses: the whole guest range is reserved.
void *guest_ptr(uint64_t addr) { return reinterpret_cast<void *>(static_cast<uintptr_t>(addr)); }

// The i-th path of a request: the i-th X buffer, else the i-th A buffer,
// else an empty path.
ipc_buffer path_buffer(const ipc_request *req, int i) {
  // The index counts within one kind of buffer: with one X and one A buffer, path 1 is empty,
  // since neither count exceeds 1.
  if (req->x_count > i) return req->x[i];
  if (req->a_count > i) return req->a[i];
  return ipc_buffer{0, 0};
}

// Points into guest memory and owns nothing; size is the whole buffer's, not the length of the
// text.
struct path_arg {
  const char *text;
  size_t size;
};

path_arg path_of(const ipc_request *req, int i) {
  ipc_buffer b = path_buffer(req, i);
  // A missing buffer becomes an empty string of size 1, its terminator, so the callees get a
  // readable pointer.
  if (!b.addr || !b.size) return {"", 1};
  return {static_cast<const char *>(guest_ptr(b.addr)), size_t(b.size)};
}

void file_close(service_object *svc) {
  fs_file_close(static_cast<fs_file *>(svc->state));
  svc->state = nullptr;
}

void dir_close(service_object *svc) {
  fs_dir_close(static_cast<fs_dir *>(svc->state));
  svc->state = nullptr;
}

void fs_close(service_object *svc) {
  fs_host_close(static_cast<fs_host *>(svc->state));
  svc->state = nullptr;
}

void storage_close(service_object *svc) {
  // The state is the malloc'd size from open_romfs, not a handle on the RomFS, which stays open.
  free(svc->state);
  svc->state = nullptr;
}

void ifile_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  fs_file *f = static_cast<fs_file *>(svc->state);
  // Byte offsets into the arguments, valid for Read and Write only; the other commands ignore
  // these two values.
  const int64_t offset = int64_t(ipc_arg_u64(req, 8)), size = int64_t(ipc_arg_u64(req, 16));
  switch (req->command) {
  case 0: { // Read
    ipc_buffer out;
    const bool have = ipc_out_buffer(req, &out) && out.addr;
    uint64_t done = 0;
    // The buffer goes in twice, as a host pointer and as its guest address. Without a buffer both
    // are 0 and so is its size.
    resp->result = fs_file_read(f, offset, size, have ? guest_ptr(out.addr) : nullptr,
                                have ? size_t(out.size) : 0, have ? out.addr : 0, &done);
    // The count is sent on failure too; it starts at 0.
    ipc_reply_u64(resp, done);
    return;
  }
  case 1: { // Write
    ipc_buffer in{0, 0};
    ipc_in_buffer(req, &in);
    resp->result = fs_file_write(f, offset, size, in.addr ? guest_ptr(in.addr) : nullptr, size_t(in.size), in.addr);
    return;
  }
  case 2:
    resp->result = fs_file_flush(f);
    return;
  case 3:
    // SetSize carries its one argument, the new size, at the start of the
    // arguments (unlike Read and Write, whose option word comes first).
    resp->result = fs_file_set_size(f, ipc_arg_u64(req, 0));
    return;
  case 4:
    ipc_reply_u64(resp, fs_file_size(f));
    return;
  default:
    fslog("IFile cmd %u (ok)\n", req->command);
  }
}

void idir_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  fs_dir *d = static_cast<fs_dir *>(svc->state);
  switch (req->command) {
  case 0: {
    // Zeroed first, as the result of the buffer look-up is not tested here.
    ipc_buffer out{0, 0};
    ipc_out_buffer(req, &out);
    ipc_reply_u64(resp, fs_dir_read(d, out.addr ? guest_ptr(out.addr) : nullptr, size_t(out.size)));
    return;
  }
  case 1:
    ipc_reply_u64(resp, fs_dir_count(d));
    return;
  default:
    return;
  }
}

void ifilesystem_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  fs_host *fs = static_cast<fs_host *>(svc->state);
  // Decoded ahead of the switch for every command; those that take no path leave it unused.
  const path_arg p = path_of(req, 0);
  switch (req->command) {
  case 0:
    resp->result = fs_create_file(fs, p.text, p.size, ipc_arg_u64(req, 8));
    return;
  case 1:
    resp->result = fs_delete_file(fs, p.text, p.size);
    return;
  case 2:
    resp->result = fs_create_dir(fs, p.text, p.size);
    return;
  case 3:
    resp->result = fs_delete_dir(fs, p.text, p.size);
    return;
  case 4:
    resp->result = fs_delete_dir_recursive(fs, p.text, p.size);
    return;
  // Both commands share one rename; the second path is the target.
  case 5:
  case 6: {
    const path_arg to = path_of(req, 1);
    resp->result = fs_rename(fs, p.text, p.size, to.text, to.size);
    return;
  }
  case 7: {
    uint32_t type = 0;
    resp->result = fs_entry_type(fs, p.text, p.size, &type);
    if (resp->result == FS_OK) ipc_reply_u32(resp, type);
    return;
  }
  case 8: {
    fs_file *f = nullptr;
    resp->result = fs_open_file(fs, p.text, p.size, ipc_arg_u32(req, 0), &f);
    // No object is made on failure, so there is nothing to close.
    if (resp->result != FS_OK) return;
    service_object *obj = service_new("IFile", ifile_handler, f);
    // Without this callback nothing here would release the fs_file when the object goes away.
    obj->close = file_close;
    ipc_return_object(resp, obj);
    return;
  }
  case 9: {
    fs_dir *d = nullptr;
    resp->result = fs_open_dir(fs, p.text, p.size, ipc_arg_u32(req, 0), &d);
    if (resp->result != FS_OK) return;
    service_object *obj = service_new("IDirectory", idir_handler, d);
    obj->close = dir_close;
    ipc_return_object(resp, obj);
    return;
  }
  case 10:
    resp->result = fs_commit(fs);
    return;
  case 11:
  case 12:
    // A fixed answer, not measured on the host's disk.
    ipc_reply_u64(resp, 0x40000000);
    return;
  case 13:
    resp->result = fs_clean_dir_recursive(fs, p.text, p.size);
    return;
  case 14:
    ipc_reply_zeros(resp, 32);
    return;
  default:
    fslog("IFileSystem cmd %u (ok)\n", req->command);
  }
}

void storage_handler(service_object *svc, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
  case 0: {
    ipc_buffer out;
    // A read without a destination is an error here, unlike IFile's Read, which passes a null
    // pointer on.
    if (!ipc_out_buffer(req, &out) || !out.addr) {
      resp->result = FS_INVALID_READ;
      return;
    }
    resp->result = fs_romfs_storage_read(ipc_arg_u64(req, 0), ipc_arg_u64(req, 8), guest_ptr(out.addr),
                                         size_t(out.size));
    return;
  }
  case 4:
    // The size noted when this storage object was opened.
    ipc_reply_u64(resp, *static_cast<uint64_t *>(svc->state));
    return;
  default:
    fslog("IStorage cmd %u (ok)\n", req->command);
  }
}

void open_host_fs(const char *name, ipc_response *resp) {
  fs_host *fs = nullptr;
  int err = 0;
  // The host's errno is turned into a result code the game understands.
  if (!fs_host_open(name, &fs, &err)) {
    resp->result = fs_result_of_errno(err);
    return;
  }
  service_object *obj = service_new("IFileSystem", ifilesystem_handler, fs);
  obj->close = fs_close;
  ipc_return_object(resp, obj);
}

void open_romfs(ipc_response *resp) {
  const char *folder = rt_romfs_dir();
  char why[512] = "";
  // Later opens succeed at once, since the RomFS stays open until the reset; a failure is fatal
  // because the game can't run without its data.
  if (!fs_romfs_open(folder, why, sizeof why)) {
    rt_fatal_msg("cannot read the game data in %s %s(set up the game files on the start screen)\n", folder, why);
    rt_fatal_trace();
  }
  // Each storage object gets its own copy of the size, because storage_close frees it.
  uint64_t *size = static_cast<uint64_t *>(malloc(sizeof(uint64_t)));
  *size = fs_romfs_size();
  service_object *obj = service_new("IStorage(romfs)", storage_handler, size);
  obj->close = storage_close;
  ipc_return_object(resp, obj);
}

void fsp_srv_handler(service_object *, const ipc_request *req, ipc_response *resp) {
  switch (req->command) {
  // Accepted without doing anything: no reply data, and the result is left as it came.
  case 1:
  case 22:
  case 1003:
  case 1004:
  case 1006:
    return;
  case 18:
    open_host_fs("sdcard", resp);
    return;
  case 51:
  case 53: {
    char name[32];
    // The number at argument byte 32 names the folder: 16 gives "save_16". Ten digits at most, so
    // 32 bytes are enough.
    snprintf(name, sizeof name, "save_%u", ipc_arg_u32(req, 32));
    open_host_fs(name, resp);
    return;
  }
  case 200:
    open_romfs(resp);
    return;
  case 202:
    fslog("OpenDataStorageByDataId %llx (not available)\n", (unsigned long long)ipc_arg_u64(req, 8));
    // The game gets an error and no storage object.
    resp->result = FS_NOT_AVAILABLE;
    return;
  case 1005:
    ipc_reply_u32(resp, 0);
    return;
  case 1011:
    ipc_reply_zeros(resp, 16);
    return;
  default:
    fslog("fsp-srv cmd %u (ok)\n", req->command);
  }
}

} // namespace

IPC_SERVICE("fsp-srv", fsp_srv_handler);

void fs_reset(void) {
  fs_romfs_reset();
  fs_save_reset();
}
RT_RESET_HOOK(fs_reset, RESET_FS);
