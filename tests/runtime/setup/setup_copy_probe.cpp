// One step of setup's placing of the game files in a process of its own, so
// that setup_copy_bench starts our side the way it starts `cp` and
// `openssl`: "copy FROM TO [FROM TO ...]" copies each tree as setup does,
// "hash FILE..." prints each file's SHA-256 as setup hashes the code modules.
// Exits 0 when every step worked.
#include <cstdio>
#include <cstring>

#include "setup/build_cache.h"
#include "setup/romfs_tree.h"

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "copy") == 0) {
    if (argc % 2 != 0) return 2;
    for (int i = 2; i + 1 < argc; i += 2)
      if (!romfs_copy_tree(argv[i], argv[i + 1], nullptr)) return 1;
    return 0;
  }
  if (strcmp(argv[1], "hash") == 0) {
    for (int i = 2; i < argc; i++) {
      char hex[65];
      if (!build_cache_file_sha256(argv[i], hex)) return 1;
      printf("%s  %s\n", hex, argv[i]);
    }
    return 0;
  }
  return 2;
}
