// Setup's placing of the game files as a byte copy (the data folder on
// another file system than the game folder, so nothing can be linked) and
// its hashing of the three code modules, against `cp -r` of the same folders
// followed by `openssl sha256` of the same modules. Both sides run as two
// child processes started the same way (our copy, then our hash, in
// setup_copy_probe), so that each pays the same process start-ups; the same
// work in this process is measured beside them, without a ratio. The game
// folder lives under TMPDIR, the data folder under /dev/shm.

#include <benchmark/benchmark.h>

#include <string>

#include "romfs_test_util.h"
#include "setup/build_cache.h"
#include "setup/romfs_tree.h"
#include "support/bench_ratio.h"

using namespace romfs_test;

namespace {

temp_dir *g_game;
temp_dir *g_shm;
const char *const k_modules[] = {"main", "sdk", "subsdk0"};

// 40 MiB of code modules and 113 MiB of RomFS in 400 files, from 16 KiB to
// 1 MiB, in 20 folders.
void make_game(const std::string &root) {
  write_file(root + "/exefs/main", pattern(28 << 20, 1));
  write_file(root + "/exefs/sdk", pattern(8 << 20, 2));
  write_file(root + "/exefs/subsdk0", pattern(4 << 20, 3));
  write_file(root + "/exefs/main.npdm", pattern(1200, 4));
  uint32_t seed = 10;
  for (int d = 0; d < 20; d++)
    for (int f = 0; f < 20; f++, seed++)
      write_file(root + "/romfs/dir" + std::to_string(d) + "/file" + std::to_string(f),
                 pattern(size_t(16 << 10) << (seed % 7), seed));
}

void clear_target() {
  fs::remove_all(g_shm->path() + "/extracted");
  fs::create_directories(g_shm->path() + "/extracted");
}

void BM_CopyAndHashOurs(benchmark::State &state) {
  const std::string to = g_shm->path() + "/extracted";
  for (auto _ : state) {
    state.PauseTiming();
    clear_target();
    state.ResumeTiming();
    bool ok = romfs_copy_tree((g_game->path() + "/exefs").c_str(), (to + "/exefs").c_str(), nullptr) &&
              romfs_copy_tree((g_game->path() + "/romfs").c_str(), (to + "/romfs").c_str(), nullptr);
    char hex[65];
    for (const char *m : k_modules) ok = ok && build_cache_file_sha256((to + "/exefs/" + m).c_str(), hex);
    if (!ok) state.SkipWithError("copy or hash failed");
  }
}
BENCHMARK(BM_CopyAndHashOurs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyAndHashOursInChildren(benchmark::State &state) {
  const std::string to = g_shm->path() + "/extracted";
  for (auto _ : state) {
    state.PauseTiming();
    clear_target();
    state.ResumeTiming();
    std::vector<std::string> hash = {SETUP_COPY_PROBE, "hash"};
    for (const char *m : k_modules) hash.push_back(to + "/exefs/" + m);
    std::string out;
    if (run({SETUP_COPY_PROBE, "copy", g_game->path() + "/exefs", to + "/exefs", g_game->path() + "/romfs",
             to + "/romfs"}) != 0 ||
        run(hash, &out) != 0)
      state.SkipWithError("the probe's copy or hash failed");
  }
}
BENCHMARK(BM_CopyAndHashOursInChildren)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpAndOpensslSha256(benchmark::State &state) {
  const std::string to = g_shm->path() + "/extracted";
  for (auto _ : state) {
    state.PauseTiming();
    clear_target();
    state.ResumeTiming();
    std::vector<std::string> sha = {"openssl", "sha256"};
    for (const char *m : k_modules) sha.push_back(to + "/exefs/" + m);
    std::string out;
    if (run({"cp", "-r", g_game->path() + "/exefs", g_game->path() + "/romfs", to}) != 0 || run(sha, &out) != 0)
      state.SkipWithError("cp or openssl failed");
  }
}
BENCHMARK(BM_CpAndOpensslSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  g_game = new temp_dir();
  g_shm = new temp_dir("/dev/shm");
  make_game(g_game->path());
  bench_ratio_main(argc, argv, {{"BM_CpAndOpensslSha256", "BM_CopyAndHashOursInChildren"}});
  delete g_shm;
  delete g_game;
  return 0;
}
