// RomFS reads and save commits against what a plain program does with the
// same files, measured side by side:
//   - RomFS: every file read through the storage (in 1 MiB pieces at most),
//     from the folder layout and from an image file, against a plain pread
//     loop over the same files (open, pread, close per host file; pread at
//     the same offsets of the image file). 10,000 small files and 4 large ones.
//     The small files again in a shuffled order (the same for both), as a
//     game that jumps between folders reads them.
//   - Save: 1,000 small new files written as the game writes them (create,
//     open, write, flush, close; a commit after every 16) against the same
//     durability done by hand: each file written under a temporary name,
//     flushed and renamed into place, then the folder flushed once per 16.
// The closing lines give each reference time divided by ours (above 1: ours
// is faster). Run with 2>/dev/null: the runtime logs every save write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "hle/fs/hle_fs_romfs.h"
#include "hle/fs/hle_fs_save.h"
#include "platform/plat_files.h"
#include "support/bench_ratio.h"
#include "support/test_tmp.h"

namespace {

test_tmp_dir *g_tmp;
constexpr size_t kPiece = 1 << 20;

void write_bytes(const std::string &path, size_t n, uint32_t seed) {
  std::vector<char> b(n);
  for (size_t i = 0; i < n; i++) b[i] = char((i * 2654435761u + seed) >> 13);
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(b.data(), 1, n, f);
  fclose(f);
}

struct tree {
  std::string root;   // the game's romfs folder
  std::string image;  // "<dir>/romfs", whose romfs.bin is the image
};

tree make_tree(const char *name, int files, size_t size, size_t spread) {
  tree t{g_tmp->path + "/" + name + "/romfs", g_tmp->path + "/" + name + "-image/romfs"};
  mkdir((g_tmp->path + "/" + name).c_str(), 0755);
  mkdir(t.root.c_str(), 0755);
  mkdir((t.root + "/gfx").c_str(), 0755);
  mkdir((t.root + "/msg").c_str(), 0755);
  for (int i = 0; i < files; i++) {
    const std::string dir = t.root + (i % 2 ? "/gfx/d" : "/msg/d") + std::to_string(i % 50);
    mkdir(dir.c_str(), 0755);
    write_bytes(dir + "/f" + std::to_string(i) + ".bin", size + (spread ? size_t(i * 7919) % spread : 0), uint32_t(i));
  }
  // The image: the layout's bytes written out.
  mkdir((g_tmp->path + "/" + name + "-image").c_str(), 0755);
  if (!fs_romfs_open(t.root.c_str(), nullptr, 0)) abort();
  std::vector<uint8_t> img(fs_romfs_size());
  for (uint64_t at = 0; at < img.size(); at += kPiece)
    fs_romfs_storage_read(at, kPiece, img.data() + at, std::min<uint64_t>(kPiece, img.size() - at));
  fs_romfs_reset();
  FILE *f = fopen((t.image + ".bin").c_str(), "wb");
  fwrite(img.data(), 1, img.size(), f);
  fclose(f);
  return t;
}

std::map<std::string, tree> g_trees;

// The order the files are read in: index order, or one fixed shuffle of it.
std::vector<int> read_order(bool shuffled) {
  std::vector<int> order(static_cast<size_t>(rom_nfiles));
  std::iota(order.begin(), order.end(), 0);
  if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(12345));
  return order;
}

// Every file of the open RomFS, in the given order, through the storage.
void read_all_runtime(const std::vector<int> &order, std::vector<uint8_t> &buf, uint64_t *bytes) {
  for (int i : order) {
    const rom_file &f = rom_files[i];
    for (uint64_t done = 0; done < f.size; done += kPiece) {
      const uint64_t n = std::min<uint64_t>(kPiece, f.size - done);
      fs_romfs_storage_read(f.offset + done, n, buf.data(), size_t(n));
      *bytes += n;
    }
  }
}

void BM_RomfsRead(benchmark::State &state, const std::string &name, bool image, bool shuffled, bool ours) {
  const tree &t = g_trees.at(name);
  if (!fs_romfs_open((image ? t.image : t.root).c_str(), nullptr, 0)) abort();
  const std::vector<int> order = read_order(shuffled);
  std::vector<uint8_t> buf(kPiece);
  uint64_t bytes = 0;
  const int image_fd = open((t.image + ".bin").c_str(), O_RDONLY | O_CLOEXEC);
  for (auto _ : state) {
    if (ours) {
      read_all_runtime(order, buf, &bytes);
    } else {
      for (int i : order) {
        const rom_file &f = rom_files[i];
        int fd = image ? image_fd : open((t.root + "/" + f.path).c_str(), O_RDONLY | O_CLOEXEC);
        const uint64_t base = image ? f.offset : 0;
        for (uint64_t done = 0; done < f.size; done += kPiece) {
          const uint64_t n = std::min<uint64_t>(kPiece, f.size - done);
          if (pread(fd, buf.data(), size_t(n), off_t(base + done)) != ssize_t(n)) abort();
          bytes += n;
        }
        if (!image) close(fd);
      }
    }
    benchmark::ClobberMemory();
  }
  close(image_fd);
  state.SetBytesProcessed(int64_t(bytes));
  fs_romfs_reset();
}

