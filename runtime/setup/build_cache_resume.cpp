// Questions about a game folder's build cache that are answered without
// opening it for a build (can an unfinished build be resumed, is there
// anything to clear), and clearing it.
#include <memory>

#include "setup/build_cache_internal.h"

using namespace build_cache;

// Both records must read back as exactly OWNER_MAGIC. An exception on the way, such as a record
// over the 64-byte limit, counts as not resumable.
bool build_cache_resumable(const char *game_folder) {
  try {
    if (!game_folder) return false;
    const fs::path folder = cache_folder_of(game_folder);
    if (read(folder / "owner", 64) != OWNER_MAGIC) return false;
    return read(folder / "in-progress", 64) == OWNER_MAGIC;
  } catch (const std::exception &) {
    return false;
  }
}

bool build_cache_present(const char *game_folder) {
  try {
    if (!game_folder) return false;
    const fs::path dir = fs::weakly_canonical(fs::absolute(game_folder));
    if (fs::exists(dir / ".zigcache")) return true;
    // With an error code the constructor doesn't throw, so a folder without a .gamebuild simply
    // answers false.
    std::error_code ec;
    fs::directory_iterator it(dir / ".gamebuild", ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return false;
      const std::string name = it->path().filename().string();
      // These two names are what build_cache_clear leaves behind, so a cleared cache counts as
      // empty.
      if (name != ".lock" && name != "owner") return true;
    }
    return false;
  } catch (const std::exception &) {
    return false;
  }
}

bool build_cache_clear(const char *game_folder, char *err, size_t err_size) {
  try {
    if (!game_folder) throw failure("No game folder.");
    const fs::path dir = fs::weakly_canonical(fs::absolute(game_folder));
    if (fs::exists(dir / ".gamebuild")) {
      // The lock is taken first, and an interrupted installation is rolled back before the cache's
      // entries are deleted.
      std::unique_ptr<BuildCache> cache(acquire(game_folder));
      recover(cache.get());
      clear_old_zig_cache(*cache);
      // The lock file stays because deleting it while it is held would let another process create
      // and lock a new one.
      static const char *const keep_lock[] = {".lock", nullptr};
      remove_entries_except(cache->folder, keep_lock);
      // The owner record went with the other entries, and build_cache_resumable needs it, so it is
      // written again.
      write(cache->folder / "owner", OWNER_MAGIC);
    } else if (fs::exists(dir / ".zigcache")) {
      plain_tree(dir / ".zigcache");
      remove_tree(dir / ".zigcache");
    }
    return true;
  } catch (const std::exception &e) {
    report(e, err, err_size);
    return false;
  }
}
