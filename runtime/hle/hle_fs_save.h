// Host file systems of the file-system service: the game's save data and
// "sdcard", each a host folder under the save folder.
//
// Saved files are never written in place. The first write open of a saved
// file F copies it to its working copy "F.pending" and every write goes
// there; a commit flushes the file system once (every working copy reaches
// the disk), renames each working copy over F, then flushes once more so the
// renames last; F is always either the old or the new file. A working copy
// that CreateFile left as one hole is staged as a hole, not as its zeros. A working copy
// whose write failed is dropped at the commit, and the working copies that a
// crash left behind are deleted at the next mount, so the last committed save
// survives any failure.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

// Result codes of the file system (module 2).
enum : uint32_t {
  FS_OK = 0,
  FS_PATH_NOT_FOUND = 0x202,
  FS_PATH_EXISTS = 0x402,
  FS_DIR_NOT_EMPTY = 0x1002,
  FS_OTHER_FAILURE = 0x1F4002,
  FS_INVALID_READ = 0x2EE202,
  FS_NOT_AVAILABLE = 0x7D202,
};

enum {
  FS_ROOT_MAX = 1024,       // bytes of a file system's root folder, NUL included
  FS_HOST_PATH_MAX = 4096,  // bytes of a host path built from a game path, NUL included
  FS_STAGE_PATH_MAX = 1099, // longest saved-file path that gets a working copy
  FS_MAX_WORKING = 16,      // working copies per file system
  FS_MAX_LIVE = 16,         // save file systems recorded as mounted
  FS_DIR_ENTRY_SIZE = 784,  // one directory entry as the game reads it
};

// Maps a host errno to the file system's result code.
uint32_t fs_result_of_errno(int err);

struct fs_host {
  char root[FS_ROOT_MAX];
  uint8_t is_save;
  char *working[FS_MAX_WORKING]; // host paths of saved files with a working copy (owned)
  uint8_t working_failed[FS_MAX_WORKING];
  int32_t staged_count;
  uint8_t registered;
  // Files opened through this file system keep it alive after the game
  // closes it, so that their failure marks never land in freed memory.
  uint8_t closed;
  int32_t open_files;
};

struct fs_file {
  int fd;               // -1 when there is none
  char *name;           // host path, plus " (scratch copy)" or " (writes dropped)"
  fs_host *owner;       // the save file system, null for other files
  int32_t working;      // index of the working copy, -1 for none
  uint8_t scratch;
  uint8_t dropped;
};

struct fs_dir {
  DIR *stream;
  char *path;
  uint32_t mode; // bit 0 list directories, bit 1 list files
};

// The save folder: "save" in the working folder, or CORVHOST_SAVE_DIR when it
// is set (it then stays in use until fs_save_reset).
const char *fs_save_dir(void);

// Opens the host file system on folder `name` of the save folder, creating
// missing folders. A save file system (every name but "sdcard") recovers
// from an interrupted session first, unless it is still mounted. False with
// *err set to the errno when the folder can't be made, listed or recovered.
bool fs_host_open(const char *name, fs_host **out, int *err);
// Unmounts: leaves the live-mount list and frees the file system once its
// last open file is closed. Working copies stay on disk until a commit or
// the next mount.
void fs_host_close(fs_host *fs);

// Builds the host path of a game path held in a buffer of `size` bytes (the
// path ends at its first NUL or at the buffer's end). A ".." component gives
// FS_PATH_NOT_FOUND; a result that does not fit gives FS_OTHER_FAILURE
// ("name too long"); both are logged.
uint32_t fs_host_path(const fs_host *fs, const char *path, size_t size, char *out, size_t out_size);

// IFileSystem commands on game paths (buffer and size as for fs_host_path).
uint32_t fs_create_file(fs_host *fs, const char *path, size_t n, uint64_t size);
uint32_t fs_delete_file(fs_host *fs, const char *path, size_t n);
uint32_t fs_create_dir(fs_host *fs, const char *path, size_t n);
uint32_t fs_delete_dir(fs_host *fs, const char *path, size_t n);
uint32_t fs_delete_dir_recursive(fs_host *fs, const char *path, size_t n);
uint32_t fs_clean_dir_recursive(fs_host *fs, const char *path, size_t n);
uint32_t fs_rename(fs_host *fs, const char *from, size_t from_n, const char *to, size_t to_n);
// *type: 0 directory, 1 anything else.
uint32_t fs_entry_type(fs_host *fs, const char *path, size_t n, uint32_t *type);
// mode bit 1 opens for writing.
uint32_t fs_open_file(fs_host *fs, const char *path, size_t n, uint32_t mode, fs_file **out);
uint32_t fs_open_dir(fs_host *fs, const char *path, size_t n, uint32_t mode, fs_dir **out);
// Commits every working copy of the file system and empties the list.
void fs_commit(fs_host *fs);

// Flushes and renames "F.pending" (and the flags sidecar "F.flagsx.pending")
// over F. False with errno set when there was nothing to commit or a step failed.
bool fs_commit_file(const char *saved_path);

// IFile commands. `guest` is the guest address of the buffer, for the log.
// read: `buffer` null means the game gave none.
uint32_t fs_file_read(fs_file *f, int64_t offset, int64_t size, void *buffer, size_t buffer_size,
                      uint64_t guest, uint64_t *done);
uint32_t fs_file_write(fs_file *f, int64_t offset, int64_t size, const void *data, size_t data_size,
                       uint64_t guest);
uint32_t fs_file_flush(fs_file *f);
uint32_t fs_file_set_size(fs_file *f, uint64_t size);
uint64_t fs_file_size(const fs_file *f);
void fs_file_close(fs_file *f);

// IDirectory commands: entries for out_size / 784 slots, continuing where the
// previous read stopped; the count ignores the mode and keeps the position.
uint64_t fs_dir_read(fs_dir *d, void *out, size_t out_size);
uint64_t fs_dir_count(const fs_dir *d);
void fs_dir_close(fs_dir *d);

// Logs a save failure; the first one in the process also tells the menu.
// `err` 0 stands for an earlier error.
void fs_save_failed(const fs_host *fs, const char *step, const char *path, int err);
// How the first failure tells the menu, which sets this when it is linked
// (the save folder's root, or "?"); unset, only the log says it.
extern void (*g_fs_save_failed_hook)(const char *root);

// Reset: empties the live-mount list and returns to the "save" folder.
void fs_save_reset(void);
// fs_save_reset, and the next failure tells the menu again, as the
// process's first did (tests).
void fs_save_reset_for_test(void);