constexpr int kSaveFiles = 1000;
constexpr size_t kSaveSize = 3000;
constexpr int kPerCommit = 16;

void BM_SaveThroughCommits(benchmark::State &state) {
  const std::string save = g_tmp->path + "/save";
  std::vector<uint8_t> data(kSaveSize, 0x5A);
  int round = 0;
  double commit_s = 0;
  auto commit = [&](fs_host *fs) {
    const auto t0 = std::chrono::steady_clock::now();
    fs_commit(fs);
    commit_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    state.PauseTiming();
    plat_remove_tree(save.c_str());
    setenv("CORVHOST_SAVE_DIR", save.c_str(), 1);
    fs_save_reset();
    const std::string name = "save_" + std::to_string(round++);
    fs_host *fs = nullptr;
    int err = 0;
    if (!fs_host_open(name.c_str(), &fs, &err)) abort();
    state.ResumeTiming();
    for (int i = 0; i < kSaveFiles; i++) {
      char path[32];
      const size_t n = size_t(snprintf(path, sizeof path, "/file%04d.bin", i)) + 1;
      if (fs_create_file(fs, path, n, 0) != FS_OK) abort();
      fs_file *f = nullptr;
      if (fs_open_file(fs, path, n, 3, &f) != FS_OK) abort();
      fs_file_write(f, 0, int64_t(data.size()), data.data(), data.size(), 0);
      fs_file_flush(f);
      fs_file_close(f);
      if (i % kPerCommit == kPerCommit - 1) commit(fs);
    }
    commit(fs);
    state.PauseTiming();
    fs_host_close(fs);
    state.ResumeTiming();
  }
  plat_remove_tree(save.c_str());
  // The part of each save spent in the commits themselves.
  state.counters["commits_ms"] = benchmark::Counter(commit_s * 1e3 / double(state.iterations()));
}

// What an equally durable save costs without working trees: every file to
// a temporary name, flushed and renamed over its place, the folder flushed
// after each group of 16 (one commit's worth).
void BM_TempFsyncRename(benchmark::State &state) {
  const std::string dst = g_tmp->path + "/save-ref";
  std::vector<uint8_t> data(kSaveSize, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    plat_remove_tree(dst.c_str());
    mkdir(dst.c_str(), 0755);
    state.ResumeTiming();
    const int dir = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kSaveFiles; i++) {
      char path[64], tmp[72];
      snprintf(path, sizeof path, "file%04d.bin", i);
      snprintf(tmp, sizeof tmp, "%s.tmp", path);
      const int fd = openat(dir, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size()) || fsync(fd) != 0) abort();
      close(fd);
      if (renameat(dir, tmp, dir, path) != 0) abort();
      if (i % kPerCommit == kPerCommit - 1 || i == kSaveFiles - 1) fsync(dir);
    }
    close(dir);
  }
  plat_remove_tree(dst.c_str());
}

} // namespace

int main(int argc, char **argv) {
  test_tmp_dir tmp("vell-fs-bench-");
  g_tmp = &tmp;
  g_trees["small"] = make_tree("small", 10000, 1000, 3000);
  g_trees["large"] = make_tree("large", 4, 64 << 20, 0);
  sync();  // the save commits must not pay for writing out the trees
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char *name : {"small", "large", "small shuffled"})
    for (bool image : {false, true}) {
      const bool shuffled = strstr(name, "shuffled") != nullptr;
      const std::string tree_name = shuffled ? "small" : name;
      const std::string what = std::string(name) + (image ? "/image" : "/layout");
      benchmark::RegisterBenchmark(("romfs/" + what + "/ours").c_str(), BM_RomfsRead, tree_name, image, shuffled, true)
          ->Unit(benchmark::kMillisecond)->UseRealTime();
      benchmark::RegisterBenchmark(("romfs/" + what + "/pread").c_str(), BM_RomfsRead, tree_name, image, shuffled, false)
          ->Unit(benchmark::kMillisecond)->UseRealTime();
      pairs.push_back({"romfs/" + what + "/pread", "romfs/" + what + "/ours"});
    }
  benchmark::RegisterBenchmark("save/1000 files/ours", BM_SaveThroughCommits)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("save/1000 files/temp + fsync + rename", BM_TempFsyncRename)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  pairs.push_back({"save/1000 files/temp + fsync + rename", "save/1000 files/ours"});
  bench_ratio_reporter rep = bench_ratio_main(argc, argv, pairs);
  const double ms = rep.counters["save/1000 files/ours"]["commits_ms"];
  if (ms > 0 && rep.time.count("save/1000 files/temp + fsync + rename"))
    printf("ratio %-40s %.3f (reference temp + fsync + rename / the commits alone, %.1f ms)\n",
           "save/1000 files/commits", rep.time["save/1000 files/temp + fsync + rename"] / ms, ms);
  return 0;
}
