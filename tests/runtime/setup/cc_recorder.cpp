// A compiler for the build tests: records every compile and link the build
// starts, runs the real compiler for it, and can be told to fail, hold or
// gate a job.
//
// A compile is named by its output ("-o X/NAME.o.tmp" is NAME), a link is
// "link". Lines appended to REC_LOG, one write each:
//   cc-start NAME PID<TAB>ARG1<TAB>ARG2...  when it starts
//   cc-end NAME STATUS                      when it ends
// Environment:
//   REC_LOG            the record file (required)
//   REC_CC             the real compiler (default /usr/bin/clang)
//   REC_FAKE           when set, no compiler runs: the output gets fake bytes
//   REC_FAIL           a name that fails (status 1, a last log line naming it)
//   REC_HOLD           a name that waits, before compiling, until the file
//                      REC_RELEASE exists
//   REC_HOLD_INDEX=N   the N-th compile waits like REC_HOLD
//   REC_WAIT_STARTS=N  each of the first N compiles waits until N compiles
//                      have started, so N run at once when the build allows it
//   REC_FIRST_WAITS_GEN the first compile waits until three generators ended
//   REC_LINK_STATUS    the link's exit status, instead of linking
//   REC_GRANDCHILD     a job that holds first starts a child of its own (a
//                      sleep, as a compiler starts its linker) and records
//                      "grandchild NAME PID"
// Every wait gives up after 600 s and records "cc-timeout NAME": a limit
// that only catches a build that hangs. A hold must outlast whatever the
// test does meanwhile on a loaded machine (nine real compiles, say); a hold
// that gave up sooner would compile and end, and a test that counts the
// compiles that ended would see one too many.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_record.h"

namespace {

using tool_record::env;
using tool_record::slurp;

void record(const std::string &text) { tool_record::append(env("REC_LOG"), text); }

int count_of(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Compile starts in the record, up to the one with this tag (all when absent).
int compile_starts(const std::string &record, const std::string &tag) {
  int n = 0;
  size_t at = 0;
  while (at < record.size()) {
    size_t end = record.find('\n', at);
    if (end == std::string::npos) end = record.size();
    const std::string l = record.substr(at, end - at);
    if (l.rfind("cc-start ", 0) == 0 && l.rfind("cc-start link ", 0) != 0) {
      n++;
      if (!tag.empty() && l.find(tag) != std::string::npos) return n;
    }
    at = end + 1;
  }
  return n;
}

template <class F>
void wait_for(const std::string &name, F done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      record("cc-timeout " + name);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string name, output;
  bool link = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-shared") == 0) link = true;
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) output = argv[i + 1];
  }
  if (link) {
    name = "link";
  } else {
    const size_t slash = output.rfind('/');
    name = output.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.size() > 8 && name.compare(name.size() - 6, 6, ".o.tmp") == 0) name.resize(name.size() - 6);
  }
  const std::string tag = " " + std::to_string(getpid()) + "\t";
  std::string line = "cc-start " + name + tag.substr(0, tag.size() - 1);
  for (int i = 1; i < argc; i++) line += std::string("\t") + argv[i];
  record(line);
  const std::string log = env("REC_LOG");
  if (!link) {
    const int index = compile_starts(slurp(log), "cc-start " + name + tag);
    const int gate = atoi(env("REC_WAIT_STARTS").c_str());
    if (gate > 0 && index <= gate) wait_for(name, [&] { return compile_starts(slurp(log), "") >= gate; });
    if (!env("REC_FIRST_WAITS_GEN").empty() && index == 1)
      wait_for(name, [&] { return count_of(slurp(log), "gen-end ") >= 3; });
  }
  const bool hold_index = !link && atoi(env("REC_HOLD_INDEX").c_str()) > 0 &&
                          compile_starts(slurp(log), "cc-start " + name + tag) == atoi(env("REC_HOLD_INDEX").c_str());
  if (env("REC_HOLD") == name || hold_index) {
    if (!env("REC_GRANDCHILD").empty()) {
      pid_t kid = fork();
      if (kid == 0) {
        execl("/bin/sleep", "sleep", "600", (char *)nullptr);
        _exit(127);
      }
      record("grandchild " + name + " " + std::to_string(kid));
    }
    wait_for(name, [&] { return access(env("REC_RELEASE").c_str(), F_OK) == 0; });
  }
  int status = 0;
  if (env("REC_FAIL") == name) {
    fprintf(stderr, "fatal error: recorded failure of %s\n", name.c_str());
    status = 1;
  } else if (link && !env("REC_LINK_STATUS").empty()) {
    status = atoi(env("REC_LINK_STATUS").c_str());
  } else if (!env("REC_FAKE").empty()) {
    std::ofstream(output, std::ios::binary | std::ios::trunc) << "fake output of " << name;
  } else {
    std::string cc = env("REC_CC");
    if (cc.empty()) cc = "/usr/bin/clang";
    std::vector<char *> args{const_cast<char *>(cc.c_str())};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execv(cc.c_str(), args.data());
      _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  record("cc-end " + name + " " + std::to_string(status));
  return status;
}
