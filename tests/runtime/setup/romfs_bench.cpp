// Layout time and read throughput through a RomFS layout of a synthetic tree
// (10,000 files, 1 GiB in 100 folders), against `cat` of the same files;
// the layout against a std::filesystem walk that lists the same files with
// their sizes and sorts them by path, the least any layout must do.
// ROMFS_BENCH_DIR names a folder to keep the tree in between runs.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "romfs_test_util.h"
#include "setup/romfs_layout.h"
#include "support/bench_ratio.h"

using namespace romfs_test;

extern char **environ;

namespace {

std::string g_root;
std::vector<std::string> g_files;
uint64_t g_bytes = 0;

void make_bench_tree(const std::string &root) {
  const int folders = 100, per_folder = 100;
  const size_t size = (size_t{1} << 30) / (folders * per_folder);
  bool exists = fs::exists(root + "/.complete");
  for (int d = 0; d < folders; d++)
    for (int f = 0; f < per_folder; f++) {
      std::string p = root + "/dir" + std::to_string(d) + "/file" + std::to_string(f) + ".bin";
      size_t n = size + static_cast<size_t>((d * 31 + f * 17) % 97);
      if (!exists) write_file(p, pattern(n, static_cast<uint32_t>(d * per_folder + f)));
      g_files.push_back(p);
      g_bytes += n;
    }
  if (!exists) write_file(root + "/.complete", "");
}

void BM_Layout(benchmark::State &state) {
  for (auto _ : state) {
    romfs_image_layout l{};
    if (!romfs_layout(g_root.c_str(), &l, nullptr, 0)) state.SkipWithError("layout failed");
    benchmark::DoNotOptimize(l.image_size);
    romfs_layout_free(&l);
  }
  state.counters["files"] = static_cast<double>(g_files.size());
}
BENCHMARK(BM_Layout)->Unit(benchmark::kMillisecond);

void BM_WalkAndSortSameTree(benchmark::State &state) {
  for (auto _ : state) {
    std::vector<std::pair<std::string, uintmax_t>> files;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(g_root))
      if (e.is_regular_file()) files.emplace_back(e.path().string(), e.file_size());
    std::sort(files.begin(), files.end());
    benchmark::DoNotOptimize(files.data());
  }
}
BENCHMARK(BM_WalkAndSortSameTree)->Unit(benchmark::kMillisecond);

void BM_ReadThroughLayout(benchmark::State &state) {
  romfs_image_layout l{};
  if (!romfs_layout(g_root.c_str(), &l, nullptr, 0)) {
    state.SkipWithError("layout failed");
    return;
  }
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (uint64_t at = 0; at < l.image_size; at += buf.size())
      if (!romfs_layout_read(&l, at, buf.data(), buf.size())) state.SkipWithError("read failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.image_size));
  romfs_layout_free(&l);
}
BENCHMARK(BM_ReadThroughLayout)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatSameFiles(benchmark::State &state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    for (size_t i = 0; i < g_files.size(); i += 1000) {
      std::vector<char *> argv = {const_cast<char *>("cat")};
      for (size_t k = i; k < g_files.size() && k < i + 1000; k++) argv.push_back(g_files[k].data());
      argv.push_back(nullptr);
      pid_t pid;
      if (posix_spawnp(&pid, "cat", &actions, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("cat did not start");
        break;
      }
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}
BENCHMARK(BM_CatSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  const char *keep = getenv("ROMFS_BENCH_DIR");
  std::unique_ptr<temp_dir> scratch;
  if (keep && *keep) {
    g_root = keep;
  } else {
    scratch = std::make_unique<temp_dir>();
    g_root = scratch->path();
  }
  make_bench_tree(g_root);
  bench_ratio_main(argc, argv,
                   {{"BM_WalkAndSortSameTree", "BM_Layout"},
                    {"BM_CatSameFiles", "BM_ReadThroughLayout/1048576/real_time"},
                    {"BM_CatSameFiles", "BM_ReadThroughLayout/65536/real_time"}},
                   3);
  return 0;
}
