// Look-ups of RomFS files by path (romfs_find_file, as the movie player
// opens its files) in images of 1,000, 10,000 and 100,000 files, every file
// asked for in a shuffled order. References in the same run: the same paths
// in a std::unordered_map keyed by the path text (what a program that keeps
// its own table pays), and a scan of the index comparing every path (the
// plain answer, linear in the file count). The closing lines give each
// reference's time divided by ours (above 1: ours is faster), and how the
// time per look-up grows from 1,000 to 100,000 files, ours beside the
// unordered_map's. Both are constant-time tables: their step count does not
// grow with the file count, but their time does, because 100,000 paths no
// longer fit the caches and each look-up misses on its bucket and its path
// text. What "flat" can honestly mean is "grows no more than a hash map of
// the same paths": the growth ratio ours over the map's (1: the same).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hle/fs/hle_fs_romfs.h"
#include "runtime/hle/fs/fs_test_util.h"
#include "support/bench_ratio.h"
#include "support/test_tmp.h"

namespace {

test_tmp_dir *g_tmp;

struct image {
  std::string folder;  // "<dir>/romfs", whose romfs.bin is the image
  std::vector<std::string> queries;
};
std::map<int, image> g_images;

// Paths as a game's RomFS has them: a few top folders, a level of topic
// folders, a level below, names that share long beginnings.
image make_image(int files) {
  static const char *const tops[] = {"gfx", "msg", "sound", "layout", "model", "effect"};
  std::vector<std::string> paths;
  for (int i = 0; i < files; i++)
    paths.push_back(std::string(tops[i % 6]) + "/area" + std::to_string(i / 6 % 97) + "/set" +
                    std::to_string(i / 582 % 13) + "/item_" + std::to_string(i) + (i % 2 ? ".bntx" : ".bfres"));
  image im;
  const std::string dir = g_tmp->path + "/n" + std::to_string(files);
  if (mkdir(dir.c_str(), 0755) != 0) abort();
  fs_test_write(dir + "/romfs.bin", fs_test_romfs_image(paths, [](size_t i) { return i % 5; }));
  im.folder = dir + "/romfs";
  std::mt19937 rng{uint32_t(files)};
  std::shuffle(paths.begin(), paths.end(), rng);
  im.queries = std::move(paths);
  return im;
}

enum kind { OURS, MAP, SCAN };

void BM_lookup(benchmark::State &state, int files, kind k) {
  const image &im = g_images.at(files);
  if (!fs_romfs_open(im.folder.c_str(), nullptr, 0) || rom_nfiles != files) abort();
  std::unordered_map<std::string_view, std::pair<uint64_t, uint64_t>> map;
  if (k == MAP)
    for (int i = 0; i < rom_nfiles; i++) map.emplace(rom_files[i].path, std::make_pair(rom_files[i].offset, rom_files[i].size));
  size_t q = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    const char *path = im.queries[q].c_str();
    if (++q == im.queries.size()) q = 0;
    uint64_t off = 0, size = 0;
    bool hit = false;
    if (k == OURS) {
      hit = romfs_find_file(path, &off, &size);
    } else if (k == MAP) {
      const auto it = map.find(std::string_view(path));
      if ((hit = it != map.end())) off = it->second.first, size = it->second.second;
    } else {
      for (int i = 0; i < rom_nfiles && !hit; i++)
        if (strcmp(rom_files[i].path, path) == 0) hit = true, off = rom_files[i].offset, size = rom_files[i].size;
    }
    if (!hit) abort();
    sum += off + size;
    benchmark::DoNotOptimize(sum);
  }
  fs_romfs_reset();
}

}  // namespace

int main(int argc, char **argv) {
  test_tmp_dir tmp("vell-romfs-lookup-bench-");
  g_tmp = &tmp;
  const int sizes[] = {1000, 10000, 100000};
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int n : sizes) {
    g_images[n] = make_image(n);
    const std::string at = "/" + std::to_string(n) + " files";
    benchmark::RegisterBenchmark(("find" + at + "/ours").c_str(), BM_lookup, n, OURS)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark(("find" + at + "/unordered_map").c_str(), BM_lookup, n, MAP)->Unit(benchmark::kNanosecond);
    pairs.push_back({"find" + at + "/unordered_map", "find" + at + "/ours"});
    // The scan at 100,000 files takes a tenth of a millisecond a look-up.
    benchmark::RegisterBenchmark(("find" + at + "/scan").c_str(), BM_lookup, n, SCAN)->Unit(benchmark::kNanosecond);
    pairs.push_back({"find" + at + "/scan", "find" + at + "/ours"});
  }
  bench_ratio_reporter rep = bench_ratio_main(argc, argv, pairs);
  const std::string small = "find/1000 files/ours", large = "find/100000 files/ours";
  const std::string map_small = "find/1000 files/unordered_map", map_large = "find/100000 files/unordered_map";
  if (rep.time.count(small) && rep.time.count(large) && rep.time.count(map_small) && rep.time.count(map_large)) {
    const double ours = rep.time[large] / rep.time[small], map = rep.time[map_large] / rep.time[map_small];
    // Not ratios against a reference: growth factors, each side alone.
    printf("growth %-39s %.3f (look-up at 100,000 files %.4g ns / at 1,000 files %.4g ns)\n", "find/ours", ours,
           rep.time[large], rep.time[small]);
    printf("growth %-39s %.3f (look-up at 100,000 files %.4g ns / at 1,000 files %.4g ns)\n", "find/unordered_map",
           map, rep.time[map_large], rep.time[map_small]);
    // Ours grows like a hash map of the same paths when this is about 1.
    printf("ratio %-40s %.3f (the map's growth %.3f / ours %.3f; 1: grows as a hash map does)\n",
           "find/growth against unordered_map", map / ours, map, ours);
  }
  return 0;
}
