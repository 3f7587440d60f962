// Layout time and read throughput through a RomFS layout of a synthetic tree
// (10,000 files, 1 GiB in 100 folders), against a pread loop over the same
// files in the same piece size;
// the layout against a std::filesystem walk that lists the same files with
// their sizes and sorts them by path, the least any layout must do.
// ROMFS_BENCH_DIR names a folder to keep the tree in between runs.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "romfs_test_util.h"
#include "setup/romfs_layout.h"
#include "support/bench_ratio.h"

using namespace romfs_test;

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

// The same files read the plain way, in the same piece size: open, pread
// every piece into one buffer, close. A child process such as cat would add
// its start and a pipe to /dev/null that this side does not pay.
void BM_PreadSameFiles(benchmark::State &state) {
  std::vector<char> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    for (const std::string &path : g_files) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        state.SkipWithError("open failed");
        return;
      }
      for (off_t at = 0;; at += off_t(buf.size())) {
        const ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n < 0) state.SkipWithError("read failed");
        if (n < ssize_t(buf.size())) break;
      }
      close(fd);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}
BENCHMARK(BM_PreadSameFiles)->Arg(1 << 20)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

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
                    {"BM_PreadSameFiles/1048576/real_time", "BM_ReadThroughLayout/1048576/real_time"},
                    {"BM_PreadSameFiles/65536/real_time", "BM_ReadThroughLayout/65536/real_time"}},
                   3);
  return 0;
}
