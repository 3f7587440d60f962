// Generation records: for each guest module the number of chunk sources the
// generator wrote and the digest of every generated file, kept under a key
// over everything the generator's output depends on. A module whose record
// still describes its sources byte for byte is not generated again.
#include <cstdio>
#include <sstream>
#include <vector>

#include "setup/build_cache_internal.h"

namespace build_cache {

namespace {

constexpr int MAX_CHUNKS = 10000;

// The record text for a module's sources as they are on disk now.
std::string generation(BuildCache *cache, const std::string &module, int n) {
  if (!valid_name(module) || n < 1 || n > MAX_CHUNKS) throw failure("Invalid generated module.");
  std::string text = "CORVGEN1\n" + std::to_string(n) + "\n";
  const fs::path dir = cache->folder / module;
  for (int i = 0; i <= n; i++) {
    char name[96];
    if (i == n) snprintf(name, sizeof name, "%s_table.c", module.c_str());
    else snprintf(name, sizeof name, "%s_%03d.c", module.c_str(), i);
    text += name;
    text += " ";
    text += digest(dir / name);
    text += "\n";
  }
  return text;
}

}  // namespace

}  // namespace build_cache

using namespace build_cache;

bool build_cache_prepare_generation(BuildCache *cache, const char *abi_tag, const char *const *inputs,
                                    int input_count, char *err, size_t err_size) {
  try {
    if (!cache) throw failure("The build cache is not open.");
    const std::string key =
        "CORVGENKEY1\n" + input_hash(abi_tag ? abi_tag : "", inputs, input_count > 0 ? input_count : 0) + "\n";
    const fs::path key_path = cache->folder / "generation-identity";
    if (fs::exists(fs::symlink_status(key_path)) && read(key_path, 128) == key) return true;
    refuse_mounts_in(cache->folder);  // before the first record goes
    std::vector<std::string> stems;
    for (const fs::directory_entry &e : fs::directory_iterator(cache->folder)) {
      const fs::path name = e.path().filename();
      if (name.extension() == ".generation") stems.push_back(name.stem().string());
    }
    for (const std::string &stem : stems) {
      remove_tree(cache->folder / (stem + ".generation"));
      // Only a module name can name a source folder: a stem such as ".."
      // (from an entry named "...generation") would reach outside the cache.
      if (valid_name(stem)) remove_tree(cache->folder / stem);
    }
    write(key_path, key);
    return true;
  } catch (const std::exception &e) {
    report(e, err, err_size);
    return false;
  }
}

bool build_cache_generation(BuildCache *cache, const char *module, int *chunks) {
  try {
    if (!cache || !module || !valid_name(module)) return false;
    const std::string record = read(cache->folder / (std::string(module) + ".generation"), 1048576);
    std::istringstream in(record);
    std::string word;
    int n = 0;
    if (!(in >> word >> n) || word != "CORVGEN1") return false;
    if (record != generation(cache, module, n)) return false;
    if (chunks) *chunks = n;
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool build_cache_save_generation(BuildCache *cache, const char *module, int chunks, char *err, size_t err_size) {
  try {
    if (!cache) throw failure("The build cache is not open.");
    const std::string text = generation(cache, module ? module : "", chunks);
    write(cache->folder / (std::string(module) + ".generation"), text);
    return true;
  } catch (const std::exception &e) {
    report(e, err, err_size);
    return false;
  }
}
