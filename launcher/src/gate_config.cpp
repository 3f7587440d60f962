/*
 * Builds the window's configuration on a thread with a large stack and checks the start page
 * before any window needs it. build_shell_config waits for that thread, then either hands over the
 * finished record or prints the reason and exits.
 */
#include "gate_config.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include "gate_policy.h"

ShellConfig make_shell_config() {
  ShellConfig c;
  c.content_security_policy = CONTENT_SECURITY_POLICY;
  c.assets = embedded_assets();
  const std::string start = "/" + c.window.page;
  const EmbeddedAsset *page = find_asset(start);
  if (!page) throw std::runtime_error("the page " + start + " is not among the embedded assets");
  // Decoded just as a check: the bytes are dropped, and the record keeps the compressed assets.
  if (!asset_content(*page)) throw std::runtime_error("the embedded page " + start + " does not decode");
  return c;
}

namespace {

struct large_stack_job {
  const char *name;
  const std::function<void()> *job;
};

void *large_stack_main(void *p) {
  auto *j = static_cast<large_stack_job *>(p);
  pthread_setname_np(pthread_self(), j->name);
  (*j->job)();
  return nullptr;
}

}  // namespace

bool run_on_large_stack(const char *name, const std::function<void()> &job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, CONFIG_STACK_BYTES) == 0;
  pthread_t thread;
  // The new thread reads j from this stack frame, so the function must not return before the join.
  large_stack_job j{name, &job};
  ok = ok && pthread_create(&thread, &attr, large_stack_main, &j) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

ShellConfig build_shell_config() {
  std::optional<ShellConfig> built;
  std::string failure;
  bool started = run_on_large_stack("gate-config", [&] {
    try {
      built = make_shell_config();
    } catch (const std::exception &e) {
      // An exception leaving the thread's start function would end the program through
      // std::terminate, so its text is carried to the waiting thread instead.
      failure = e.what();
    }
  });
  if (!started) {
    fprintf(stderr, "unable to create thread with 8MiB stack\n");
    exit(101);
  }
  if (!built) {
    fprintf(stderr, "[vellgate] creating the generated configuration failed: %s\n", failure.c_str());
    exit(101);
  }
  return std::move(*built);
}
