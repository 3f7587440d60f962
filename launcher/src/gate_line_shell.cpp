/*
 * Cuts a byte stream at newlines and hands each non-blank line to dispatch_command as a PageCall,
 * whose answer callback writes the reply. Reading stays on the calling thread while tasks run on
 * detached threads, so answers can leave in another order than the calls came and are matched by
 * id. Callbacks and threads share one shell_state, whose mutex guards both the output and the task
 * count.
 */
#include "gate_line_shell.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gate_commands.h"
#include "gate_text.h"

namespace {

struct shell_state {
  int out_fd;
  std::mutex lock;  // one answer line at a time
  std::condition_variable idle;
  int tasks = 0;

  // value must already be JSON text, as it is pasted in unchanged. A short write carries on from
  // done under the same lock.
  void send(const nlohmann::json &id, bool ok, const std::string &value) {
    std::string line = "{\"id\":" + id.dump() + ",\"ok\":" + (ok ? "true" : "false") + ",\"value\":" + value + "}\n";
    std::lock_guard<std::mutex> l(lock);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(out_fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

}  // namespace

int line_shell_run(const AppRef &app, int in_fd, int out_fd) {
  auto shell = std::make_shared<shell_state>();
  shell->out_fd = out_fd;
  TaskRunner tasks = [shell](std::function<void()> task) {
    {
      std::lock_guard<std::mutex> l(shell->lock);
      // Counted before the thread exists, so the final wait cannot see 0 while a task is still
      // about to start.
      shell->tasks++;
    }
    std::thread([shell, task = std::move(task)] {
      task();
      std::lock_guard<std::mutex> l(shell->lock);
      if (--shell->tasks == 0) shell->idle.notify_all();
    }).detach();
  };

  std::string pending;
  char buf[8192];
  auto handle = [&](const std::string &raw) {
    nlohmann::json msg = nlohmann::json::parse(utf8_clean(raw), nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
      shell->send(nullptr, false, nlohmann::json("not a page call").dump());
      return;
    }
    nlohmann::json id = msg.value("id", nlohmann::json());
    PageCall call;
    call.name = msg["cmd"].get<std::string>();
    call.args = msg.value("args", nlohmann::json::object());
    call.answer = [shell, id](bool ok, const std::string &value) { shell->send(id, ok, value); };
    if (!dispatch_command(app, call, tasks))
      shell->send(id, false, nlohmann::json("unknown command " + call.name).dump());
  };
  for (;;) {
    ssize_t n = read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!trim_unicode(utf8_clean(line)).empty()) handle(line);
    }
  }
  // A last line that ends without a newline is still handled.
  if (!trim_unicode(utf8_clean(pending)).empty()) handle(pending);
  std::unique_lock<std::mutex> l(shell->lock);
  shell->idle.wait(l, [&] { return shell->tasks == 0; });
  return 0;
}
