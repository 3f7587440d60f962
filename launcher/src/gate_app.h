// The launcher's one shared record, App, and the records it holds. Every page
// command and every setup worker works on it. Each changing part sits behind
// its own lock; where two are taken together the order is fixed:
//   game before build_cache, game before crash, setup before crash;
//   crash is always taken last.
// A lock whose holder failed (an exception left the guarded scope) is marked
// broken: the state it guards is not repaired, and every later attempt to
// take it throws lock_broken, which ends the command that tried.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

enum class LayoutKind { Packaged, Checkout };

struct Layout {
  LayoutKind kind = LayoutKind::Packaged;
  std::string repo;  // Checkout: the source checkout folder
};

enum class Phase : uint8_t { idle = 0, runtime = 1, files = 2, translate = 3, compile = 4, failed = 5 };

const char *phase_name(Phase phase);
inline bool phase_running(Phase p) { return p >= Phase::runtime && p <= Phase::compile; }

// A started setup step: the process and its process group (the group is
// what a cancel or the launcher's end kills, together with every descendant
// found through /proc).
struct StepProcess {
  pid_t pid = -1;
  pid_t group = -1;
};

struct SetupState {
  Phase phase = Phase::idle;
  std::optional<float> progress;
  std::optional<std::string> detail;
  std::string error;
  bool cancelled = false;
  std::optional<StepProcess> child;
};

// How a process ended: an exit code, or the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number
};

struct GameRun {
  pid_t pid = -1;
  uint64_t start_ns = 0;  // monotonic clock
};

struct Crash {
  std::string reason;
  std::string log;
};

enum class BuildState : uint8_t { none = 0, build = 1, ready = 2 };

struct FingerprintEntry {
  bool present = false;
  uint64_t modified = 0;
  bool operator==(const FingerprintEntry &o) const {
    return present == o.present && (!present || modified == o.modified);
  }
};

struct BuildFingerprint {
  FingerprintEntry entry[5];
  bool operator==(const BuildFingerprint &o) const {
    for (int i = 0; i < 5; i++)
      if (!(entry[i] == o.entry[i])) return false;
    return true;
  }
};

struct BuildCache {
  bool filled = false;
  BuildFingerprint fingerprint;
  BuildState state = BuildState::none;
  bool resumable = false;  // build: a stopped build can go on where it was
};

// While a lock_broken unwinds, the number of uncaught exceptions it makes;
// the locks it passes on its way out stay good. 0 once it is gone: a holder
// that fails later at the same depth breaks its lock.
inline thread_local int t_broken_unwind = 0;

struct lock_broken : std::runtime_error {
  using std::runtime_error::runtime_error;
  // Destroyed when its handler ends, after the unwinding is done.
  ~lock_broken() override { t_broken_unwind = 0; }
};

template <class T>
class guarded {
 public:
  class access {
   public:
    access(guarded *g) : g_(g), lock_(g->m_), exceptions_(std::uncaught_exceptions()) {
      if (g_->broken_) {
        t_broken_unwind = exceptions_ + 1;
        throw lock_broken(std::string("internal error: the ") + g_->name_ + " lock is broken");
      }
    }
    ~access() {
      int now = std::uncaught_exceptions();
      if (now > exceptions_ && now != t_broken_unwind) g_->broken_ = true;
    }
    access(const access &) = delete;
    access &operator=(const access &) = delete;
    T *operator->() { return &g_->value_; }
    T &operator*() { return g_->value_; }

   private:
    guarded *g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit guarded(const char *name) : name_(name) {}
  access lock() { return access(this); }

 private:
  std::mutex m_;
  bool broken_ = false;
  const char *name_;
  T value_{};
};

struct App {
  App(std::string work_, Layout layout_, std::optional<std::string> work_error_)
      : work(std::move(work_)), layout(std::move(layout_)), work_error(std::move(work_error_)) {}

  const std::string work;
  const Layout layout;
  const std::optional<std::string> work_error;

  guarded<SetupState> setup{"setup"};
  guarded<std::optional<GameRun>> game{"game"};
  guarded<std::optional<Crash>> crash{"crash"};
  guarded<std::string> folder_note{"folder note"};
  // What an opened path's program said when it could not open it, until the
  // status record hands it to the page (once).
  guarded<std::string> open_note{"open note"};
  guarded<BuildCache> build_cache{"build cache"};

  bool packaged() const { return layout.kind == LayoutKind::Packaged; }

  // Where the free-space question goes; null asks the file system. Tests
  // put a volume of any size here.
  bool (*space_query)(const std::string &path, uint64_t &bytes) = nullptr;
};

using AppRef = std::shared_ptr<App>;

std::string runtime_exe_path(const App &app);
std::string game_library_path(const App &app);
