// What the build-cache files share: the cache object, the failure type that
// carries the player's message, the path rules, the record primitives and
// the hasher. Internal to runtime/setup/build_cache_*.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "setup/build_cache.h"

struct BuildCache {
  std::filesystem::path folder;  // absolute <game folder>/.gamebuild
  int lock = -1;                 // the .lock file, flock'ed; -1 when none is held
  BuildCache() = default;
  BuildCache(const BuildCache &) = delete;
  BuildCache &operator=(const BuildCache &) = delete;
  ~BuildCache();
};

namespace build_cache {

namespace fs = std::filesystem;

inline constexpr const char *OWNER_MAGIC = "CORVBUILD3\n";

// Every failure inside the cache is raised as this (or as a file-system
// error of the standard library); the C entry points turn it into text.
struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Incremental SHA-256 (OpenSSL's libcrypto underneath).
class CacheSha256 {
 public:
  CacheSha256();
  ~CacheSha256();
  CacheSha256(const CacheSha256 &) = delete;
  CacheSha256 &operator=(const CacheSha256 &) = delete;
  void update(const void *data, size_t size);
  // The digest as 64 lower-case hex digits; the hasher is spent afterwards.
  std::string finish();

 private:
  void *ctx_;
};

// The game folder made absolute and weakly canonical, then `.gamebuild`.
fs::path cache_folder_of(const char *game_folder);
// The game folder of an open cache (the cache folder's parent).
inline fs::path game_folder_of(const BuildCache &cache) { return cache.folder.parent_path(); }

// Refuses a path that runs through a link at or below `.gamebuild`, or that
// is itself a link when it lies outside the cache.
void plain(const fs::path &path);
// Refuses a tree that holds a link or a mount point (named in the log) or is
// 32 or more levels deep.
void plain_tree(const fs::path &root);
// The whole file, refused when larger than `limit`.
std::string read(const fs::path &path, uintmax_t limit);
// Replaces a record whole (through "<name>.writing").
void write(const fs::path &path, const std::string &text);
// Renames `from` over `to` once `from` is on disk, then flushes the folders.
void replace(const fs::path &from, const fs::path &to);
// SHA-256 of a regular file.
std::string digest(const fs::path &path);
// SHA-256 over the text, its terminating zero byte and the digest of each
// input (made canonical first), in order.
std::string input_hash(const std::string &text, const char *const *inputs, int input_count);
// Copies a file's bytes over `to` and flushes them to disk.
void copy_durable(const fs::path &from, const fs::path &to);
// Removes a file and flushes its folder; a missing file is fine.
void remove_durable(const fs::path &path);
// Flushes a folder's entries to disk.
void sync_folder(const fs::path &folder);
// Refuses, by name in the log, a tree that holds a mount point (the top
// included): its files may be the player's own ("Unsafe build cache entry:
// <mount> is a mount point ..."; build_cache_refused_mount then names it).
void refuse_mounts_in(const fs::path &root);
// Removes a file, or a folder tree through the guarded walk (links removed,
// never followed); a tree that holds a mount point is refused by name before
// anything goes. A missing path is fine.
void remove_tree(const fs::path &path);
// Removes every entry of the folder (recursively, links themselves) but the
// ones named in `keep` (a null-terminated list).
void remove_entries_except(const fs::path &folder, const char *const *keep);
// Removes the game folder's `.zigcache` left by older builds.
void clear_old_zig_cache(const BuildCache &cache);

// Creates the cache object for a game folder and takes its lock.
BuildCache *acquire(const char *game_folder);
// Rolls an interrupted library installation back.
void recover(BuildCache *cache);

// 1 to 63 characters, each one of a-z, 0-9 and "_".
bool valid_name(const std::string &name);

// Writes the failure text into err (when err_size is not 0).
void report(const std::exception &e, char *err, size_t err_size);

}  // namespace build_cache
