// The system description checked against the system's own tools, the
// start-up line pieces, the program path and host symbols.
#include <unistd.h>

#include <cstdio>
#include <set>

#include "platform/plat_files.h"
#include "platform/plat_start.h"
#include "plat_test_util.h"

using namespace plat_t;

// extern "C" keeps the name unmangled, so the symbol lookup can be compared with the plain string;
// noinline and used keep a real body whose address can be taken.
extern "C" __attribute__((noinline, used)) int plat_t_marker(int x) { return x * 3 + 1; }

namespace {

// Standard output of a shell command without trailing newlines and blanks. A missing tool or a
// failed popen gives an empty string, which several checks below take as a reason to skip.
std::string command(const char *cmd) {
  FILE *p = popen(cmd, "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

TEST(PlatStart, SystemInfoAgreesWithTheSystemTools) {
  plat_system s;
  plat_system_info(&s);
  EXPECT_STREQ(s.package, "zip");
  std::string os = s.os;
  std::string release = command("uname -r");
  EXPECT_NE(os.find("(" + release + ", x64)"), std::string::npos) << os;
  std::string pretty = command(". /etc/os-release && printf %s \"$PRETTY_NAME\"");
  if (!pretty.empty()) EXPECT_EQ(os.rfind(pretty + " (", 0), 0u) << os;

  EXPECT_EQ(std::to_string(s.threads), command("getconf _NPROCESSORS_ONLN"));
  // Hardware threads of one core print the same core,socket pair, so sort -u leaves one line per
  // core: 8 threads on 4 cores count as 4. Without lscpu, wc still prints 0, hence the extra test
  // for "0".
  std::string lines = command("lscpu -p=core,socket 2>/dev/null | grep -v '^#' | sort -u | wc -l");
  if (!lines.empty() && lines != "0") EXPECT_EQ(std::to_string(s.cores), lines);
  std::string model = command("lscpu 2>/dev/null | sed -n 's/^Model name: *//p' | head -1");
  if (!model.empty()) EXPECT_EQ(std::string(s.cpu), model);
  unsigned long long kb = std::stoull(command("awk '/^MemTotal:/ {print $2}' /proc/meminfo"));
  EXPECT_EQ(s.memory, kb * 1024);
}

TEST(PlatStart, InfoLinePieces) {
  // The thread count appears only when it exceeds the cores or the cores are unknown. (1 << 30) /
  // 20 is 53687091.2 cut to 53687091, so that many bytes over 16 GB is just under 16.05 and one
  // more byte tips the rounding to 16.1.
  struct Case {
    int cores, threads;
    uint64_t memory;
    const char *core_text, *memory_text;
  } cases[] = {
      {8, 16, 16ULL << 30, " 8 cores / 16 threads", "16 GB RAM"},
      {4, 4, (16ULL << 30) + (1ULL << 30) / 20 + 1, " 4 cores", "16.1 GB RAM"},  // just above 16.05
      {4, 4, (16ULL << 30) + (1ULL << 30) / 20, " 4 cores", "16 GB RAM"},        // just below
      {0, 12, (31ULL << 30) + (1ULL << 30) * 96 / 100, " 12 threads", "32 GB RAM"},
      {0, 0, 0, "", "RAM unknown"},
      {2, 1, 7ULL << 29, " 2 cores", "3.5 GB RAM"},
  };
  for (const Case &c : cases) {
    plat_system s{};
    s.cores = c.cores;
    s.threads = c.threads;
    s.memory = c.memory;
    char a[64], b[64];
    plat_core_text(&s, a, sizeof a);
    plat_memory_text(&s, b, sizeof b);
    EXPECT_STREQ(a, c.core_text);
    EXPECT_STREQ(b, c.memory_text);
  }
}

TEST(PlatStart, ExePathAndSymbols) {
  char exe[4096];
  ASSERT_TRUE(plat_exe_path(exe, sizeof exe));
  EXPECT_EQ(exe[0], '/');
  EXPECT_EQ(std::string(exe).substr(std::string(exe).rfind('/') + 1), "plat_start_test");
  // Four bytes cannot hold the path, and a cut-off path must not count as success.
  EXPECT_FALSE(plat_exe_path(exe, 4));

  uint64_t off = 99;
  // One byte past the start, so the lookup must find the enclosing function and overwrite the 99
  // with offset 1.
  const char *name = plat_symbol(reinterpret_cast<const char *>(&plat_t_marker) + 1, &off);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "plat_t_marker");
  EXPECT_EQ(off, 1u);
  int on_stack = 0;
  EXPECT_EQ(plat_symbol(&on_stack, &off), nullptr);
  EXPECT_EQ(plat_symbol(nullptr, &off), nullptr);
}

TEST(PlatStart, ProcessorCheckAgreesWithCpuinfo) {
  // The added blanks let the first and last flag match as whole words too, and keep " fma " from
  // matching fma4.
  std::string flags = " " + command("grep -m1 '^flags' /proc/cpuinfo | cut -d: -f2") + " ";
  bool all = flags.find(" avx2 ") != std::string::npos && flags.find(" fma ") != std::string::npos &&
             flags.find(" bmi2 ") != std::string::npos;
  EXPECT_EQ(plat_cpu_ok(), all) << flags;
}
