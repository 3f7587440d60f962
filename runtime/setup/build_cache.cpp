// The build cache's folder, lock and records: the path rules that keep the
// cache from reading or writing through a link, the record primitives, the
// hasher, and opening, closing and failing a cache.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/plat_files.h"
#include "platform/rt_log.h"
#include "setup/build_cache_internal.h"

RT_LOG_DEFINE(blog, "[gamebuild] ")

BuildCache::~BuildCache() {
  if (lock >= 0) close(lock);
}

namespace build_cache {

namespace {

enum { BLOCK = 65536 };

// A link, or a folder another file system or a bind mount is mounted on (the
// Linux form of a junction), or a file a bind mount of one file is mounted
// on: the cache reads, writes and removes through none of them.
bool is_link(const fs::path &p) {
  struct statx sx;
  if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) return false;
  if (S_ISLNK(sx.stx_mode)) return true;
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace

namespace {

// The mount point that stopped the latest cache operation of this process.
std::string g_refused_mount;

}  // namespace

void refuse_mounts_in(const fs::path &root) {
  std::string mount;
  if (!plat_tree_mount(root.c_str(), &mount)) return;
  blog("%s is a mount point (another disk or a bind mount): nothing in %s is removed or built over\n",
       mount.c_str(), root.c_str());
  g_refused_mount = mount;
  // The player must learn which folder to unmount, not just that something
  // in the cache was refused.
  throw failure("Unsafe build cache entry: " + mount + " is a mount point (another disk or a bind mount).");
}

namespace {

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

void hex_of(const unsigned char *bytes, size_t n, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  out[2 * n] = 0;
}

// Hashes an open file in 64 KiB blocks; false on a read error.
bool hash_fd(int fd, CacheSha256 &h, char *block) {
  for (;;) {
    ssize_t n = ::read(fd, block, BLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    h.update(block, size_t(n));
  }
}

}  // namespace

CacheSha256::CacheSha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_));
    throw std::bad_alloc();
  }
}

CacheSha256::~CacheSha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void CacheSha256::update(const void *data, size_t size) {
  if (size) EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, size);
}

std::string CacheSha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), md, &len);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  hex_of(md, len, hex);
  return hex;
}

fs::path cache_folder_of(const char *game_folder) {
  return fs::weakly_canonical(fs::absolute(game_folder)) / ".gamebuild";
}

void plain(const fs::path &path) {
  const fs::path abs = fs::absolute(path);
  fs::path prefix;
  bool inside = false;
  for (const fs::path &part : abs) {
    if (part.empty()) continue;
    prefix /= part;
    if (!inside && part == ".gamebuild") inside = true;
    if (inside && is_link(prefix)) throw failure("The build cache cannot contain symlinks or junctions.");
  }
  if (!inside && is_link(abs)) throw failure("Build files cannot be symlinks or junctions.");
}

void plain_tree(const fs::path &root) {
  plain(root);
  refuse_mounts_in(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it.depth() >= 32 || it->is_symlink()) throw failure("Unsafe build cache entry.");
  }
}

std::string read(const fs::path &path, uintmax_t limit) {
  plain(path);
  if (fs::file_size(path) > limit) throw failure("Invalid build cache record.");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw failure("Cannot read the build cache.");
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      throw failure("Cannot read the build cache.");
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    // A file that grew past its limit since its size was asked.
    if (text.size() > limit) {
      close(fd);
      throw failure("Invalid build cache record.");
    }
  }
  close(fd);
  return text;
}

void write(const fs::path &path, const std::string &text) {
  plain(path);
  fs::path temp = path;
  temp += ".writing";
  plain(temp);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw failure("Cannot write a build cache record.");
  bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());  // a half-written record is never read
    throw failure("Cannot write a build cache record.");
  }
  replace(temp, path);
}

