// Follows the log of a child that run_child runs (its standard error file)
// from a thread that drives the child's window meanwhile, so the thread
// waits for what the child reports (a key it took, a frame it showed)
// instead of for a guessed time. The child logs its frames and keys with
// CORVHOST_FRAME_LOG=1:
//   [frame] 812 shown             a frame handed to the window
//   [frame] key Return up after 812   a key event taken, frames shown so far
// Every wait has a generous limit that only catches a hang, and gives up at
// once when `ended` is set (the run is over, nothing more will come).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

class log_follow {
 public:
  log_follow(std::string path, const std::atomic<bool> &ended) : path_(std::move(path)), ended_(ended) {}

  // Waits for `text` after everything matched so far and moves past it; the
  // rest of its line goes to `*rest`. False when the run ended or the limit
  // passed first.
  bool wait_for(const std::string &text, std::string *rest = nullptr, int limit_s = 90) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
      // Whether the run had ended before this read: only then is what the
      // read found all there will be.
      const bool ended = ended_;
      read_more();
      const size_t at = log_.find(text, pos_);
      if (at != std::string::npos) {
        const size_t from = at + text.size(), end = log_.find('\n', from);
        if (end != std::string::npos || ended) {
          if (rest) *rest = log_.substr(from, end == std::string::npos ? std::string::npos : end - from);
          pos_ = end == std::string::npos ? log_.size() : end;
          return true;
        }
      }
      if (ended || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits until the child has shown frame `n`.
  bool wait_shown(uint64_t n, int limit_s = 90) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
      const bool ended = ended_;
      read_more();
      if (shown_ >= n) return true;
      if (ended || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits for the child to take the key event ("down" or "up") of `key` (an
  // SDL key name: "Return", "J") and then for `frames` more frames to be
  // shown, which the window's loop has built with the key in hand.
  bool key_taken(const std::string &key, const char *edge, int frames = 4) {
    std::string after;
    if (!wait_for("[frame] key " + key + " " + edge + " after ", &after)) return false;
    return wait_shown(strtoull(after.c_str(), nullptr, 10) + uint64_t(frames));
  }

  uint64_t shown() {
    read_more();
    return shown_;
  }

 private:
  void read_more() {
    std::ifstream f(path_, std::ios::binary);
    if (!f) return;
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (size <= std::streamoff(log_.size())) return;
    f.seekg(std::streamoff(log_.size()));
    std::string more(size_t(size - std::streamoff(log_.size())), '\0');
    f.read(more.data(), std::streamsize(more.size()));
    more.resize(size_t(f.gcount()));
    // Only whole lines: a line still being written is read again next time.
    const size_t last = more.rfind('\n');
    if (last == std::string::npos) return;
    more.resize(last + 1);
    const size_t from = log_.size();
    log_ += more;
    for (size_t at = log_.find("[frame] ", from); at != std::string::npos; at = log_.find("[frame] ", at + 1)) {
      char *end = nullptr;
      const unsigned long long n = strtoull(log_.c_str() + at + 8, &end, 10);
      if (end && strncmp(end, " shown", 6) == 0 && n > shown_) shown_ = n;
    }
  }

  std::string path_;
  const std::atomic<bool> &ended_;
  std::string log_;
  size_t pos_ = 0;
  uint64_t shown_ = 0;
};

}  // namespace testsupport
