// Installing the game library: the freshly linked library and its .id file
// reach the game folder as a pair. The install journal is written before the
// game folder is touched and removed once both files are in place; a journal
// left behind by a crash rolls the game folder back to the old pair.
#include <cstdio>
#include <sstream>

#include "platform/rt_log.h"
#include "setup/build_cache_internal.h"

RT_LOG_DEFINE(blog, "[gamebuild] ")

namespace build_cache {

namespace {

bool library_name(const std::string &name) {
  return name == "corvgame.dll" || name == "corvgame.so" || name == "corvgame.dylib" || name == "corvgame-ios.dylib";
}

bool exists_entry(const fs::path &p) { return fs::exists(fs::symlink_status(p)); }

// What stays in the cache after an installation: the lock, the records that
// say what the cache holds, and every object with its receipt.
bool kept_after_install(const std::string &name) {
  if (name == ".lock" || name == "owner" || name == "identity" || name == "generation-identity") return true;
  const fs::path p(name);
  const std::string ext = p.extension().string();
  return (ext == ".o" || ext == ".receipt") && valid_name(p.stem().string());
}

void sweep(BuildCache *cache) {
  remove_durable(cache->folder / "previous-library");
  remove_durable(cache->folder / "previous-id");
}

}  // namespace

void recover(BuildCache *cache) {
  const fs::path journal = cache->folder / "install-journal";
  if (!exists_entry(journal)) return;
  std::istringstream in(read(journal, 256));
  std::string magic, name;
  int had_library = -1, had_id = -1;
  if (!(in >> magic >> name >> had_library >> had_id) || magic != "CORVINSTALL1" || !library_name(name) ||
      (had_library != 0 && had_library != 1) || (had_id != 0 && had_id != 1))
    throw failure("Invalid interrupted library installation.");
  const fs::path game = game_folder_of(*cache);
  const struct {
    fs::path target;
    const char *saved;
    int had;
  } pieces[] = {{game / name, "previous-library", had_library}, {game / (name + ".id"), "previous-id", had_id}};
  for (const auto &piece : pieces) {
    plain(piece.target);
    if (piece.had == 1) {
      const fs::path restore = cache->folder / (std::string(piece.saved) + ".restore");
      plain(restore);
      // The saved copy is not consumed, so a recovery that is interrupted
      // here can simply run again.
      copy_durable(cache->folder / piece.saved, restore);
      replace(restore, piece.target);
    } else if (exists_entry(piece.target)) {
      remove_durable(piece.target);
    }
  }
  remove_durable(journal);
}

}  // namespace build_cache

using namespace build_cache;

bool build_cache_publish(BuildCache *cache, const char *library_file_name, const char *library_id, char *err,
                         size_t err_size) {
  if (!cache) {
    if (err && err_size) snprintf(err, err_size, "%s", "The build cache is not open.");
    return false;
  }
  try {
    const std::string name = library_file_name ? library_file_name : "";
    if (!library_name(name)) throw failure("Invalid game library filename.");
    const fs::path game = game_folder_of(*cache);
    const fs::path target = game / name, id_file = game / (name + ".id");
    plain(target);
    plain(id_file);
    const fs::path built = cache->folder / (name + ".tmp");
    if (fs::file_size(built) == 0) throw failure("The linker did not produce a game library.");
    plain(built);
    const fs::path next_id = cache->folder / "next-id";
    write(next_id, std::string(library_id ? library_id : "") + "\n");
    const bool had_library = exists_entry(target), had_id = exists_entry(id_file);
    if (had_library) copy_durable(target, cache->folder / "previous-library");
    if (had_id) copy_durable(id_file, cache->folder / "previous-id");
    write(cache->folder / "install-journal", "CORVINSTALL1\n" + name + "\n" + (had_library ? "1" : "0") + " " +
                                                  (had_id ? "1" : "0") + "\n");
    replace(built, target);
    replace(next_id, id_file);
    remove_durable(cache->folder / "install-journal");
  } catch (const std::exception &e) {
    report(e, err, err_size);
    try {
      recover(cache);
    } catch (const std::exception &again) {
      report(again, err, err_size);
    }
    return false;
  }
  // The new pair is in place: nothing below may turn that into a failure.
  try {
    try {
      sweep(cache);
    } catch (const std::exception &) {
    }
    plain_tree(cache->folder);
    for (const fs::directory_entry &e : fs::directory_iterator(cache->folder)) {
      const std::string entry = e.path().filename().string();
      if (!kept_after_install(entry)) remove_tree(e.path());
    }
    sync_folder(cache->folder);
    clear_old_zig_cache(*cache);
  } catch (const std::exception &e) {
    blog("cache cleanup: %s\n", e.what());
    build_cache_failed(cache);
  }
  return true;
}