void sync_folder(const fs::path &folder) {
  int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

void replace(const fs::path &from, const fs::path &to) {
  plain(from);
  plain(to);
  // The data must be on disk before the name points at it, or a crash could
  // leave the new name on an empty file.
  int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw failure("Cannot replace a build file.");
  bool synced = fsync(fd) == 0;
  close(fd);
  if (!synced || rename(from.c_str(), to.c_str()) != 0) throw failure("Cannot replace a build file.");
  const fs::path to_dir = fs::absolute(to).parent_path(), from_dir = fs::absolute(from).parent_path();
  sync_folder(to_dir);
  if (from_dir != to_dir) sync_folder(from_dir);
}

std::string digest(const fs::path &path) {
  plain(path);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw failure("A build input is missing.");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw failure("Cannot read a build input.");
  CacheSha256 h;
  std::unique_ptr<char[]> block(new char[BLOCK]);
  bool ok = hash_fd(fd, h, block.get());
  close(fd);
  if (!ok) throw failure("Cannot finish reading a build input.");
  return h.finish();
}

std::string input_hash(const std::string &text, const char *const *inputs, int input_count) {
  CacheSha256 h;
  h.update(text.c_str(), text.size() + 1);
  for (int i = 0; i < input_count; i++) {
    std::string d = digest(fs::canonical(inputs[i]));
    h.update(d.data(), d.size());
  }
  return h.finish();
}

void copy_durable(const fs::path &from, const fs::path &to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) throw fs::filesystem_error("cannot copy file", from, to, std::error_code(errno, std::generic_category()));
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    int e = errno;
    close(in);
    throw fs::filesystem_error("cannot copy file", from, to, std::error_code(e, std::generic_category()));
  }
  int e = 0;
  for (;;) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      e = errno;
      break;
    }
    // No in-kernel copy between these files: copy through a buffer from
    // where the kernel stopped.
    std::unique_ptr<char[]> buf(new char[BLOCK]);
    for (;;) {
      ssize_t r = ::read(in, buf.get(), BLOCK);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) e = errno;
      if (r <= 0) break;
      if (!write_all(out, buf.get(), size_t(r))) {
        e = errno;
        break;
      }
    }
    break;
  }
  if (!e && fsync(out) != 0) e = errno;
  if (close(out) != 0 && !e) e = errno;
  close(in);
  if (e) throw fs::filesystem_error("cannot copy file", from, to, std::error_code(e, std::generic_category()));
  sync_folder(fs::absolute(to).parent_path());
}

void remove_durable(const fs::path &path) {
  if (fs::remove(path)) sync_folder(fs::absolute(path).parent_path());
}

void remove_tree(const fs::path &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw fs::filesystem_error("cannot remove", path, std::error_code(errno, std::generic_category()));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      throw fs::filesystem_error("cannot remove", path, std::error_code(errno, std::generic_category()));
    return;
  }
  refuse_mounts_in(path);
  errno = 0;
  if (!plat_remove_tree(path.c_str()))
    throw fs::filesystem_error("cannot remove", path, std::error_code(errno ? errno : EIO, std::generic_category()));
}

void remove_entries_except(const fs::path &folder, const char *const *keep) {
  // Every entry is looked over before the first goes.
  refuse_mounts_in(folder);
  for (const fs::directory_entry &e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    bool kept = false;
    for (const char *const *k = keep; *k; k++) kept = kept || name == *k;
    if (!kept) remove_tree(e.path());
  }
  sync_folder(folder);
}

void clear_old_zig_cache(const BuildCache &cache) {
  const fs::path p = game_folder_of(cache) / ".zigcache";
  if (!fs::exists(fs::symlink_status(p))) return;
  plain_tree(p);
  remove_tree(p);
}

