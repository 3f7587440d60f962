#pragma once
// The game-file tree: a host folder scanned into a tree sorted by name, its
// byte count, and copies of a tree or of one file (a hard link per file where
// the file system allows it, a byte copy otherwise).
//
// Names are compared byte for byte (strcmp), so upper case sorts before lower
// case. Entries whose names begin with '.' are never scanned, counted or
// copied, and symbolic links inside a tree are never followed.

#include <cstddef>
#include <cstdint>

// Copy progress: (bytes done, bytes total), called on the copying thread after
// each linked file and after each copied block.
typedef void (*romfs_copy_progress)(uint64_t done, uint64_t total);

// Total size of the regular files that a scan finds below `folder`; 0 when it
// can't be listed.
uint64_t romfs_dir_bytes(const char *folder);

// Copies the tree of `source` into `target`: files of a folder first, in name
// order, then its subfolders. True when every file was copied. `progress` may
// be null. False before anything is created when `source` can't be listed.
bool romfs_copy_tree(const char *source, const char *target, romfs_copy_progress progress);

// Copies one regular file (a hard link where possible). False when the source
// is not a regular file or the copy fails.
bool romfs_copy_file(const char *source, const char *target);

namespace romfs_tree {

struct folder_node;

struct file_node {
  char *name;        // the entry's name
  char *host_path;   // <folder host path>/<name>
  uint64_t size;     // the size at scan time
  uint64_t data_offset;       // set by the image layout
  uint32_t file_table_offset; // set by the image layout
  folder_node *parent;
};

struct folder_node {
  char *name;       // empty for the scanned root
  char *host_path;  // parts joined with '/'
  folder_node *parent;
  folder_node **subfolders; // sorted by name
  file_node **files;        // sorted by name
  int32_t subfolder_count;
  int32_t file_count;
  int32_t subfolder_capacity;
  int32_t file_capacity;
  uint32_t dir_table_offset; // set by the image layout
};

// Node references in flatten order; the lists own nothing.
struct tree_lists {
  folder_node **folders;
  int32_t folder_count;
  int32_t folder_capacity;
  file_node **files;
  int32_t file_count;
  int32_t file_capacity;
};

enum { SCAN_MAX_DEPTH = 32 };

// The tree of `host_folder`, or null when it can't be listed, when depth is
// above 32, or when memory ran out (then *out_of_memory is set when given).
// Callers start with name "", no parent and depth 0. The scanned folder itself
// may be reached through symbolic links; nothing inside it is.
folder_node *scan(const char *host_folder, const char *name, folder_node *parent, int depth,
                  bool *out_of_memory = nullptr);

// Appends the node's files, then its subfolders, to the lists, then flattens
// each subfolder in order. False when memory ran out (the lists stay valid).
bool flatten(folder_node *node, tree_lists *lists);
void tree_lists_free(tree_lists *lists);

void free_tree(folder_node *node);

int by_name_dir(const void *a, const void *b);
int by_name_file(const void *a, const void *b);

// Sum of the file sizes of a tree.
uint64_t tree_bytes(const folder_node *node);

// Copies a scanned tree into `target`; `done` is the caller's running count,
// updated in place, `total` the bytes of the whole copy.
bool copy_dir(const folder_node *node, const char *target, uint64_t *done, uint64_t total,
              romfs_copy_progress progress);

// Copies one file that was `size` bytes when scanned. Fails on a read error
// and when the bytes copied differ from `size`.
bool copy_file(const char *source, const char *target, uint64_t size, uint64_t *done,
               uint64_t total, romfs_copy_progress progress);

} // namespace romfs_tree
