// Runs one data-folder operation as the runtime does it, after the runtime's
// own data-root choice, and reports the outcome as key=value lines.
//
//   datafolder_probe start                  the data-root choice (and any unfinished move)
//   datafolder_probe move FOLDER            rt_data_move, with its progress lines
//   datafolder_probe use FOLDER             rt_data_use
//   datafolder_probe restart FOLDER         a move, then the runtime's restart
//   datafolder_probe target FOLDER          rt_data_target
//   datafolder_probe remove FOLDER NAME...  rt_remove_game_file for each name
//   datafolder_probe remove-all FOLDER      rt_remove_game_files
//
// Test switches (environment): VELL_KILL_AFTER (datafolder_faults.c),
// VELL_CANCEL_AT=stage:n cancels the move at its n-th progress report of that
// stage, VELL_CORRUPT=path:grow|flip changes a copied file just before the
// verification, VELL_PROBE_TMPFS=dir:size mounts a tmpfs there in a mount
// namespace of the probe's own (exit code 77 when that isn't allowed).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/data/rt_paths.h"
#include "setup/rt_folder_check.h"
#include "setup/rt_move.h"
#include "setup/rt_remove.h"

extern "C" void faults_arm(void);

namespace {

const char *g_target = "";
int g_cancel_stage = -1, g_cancel_at = 0, g_reports[3];

void corrupt_copy() {
  const char *spec = getenv("VELL_CORRUPT");
  if (!spec || !*spec) return;
  std::string s = spec;
  size_t colon = s.rfind(':');
  std::string path = std::string(g_target) + "/" + s.substr(0, colon), how = s.substr(colon + 1);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (how == "grow" ? O_APPEND : 0));
  if (fd < 0) return;
  char first = 0;
  if (how == "flip") {
    int rfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd >= 0 && read(rfd, &first, 1) == 1) first ^= 0x5a;
    if (rfd >= 0) close(rfd);
  } else {
    first = 'x';
  }
  if (write(fd, &first, 1) != 1) fprintf(stderr, "probe: can't change %s\n", path.c_str());
  close(fd);
}

void progress(int stage, double fraction) {
  printf("progress %d %.6f\n", stage, fraction);
  if (stage < 0 || stage > 2) return;
  int n = ++g_reports[stage];
  if (stage == 1 && n == 1) corrupt_copy();
  if (stage == g_cancel_stage && n == g_cancel_at) rt_data_move_cancel();
}

int move(const char *folder) {
  g_target = folder;
  if (const char *c = getenv("VELL_CANCEL_AT")) sscanf(c, "%d:%d", &g_cancel_stage, &g_cancel_at);
  char error[512];
  faults_arm();
  bool ok = rt_data_move(folder, progress, error, sizeof error);
  printf("moved=%d\nerror=%s\n", ok ? 1 : 0, error);
  return ok ? 0 : 2;
}

// VELL_PROBE_READONLY=dir: that folder read-only for this process (a
// read-only bind mount of it in a mount namespace of its own), so that a
// write there fails even as root.
bool mount_readonly() {
  const char *dir = getenv("VELL_PROBE_READONLY");
  if (!dir || !*dir) return true;
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(dir, dir, nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

bool mount_tmpfs() {
  if (!mount_readonly()) return false;
  const char *spec = getenv("VELL_PROBE_TMPFS");
  if (!spec || !*spec) return true;
  std::string s = spec;
  size_t colon = s.rfind(':');
  std::string dir = s.substr(0, colon), options = "size=" + s.substr(colon + 1);
  mkdir(dir.c_str(), 0755);
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  const char *folder = argc > 2 ? argv[2] : "";
  if (!mount_tmpfs()) {
    printf("tmpfs=unavailable\n");
    return 77;
  }
  rt_paths_init();
  char cwd[4096];
  if (mode == "start" || getenv("VELL_PROBE_CHILD")) {
    printf("root=%s\ncwd=%s\nstart=%s\n", rt_data_root(), getcwd(cwd, sizeof cwd) ? cwd : "?", rt_start_dir());
    return getenv("VELL_PROBE_CHILD") ? 42 : 0;
  }
  if (mode == "move") return move(folder);
  if (mode == "restart") {
    if (move(folder) != 0) return 2;
    printf("cwd=%s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    setenv("VELL_PROBE_CHILD", "1", 1);
    rt_paths_restart();
    printf("restart returned\n");
    return 3;
  }
  if (mode == "use") {
    char error[512];
    bool ok = rt_data_use(folder, error, sizeof error);
    printf("used=%d\nerror=%s\n", ok ? 1 : 0, error);
    return ok ? 0 : 2;
  }
  if (mode == "target") {
    data_target t;
    rt_data_target(folder, &t);
    printf("path=%s\nbytes=%llu\nneeded=%llu\nfree=%llu\nhas_data=%d\nerror=%s\n", t.path, (unsigned long long)t.bytes,
           (unsigned long long)t.needed, (unsigned long long)t.free, t.has_data, t.error);
    return 0;
  }
  if (mode == "remove") {
    for (int i = 3; i < argc; i++) printf("%s=%d\n", argv[i], rt_remove_game_file(folder, argv[i]) ? 1 : 0);
    return 0;
  }
  if (mode == "size") {
    printf("bytes=%llu\n", (unsigned long long)tree_size(folder));
    return 0;
  }
  if (mode == "remove-all") {
    printf("all=%d\n", rt_remove_game_files(folder) ? 1 : 0);
    return 0;
  }
  return 64;
}