bool valid_name(const std::string &name) {
  if (name.empty() || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

void report(const std::exception &e, char *err, size_t err_size) {
  if (err && err_size) snprintf(err, err_size, "%s", e.what());
}

BuildCache *acquire(const char *game_folder) {
  g_refused_mount.clear();
  std::unique_ptr<BuildCache> cache(new BuildCache);
  cache->folder = cache_folder_of(game_folder);
  plain(cache->folder);
  // A mount point in it is refused before the cache gains even its lock.
  if (fs::exists(fs::symlink_status(cache->folder))) refuse_mounts_in(cache->folder);
  fs::create_directories(cache->folder);
  const fs::path lock = cache->folder / ".lock";
  plain(lock);
  // O_CLOEXEC: compile jobs and the linker must never inherit the lock, or
  // a child outliving the build would keep the folder locked.
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) close(fd);
    throw failure("This game folder is already being compiled by another process.");
  }
  cache->lock = fd;
  plain_tree(cache->folder);
  return cache.release();
}

}  // namespace build_cache

using namespace build_cache;

BuildCache *build_cache_open(const char *game_folder, const char *identity, const char *const *inputs,
                             int input_count, char *err, size_t err_size) {
  BuildCache *cache = nullptr;
  try {
    cache = acquire(game_folder);
    const fs::path owner = cache->folder / "owner";
    if (fs::exists(fs::symlink_status(owner))) {
      if (read(owner, 64) != OWNER_MAGIC) throw failure("Unknown build cache; clear it from System and retry.");
      recover(cache);
    } else {
      recover(cache);
      static const char *const keep_lock[] = {".lock", nullptr};
      remove_entries_except(cache->folder, keep_lock);
      write(owner, OWNER_MAGIC);
      recover(cache);
    }
    const std::string text =
        std::string(OWNER_MAGIC) + input_hash(identity ? identity : "", inputs, input_count > 0 ? input_count : 0) + "\n";
    const fs::path id = cache->folder / "identity";
    if (!fs::exists(fs::symlink_status(id)) || read(id, 128) != text) {
      static const char *const keep[] = {".lock", "owner", nullptr};
      remove_entries_except(cache->folder, keep);
      write(id, text);
    }
    write(cache->folder / "in-progress", OWNER_MAGIC);
    return cache;
  } catch (const std::exception &e) {
    report(e, err, err_size);
    delete cache;
    return nullptr;
  }
}

void build_cache_close(BuildCache *cache) { delete cache; }

void build_cache_failed(BuildCache *cache) {
  if (!cache) return;
  try {
    remove_durable(cache->folder / "in-progress");
  } catch (const std::exception &) {
  }
}

void build_cache_drop_partial(BuildCache *cache) {
  if (!cache || is_link(cache->folder)) return;
  // The top holds the objects, the library and the records; the generator
  // writes each source of a module in its own folder (".gamebuild/main/...")
  // under a temporary name too. The walk goes into no link and no mount
  // point: what lies there is not the build's.
  std::error_code ec;
  std::vector<fs::path> touched = {cache->folder};
  for (fs::recursive_directory_iterator it(cache->folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    const fs::file_type type = it->symlink_status(kind).type();
    if (type == fs::file_type::directory) {
      if (it.depth() >= 1 || is_link(it->path())) it.disable_recursion_pending();
      else touched.push_back(it->path());
      continue;
    }
    const auto ends = [&name](const char *tail) {
      const size_t n = strlen(tail);
      return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
    };
    if ((ends(".tmp") || ends(".writing")) && type == fs::file_type::regular) unlink(it->path().c_str());
  }
  for (const fs::path &folder : touched) sync_folder(folder);
}

const char *build_cache_refused_mount(void) { return g_refused_mount.c_str(); }

bool build_cache_file_sha256(const char *path, char out[65]) {
  thread_local std::unique_ptr<char[]> block;
  try {
    if (!block) block.reset(new char[BLOCK]);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    CacheSha256 h;
    bool ok = hash_fd(fd, h, block.get());
    close(fd);
    if (!ok) return false;
    std::string hex = h.finish();
    memcpy(out, hex.c_str(), 65);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}
