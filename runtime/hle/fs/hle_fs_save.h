// Host file systems of the file-system service: the game's save data and
// "sdcard", each a host folder under the save folder.
//
// A save is committed as a whole tree, never file by file. The first change
// after a mount or a commit (a create, delete, rename, directory command or
// write open) mirrors the committed folder F into its working tree
// "F.working" beside it, with hard links, so that nothing is copied until a
// file is opened for writing: that file alone gets a private copy (a hole
// stays a hole). Every change and every read then goes to the working tree.
// A commit flushes what the tree changed (its own files and the folders
// above the changes), swaps the working tree with F in one atomic exchange
// and flushes the save folder; F is always exactly the last committed tree
// or the new one. The tree the exchange leaves behind stays as a spare until
// the unmount, and the next working tree is made from it by fixing only the
// paths the last one changed. A working tree with a failed write, or
// one that could not be made beside F, is dropped at the commit and the game
// gets a failure result; a crash leaves at most a working tree behind, which
// the next mount deletes.
//
// A save folder the player arranged, a link to a folder elsewhere or a mount
// point, stays what it is: its working tree lives inside it (".vell-working",
// hidden from the game) and a commit moves the old tree's entries into
// ".vell-old" and the new ones into place, one rename each, under the journal
// ".vell-commit" that the next mount uses to finish or undo a commit a crash
// cut short. Something in the way of the save folder (a file, a link to
// nothing, a loop of links) is named in the log; changes through a link
// inside the save are refused, and a pipe or a device there is never opened.
// A commit never moves a mount: while a folder inside the save (or its
// working tree) is a mount point, every commit fails before its first step
// with a line that names it, and the committed save stays as it was.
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
  FS_MAX_LIVE = 16,         // save file systems recorded as mounted
  FS_DIR_ENTRY_SIZE = 784,  // one directory entry as the game reads it
};

// Maps a host errno to the file system's result code.
uint32_t fs_result_of_errno(int err);

// The working state of one save folder, shared by every mount of it.
struct fs_save_state;

struct fs_host {
  char root[FS_ROOT_MAX];
  uint8_t is_save;
  fs_save_state *state; // save file systems only
  uint8_t registered;
  // Files opened through this file system keep it alive after the game
  // closes it, so that their failure marks never land in freed memory.
  uint8_t closed;
  int32_t open_files;
};

struct fs_file {
  int fd;               // -1 when there is none
  char *name;           // committed host path, plus " (scratch copy)" or " (writes dropped)"
  fs_host *owner;       // the save file system, null for other files
  char *game_path;      // the game's path, for a write open of a save file (else null)
  uint32_t generation;  // the working tree it was opened in (see fs_save_generation)
  uint8_t scratch;
  uint8_t dropped;
};

struct fs_dir {
  DIR *stream;
  char *path;
  uint32_t mode; // bit 0 list directories, bit 1 list files
  uint8_t hide_own; // the top of a save committed inside its folder: its own trees are not listed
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
// Commits the working tree of a save file system (nothing to do without
// one). FS_OK when the new tree is the save now; otherwise the working tree
// is dropped, the committed save is left as it was and the result says so.
uint32_t fs_commit(fs_host *fs);
// The folder that reads and changes of game paths act on: the working tree
// while there is one, else the root.
const char *fs_view_root(const fs_host *fs);
// Counts the working trees the file system has gone through: it moves on at
// every commit and every dropped tree.
uint32_t fs_save_generation(const fs_host *fs);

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
