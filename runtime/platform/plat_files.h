// Careful file operations of the platform layer: positional transfers in
// bounded pieces, removal of a tree that never follows a link or leaves its
// file system, replacing renames that reach the disk, hard links with a copy
// as fallback, resolved paths and the cloud-sync test.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Positional read / write on a descriptor in pieces of at most 1 GiB. A piece
// that moves 0 bytes ends the call. On an error the bytes already moved are
// returned when there are any, else -1; end of file gives 0.
int64_t plat_pread(int fd, void *buffer, size_t size, int64_t offset);
int64_t plat_pwrite(int fd, const void *data, size_t size, int64_t offset);

// The absolute form of a path made from its text alone: the working folder in
// front, "." dropped and ".." folded; links are never resolved.
bool plat_absolute_text(const char *path, std::string &out);

// Removes a file, a link or a whole folder tree, the way every removal over
// the data folder goes. A link is removed itself and never followed. The tree
// is looked over first: when an entry in it (the top included) is a mount
// point, another file system, a bind mount of any folder or of a single
// file, the removal is refused and logged with that entry's path, and
// nothing is removed. True
// only when everything is gone; false for an empty path, a path of more than
// 1039 UTF-16 units, a missing entry, a refusal, or anything that stayed.
bool plat_remove_tree(const char *path);
// The first mount point in the tree at `path`, the top included (its path,
// `path` followed by the names down to it, in `found`); links are never
// followed. False when there is none or `path` is no folder.
bool plat_tree_mount(const char *path, std::string *found);
// Whether the entry at `path` itself (never followed if a link; a link is
// none) is a mount point: another file system or a bind mount on a folder,
// or a bind mount of a single file.
bool plat_mount_point(const char *path);

// The path with every link resolved (the absolute path when it cannot be
// resolved), trailing slashes removed; false when it does not fit in 1023
// characters or in `size`.
bool final_path(const char *path, char *out, size_t size);

// The display name of the cloud client whose sync folder holds the resolved
// path (on a folder boundary): "OneDrive" for the folder one of the variables
// OneDrive, OneDriveConsumer or OneDriveCommercial names, or the OneDrive
// client's sync_dir (~/OneDrive by default); "Dropbox" for a folder of
// ~/.dropbox/info.json; "Nextcloud" for a localPath of the Nextcloud client's
// nextcloud.cfg. Null otherwise or when the path can't be resolved.
const char *plat_cloud_synced(const char *path);

// Moves `from` over `to` (replacing it) and commits the folder to disk.
bool plat_replace_file(const char *from, const char *to);

// Copies a file's bytes to a new file `to` (failing when it exists unless
// `replace`); with `replace` the copy goes to a temporary name first and is
// moved over `to`, so `to` is never left half written.
bool plat_copy_file(const char *from, const char *to, bool replace);

// Makes `to` a hard link to `from`; copies when the file system refuses
// links (EXDEV, EPERM, EMLINK, ENOTSUP). Fails when `to` exists.
bool plat_link_or_copy(const char *from, const char *to);

// A file's creation time (birth time, else modification time) as a 64-bit
// file time: 100-ns units since 1601-01-01 UTC. 0 when it cannot be read.
uint64_t plat_file_time_of(const char *path);

// Converts a Unix time (seconds, nanoseconds) to a 64-bit file time.
uint64_t plat_file_time(int64_t sec, int64_t nsec);

// The running program's full path; false when it does not fit or is unknown.
bool plat_exe_path(char *buffer, size_t size);
