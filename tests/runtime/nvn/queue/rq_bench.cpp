// The render queue's hand-over cost with empty items: enqueue-to-execute
// latency (one item handed over, run, and its fence wait woken) and items
// per second, each against a minimal mutex and condition-variable hand-off
// to one worker thread measured in the same run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "nvn/queue/rq_queue.h"
#include "support/bench_ratio.h"

// The items are empty: no list is executed and no GPU work is made.
void backend_execute(uint64_t) {}
void renderer_flush(void) {}
uint64_t renderer_issued_seq(void) { return 0; }
uint64_t renderer_submit_seq(void) { return 0; }

namespace {

// The reference: a ring of 1024 slots, one producer, one worker, one mutex
// and two condition variables, nothing else.
class plain_queue {
 public:
  plain_queue() : worker_([this] { run(); }) {}
  ~plain_queue() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    work_.notify_one();
    worker_.join();
  }
  uint64_t push(uint64_t v) {
    std::unique_lock<std::mutex> l(m_);
    done_cv_.wait(l, [&] { return enq_ - done_ < 1024; });
    ring_[++enq_ & 1023] = v;
    work_.notify_one();
    return enq_;
  }
  void wait(uint64_t n) {
    std::unique_lock<std::mutex> l(m_);
    done_cv_.wait(l, [&] { return done_ >= n; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || done_ < enq_; });
      if (done_ >= enq_) return;
      const uint64_t v = ring_[(done_ + 1) & 1023];
      l.unlock();
      benchmark::DoNotOptimize(v);
      l.lock();
      done_++;
      done_cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable work_, done_cv_;
  uint64_t ring_[1024] = {};
  uint64_t enq_ = 0, done_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

void BM_RenderQueueLatency(benchmark::State &state) {
  rq_on();
  for (auto _ : state) rq_wait_item(rq_submit(0));
}
BENCHMARK(BM_RenderQueueLatency)->UseRealTime();

void BM_PlainHandOffLatency(benchmark::State &state) {
  plain_queue q;
  for (auto _ : state) q.wait(q.push(1));
}
BENCHMARK(BM_PlainHandOffLatency)->UseRealTime();

// Bursts of 512 items (a frame's worth, below the ring size) and of 4096
// (the producer held back by a full ring), each followed by a drain.
void BM_RenderQueueItems(benchmark::State &state) {
  rq_on();
  const int burst = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < burst; i++) rq_submit(0);
    rq_drain();
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_RenderQueueItems)->Arg(512)->Arg(4096)->UseRealTime();

void BM_PlainHandOffItems(benchmark::State &state) {
  plain_queue q;
  const int burst = static_cast<int>(state.range(0));
  for (auto _ : state) {
    uint64_t n = 0;
    for (int i = 0; i < burst; i++) n = q.push(1);
    q.wait(n);
  }
  state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_PlainHandOffItems)->Arg(512)->Arg(4096)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  bench_ratio_main(argc, argv,
                   {{"BM_PlainHandOffLatency", "BM_RenderQueueLatency"},
                    {"BM_PlainHandOffItems/512/real_time", "BM_RenderQueueItems/512/real_time"},
                    {"BM_PlainHandOffItems/4096/real_time", "BM_RenderQueueItems/4096/real_time"}});
  return 0;
}
