// A fault report runs on a 64 KiB alternate signal stack; the crash notice
// at its end publishes the log, which may need far more (a file copy with a
// 64 KiB buffer). This program hooks in a notice of its own, as the crash
// handlers hook theirs, that uses 256 KiB of stack, and checks that the
// report still ends with exit code 3.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/fatal/rt_fatal.h"

namespace {

void deep_notice(void) {
  volatile char big[256 * 1024];
  // Touched from the top down, page by page, as a deep call chain would.
  for (size_t i = sizeof big; i > 0; i -= 4096) big[i - 1] = 1;
  if (big[4095] == 1 && big[sizeof big - 1] == 1) {
    static const char done[] = "published\n";
    write(2, done, sizeof done - 1);
  }
}

void on_segv(int, siginfo_t *si, void *) {
  rt_crash_fault("exception c0000005", reinterpret_cast<uint64_t>(si->si_addr), 0);
  rt_fatal_trace();
}

TEST(CrashStack, LogPublishedFromAFaultOnTheSmallSignalStack) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 2);
    rt_fatal_notice_hook = deep_notice;
    // Below the signal stack lies a 1 MiB guard: any use beyond it faults.
    const size_t guard = 1024 * 1024;
    char *base = static_cast<char *>(
        mmap(nullptr, guard + 64 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base, guard, PROT_NONE);
    stack_t ss = {};
    ss.ss_sp = base + guard;
    ss.ss_size = 64 * 1024;
    sigaltstack(&ss, nullptr);
    struct sigaction sa = {};
    sa.sa_sigaction = on_segv;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &sa, nullptr);
    *static_cast<volatile int *>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) = 1;
    _exit(0);
  }
  close(fds[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) err.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 3) << err;
  EXPECT_NE(err.find("host backtrace (guest functions are f_<addr>):\n"), std::string::npos) << err;
  EXPECT_NE(err.find("published\n"), std::string::npos) << err;
  EXPECT_STREQ(rt_fatal_first(), "") << "the parent keeps no message";
}

}  // namespace
