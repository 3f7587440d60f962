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

#include <algorithm>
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

  // Waits for `text` after everything matched so far and moves past its
  // line; the rest of the line goes to `*rest`. A `text` that ends with the
  // line's end moves past that line only, not the next one. False when the
  // run ended or the limit passed first.
  bool wait_for(const std::string &text, std::string *rest = nullptr, int limit_s = 90) {
    size_t at = 0, line_end = 0;
    if (!find(text, pos_, limit_s, &at, &line_end, rest)) return false;
    pos_ = line_end;
    return true;
  }

  // Waits until the child has shown frame `n`.
  bool wait_shown(uint64_t n, int limit_s = 90) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
      const bool ended = ended_;
      read_more(ended);
      if (shown_ >= n) return true;
      if (ended || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits for the child to take the key event ("down" or "up") of `key` (an
  // SDL key name: "Return", "J") and then for `frames` more frames to be
  // shown, which the window's loop has built with the key in hand. Key
  // events are followed in their own order, after the ones taken so far.
  // The window can take a press and its release in different frames, and
  // what the press set off is logged between the two: past a release,
  // wait_for moves only past the press before it, so a wait for what the
  // key did still finds it.
  bool key_taken(const std::string &key, const char *edge, int frames = 4) {
    std::string after;
    size_t at = 0, line_end = 0;
    const std::string event = "[frame] key " + key + " " + edge + " after ";
    if (!find(event, std::max(pos_, key_pos_), 90, &at, &line_end, &after)) return false;
    key_pos_ = line_end;
    size_t pressed_end = line_end;
    if (strcmp(edge, "up") == 0) {
      const size_t down = log_.rfind("[frame] key " + key + " down after ", at);
      pressed_end = down != std::string::npos && down >= pos_ ? log_.find('\n', down) : pos_;
    }
    pos_ = std::max(pos_, pressed_end);
    return wait_shown(strtoull(after.c_str(), nullptr, 10) + uint64_t(frames));
  }

  uint64_t shown() {
    read_more(ended_);
    return shown_;
  }

 private:
  // Waits for `text` at or after `from` in a whole line: where it is, where
  // its line ends (the line's newline) and the rest of that line.
  bool find(const std::string &text, size_t from, int limit_s, size_t *at_out, size_t *line_end, std::string *rest) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    for (;;) {
      // Whether the run had ended before this read: only then is what the
      // read found all there will be.
      const bool ended = ended_;
      read_more(ended);
      const size_t at = log_.find(text, from);
      if (at != std::string::npos) {
        const size_t after = at + text.size();
        // A text ending with a newline names its own line's end.
        const size_t end = !text.empty() && text.back() == '\n' ? after - 1 : log_.find('\n', after);
        if (end != std::string::npos) {
          if (rest) *rest = end >= after ? log_.substr(after, end - after) : std::string();
          *at_out = at;
          *line_end = end;
          return true;
        }
      }
      if (ended || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Reads what the child wrote since the last read, in whole lines: a line
  // still being written is read again next time. Once the run has ended its
  // last line counts whole, newline or not.
  void read_more(bool ended) {
    std::ifstream f(path_, std::ios::binary);
    if (!f) return;
    f.seekg(0, std::ios::end);
    const std::streamoff size = f.tellg();
    if (size <= std::streamoff(log_.size())) return;
    f.seekg(std::streamoff(log_.size()));
    std::string more(size_t(size - std::streamoff(log_.size())), '\0');
    f.read(more.data(), std::streamsize(more.size()));
    more.resize(size_t(f.gcount()));
    if (ended) {
      if (!more.empty() && more.back() != '\n') more += '\n';
    } else {
      const size_t last = more.rfind('\n');
      if (last == std::string::npos) return;
      more.resize(last + 1);
    }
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
  size_t pos_ = 0;      // after the last line wait_for matched (or a key's press)
  size_t key_pos_ = 0;  // after the last key event key_taken took
  uint64_t shown_ = 0;
};

}  // namespace testsupport
