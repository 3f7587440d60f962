// A save commit in a process of its own, for the call-order test and the
// commits killed at each rename: in the save folder and file system given
// first, stages the files named after them ("saved" in each; a name after
// "-" is deleted instead), then commits them between two marker calls
// (faccessat on "commit-begin" and "commit-end"), so a trace shows which
// flushes and renames belong to the commit.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "hle/fs/hle_fs_save.h"

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  setenv("CORVHOST_SAVE_DIR", argv[1], 1);
  fs_host *fs = nullptr;
  int err = 0;
  if (!fs_host_open(argv[2], &fs, &err)) return 3;
  for (int i = 3; i < argc; i++) {
    if (argv[i][0] == '-') {
      if (fs_delete_file(fs, argv[i] + 1, strlen(argv[i])) != FS_OK) return 5;
      continue;
    }
    const size_t n = strlen(argv[i]) + 1;
    fs_create_file(fs, argv[i], n, 0);
    fs_file *f = nullptr;
    if (fs_open_file(fs, argv[i], n, 3, &f) != FS_OK) return 4;
    fs_file_write(f, 0, 5, "saved", 5, 0);
    fs_file_flush(f);
    fs_file_close(f);
  }
  faccessat(AT_FDCWD, "commit-begin", F_OK, 0);
  const uint32_t rc = fs_commit(fs);
  faccessat(AT_FDCWD, "commit-end", F_OK, 0);
  fs_host_close(fs);
  return rc == FS_OK ? 0 : 6;
}
