// A process for the job-queue tests whose environment and CPU affinity the
// test chooses (both are read once per process). What it does is its first
// argument:
//   count    queues one job on the build workers, waits for it, and prints
//            "workers N threads T" (T: the threads the process gained, so
//            that a sanitizer's own thread is not counted)
//   inline   queues a translator job and a worker job and prints "inline 1"
//            when both ran on this thread before the call returned, then
//            "workers N threads T"
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "nvn/vulkan/shaders/vk_shader_jobs.h"

namespace {

std::atomic<int> g_ran{0};
pthread_t g_main;
std::atomic<bool> g_same{true};

void job(void *) {
  if (!pthread_equal(pthread_self(), g_main)) g_same = false;
  g_ran.fetch_add(1);
}

int threads(void) {
  DIR *d = opendir("/proc/self/task");
  int n = 0;
  while (dirent *e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d) closedir(d);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  g_main = pthread_self();
  // A sanitizer starts a thread of its own at the process's first thread
  // start; one short-lived thread first keeps that out of the count. It
  // is counted only once the kernel has dropped it from the task list,
  // which can lag behind the join.
  static std::atomic<pid_t> first_tid{0};
  pthread_t first;
  if (pthread_create(&first, nullptr, [](void *) -> void * {
        first_tid = pid_t(syscall(SYS_gettid));
        return nullptr;
      }, nullptr) == 0) {
    pthread_join(first, nullptr);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d", int(first_tid.load()));
    for (int i = 0; i < 10000 && access(path, F_OK) == 0; i++) usleep(1000);
  }
  const int before = threads();
  const char *mode = argc > 1 ? argv[1] : "count";
  if (strcmp(mode, "inline") == 0) {
    run_translate(job, nullptr);
    const bool translated = g_ran.load() == 1;
    run_job(job, nullptr);
    printf("inline %d\n", translated && g_ran.load() == 2 && g_same.load() ? 1 : 0);
  } else {
    run_job(job, nullptr);
    while (jobs_pending.load()) {
    }
  }
  printf("workers %d threads %d\n", shader_workers_started(), threads() - before);
  return 0;
}
