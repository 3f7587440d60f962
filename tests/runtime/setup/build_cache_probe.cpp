// A separate process that uses one game folder's build cache, for the tests
// that need a second process (the lock) or a process that can be killed in
// the middle of an installation.
//
//   build_cache_probe hold GAME       opens the cache, prints "locked", keeps
//                                     it open until standard input ends
//   build_cache_probe open GAME       opens and closes the cache (recovering
//                                     an interrupted installation)
//   build_cache_probe publish GAME ID opens the cache and installs
//                                     <cache>/corvgame.dll.tmp with the id
//   build_cache_probe clear GAME      clears the cache
// Prints "ok" or the cache's message; exits 0 or 1.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "setup/build_cache.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: build_cache_probe hold|open|publish|clear GAME [ID]\n");
    return 2;
  }
  const char *cmd = argv[1], *game = argv[2];
  char err[512] = "";
  bool ok = false;
  if (strcmp(cmd, "clear") == 0) {
    ok = build_cache_clear(game, err, sizeof err);
  } else {
    // The identity build_cache_test opens with, so a cache it prepared stays.
    BuildCache *cache = build_cache_open(game, "CORVBUILD3\ntest identity\n", nullptr, 0, err, sizeof err);
    ok = cache != nullptr;
    if (cache && strcmp(cmd, "hold") == 0) {
      printf("locked\n");
      fflush(stdout);
      char c;
      while (read(0, &c, 1) > 0) {
      }
    } else if (cache && strcmp(cmd, "publish") == 0) {
      ok = build_cache_publish(cache, "corvgame.dll", argc > 3 ? argv[3] : "", err, sizeof err);
    }
    build_cache_close(cache);
  }
  printf("%s\n", ok ? "ok" : err);
  return ok ? 0 : 1;
}
