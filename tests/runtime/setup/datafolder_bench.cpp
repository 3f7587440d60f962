// Sizes of a large tree and a data-folder move to another file system, each
// against a reference in the same run: tree_size against a walk with
// std::filesystem and against nftw(3); rt_data_move (copy, commit, verify
// byte for byte, remove the old copy) against `cp -a` followed by `diff -r`.
// The tree lives under TMPDIR, the move's target under /dev/shm.

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "romfs_test_util.h"
#include "core/data/rt_paths.h"
#include "setup/rt_move.h"
#include "setup/rt_remove.h"
#include "support/bench_ratio.h"

using namespace romfs_test;

extern char **environ;

namespace {

temp_dir *g_scratch;
temp_dir *g_shm;
std::string g_tree, g_model, g_root;

// 20,000 small files in 200 folders, as a game's RomFS has them.
void make_tree(const std::string &root) {
  for (int d = 0; d < 200; d++)
    for (int f = 0; f < 100; f++)
      write_file(root + "/dir" + std::to_string(d) + "/file" + std::to_string(f), std::string(d + f, 'x'));
}

// 128 MiB of game files and 1,000 small saves and settings.
void make_data(const std::string &root) {
  for (int i = 0; i < 32; i++)
    write_file(root + "/extracted/romfs/part" + std::to_string(i), pattern(4 << 20, uint32_t(i)));
  for (int i = 0; i < 1000; i++)
    write_file(root + "/save/slot" + std::to_string(i), pattern(1000 + i, uint32_t(100 + i)));
  write_file(root + "/corvhost.ini", "# settings\n");
}

int run(const char *const *argv) {
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void BM_TreeSize(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(tree_size(g_tree.c_str()));
}
BENCHMARK(BM_TreeSize)->Unit(benchmark::kMillisecond);

void BM_TreeSizeStdFilesystem(benchmark::State &state) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto &e : fs::recursive_directory_iterator(g_tree))
      if (e.is_regular_file() && !e.is_symlink()) sum += e.file_size();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_TreeSizeStdFilesystem)->Unit(benchmark::kMillisecond);

uint64_t g_nftw_sum;
int add(const char *, const struct stat *st, int kind, struct FTW *) {
  if (kind == FTW_F) g_nftw_sum += uint64_t(st->st_size);
  return 0;
}

void BM_TreeSizeNftw(benchmark::State &state) {
  for (auto _ : state) {
    g_nftw_sum = 0;
    nftw(g_tree.c_str(), add, 16, FTW_PHYS | FTW_MOUNT);
    benchmark::DoNotOptimize(g_nftw_sum);
  }
}
BENCHMARK(BM_TreeSizeNftw)->Unit(benchmark::kMillisecond);

// Each round moves a fresh data root whose files are hard links to a model,
// so setting it up copies nothing and the move reads the same cached bytes.
void fresh_root() {
  fs::remove_all(g_shm->path() + "/moved");
  fs::remove_all(g_root);
  fs::copy(g_model, g_root, fs::copy_options::recursive | fs::copy_options::create_hard_links);
}

void BM_MoveToAnotherFileSystem(benchmark::State &state) {
  char error[512];
  for (auto _ : state) {
    state.PauseTiming();
    fresh_root();
    state.ResumeTiming();
    if (!rt_data_move((g_shm->path() + "/moved").c_str(), nullptr, error, sizeof error)) state.SkipWithError(error);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tree_size(g_model.c_str())));
}
BENCHMARK(BM_MoveToAnotherFileSystem)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CpThenDiff(benchmark::State &state) {
  const std::string to = g_shm->path() + "/copied";
  for (auto _ : state) {
    state.PauseTiming();
    fresh_root();
    fs::remove_all(to);
    state.ResumeTiming();
    const char *cp[] = {"cp", "-a", g_root.c_str(), to.c_str(), nullptr};
    const char *diff[] = {"diff", "-r", g_root.c_str(), to.c_str(), nullptr};
    if (run(cp) != 0 || run(diff) != 0) state.SkipWithError("cp or diff failed");
    fs::remove_all(g_root);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(tree_size(g_model.c_str())));
}
BENCHMARK(BM_CpThenDiff)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  g_scratch = new temp_dir();
  g_shm = new temp_dir("/dev/shm");
  g_tree = *g_scratch / "tree";
  g_model = *g_scratch / "model";
  g_root = *g_scratch / "root";
  make_tree(g_tree);
  make_data(g_model);
  fresh_root();
  setenv("CORVHOST_DATA_ROOT", g_root.c_str(), 1);
  setenv("CORVHOST_DATA_HOME", (*g_scratch / "home").c_str(), 1);
  rt_paths_init();
  bench_ratio_main(argc, argv,
                   {{"BM_TreeSizeStdFilesystem", "BM_TreeSize"},
                    {"BM_TreeSizeNftw", "BM_TreeSize"},
                    {"BM_CpThenDiff", "BM_MoveToAnotherFileSystem"}},
                   3);
  if (chdir("/") != 0) return 1;
  delete g_shm;
  delete g_scratch;
  return 0;
}
