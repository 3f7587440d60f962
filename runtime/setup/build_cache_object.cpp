// Object receipts: beside each compiled object, the digests of the source it
// was compiled from and of the object itself. An object is trusted only
// through its receipt, which is written after the object is in place.
#include <cstring>

#include "setup/build_cache_internal.h"

using namespace build_cache;

namespace {

std::string receipt_text(const std::string &source_digest, const std::string &object_digest) {
  return "CORVOBJ1\n" + source_digest + "\n" + object_digest + "\n";
}

}  // namespace

int build_cache_object(BuildCache *cache, const char *name, const char *source, char source_digest[65]) {
  if (!cache || !source) return -1;
  std::string d;
  try {
    d = digest(source);
  } catch (const std::exception &) {
    return -1;
  }
  memcpy(source_digest, d.c_str(), 65);
  try {
    if (!name || !valid_name(name)) throw failure("Invalid object name.");
    const std::string expected = receipt_text(d, digest(cache->folder / (std::string(name) + ".o")));
    return read(cache->folder / (std::string(name) + ".receipt"), 256) == expected ? 1 : 0;
  } catch (const std::exception &) {
    return 0;
  }
}

bool build_cache_save_object(BuildCache *cache, const char *name, const char *source, const char *source_digest,
                             char *err, size_t err_size) {
  try {
    if (!cache) throw failure("The build cache is not open.");
    if (!name || !valid_name(name)) throw failure("Invalid object name.");
    if (!source || !source_digest || digest(source) != std::string(source_digest, strnlen(source_digest, 65)))
      throw failure("Generated source changed while being compiled.");
    const fs::path tmp = cache->folder / (std::string(name) + ".o.tmp");
    const fs::path obj = cache->folder / (std::string(name) + ".o");
    plain(tmp);
    if (fs::file_size(tmp) == 0) throw failure("The compiler did not produce an object.");
    const std::string od = digest(tmp);
    replace(tmp, obj);
    write(cache->folder / (std::string(name) + ".receipt"), receipt_text(source_digest, od));
    return true;
  } catch (const std::exception &e) {
    report(e, err, err_size);
    return false;
  }
}
