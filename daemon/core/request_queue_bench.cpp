// Enqueue and dequeue through the request queue from 1, 4 and 16 worker
// threads, beside a minimal mutex-and-condition queue as the ceiling. Each
// thread queues one request, then takes one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "ipc/run_loop.h"

namespace {

CRQueue *shared_queue() {
  static CRQueue *queue = [] {
    run_loop_get(0);
    const std::string name = std::string(1, '\0') + "trov-crqueue-bench-" + std::to_string(getpid());
    const int fd = sock_listen_unix(name.c_str(), 0666);
    if (fd < 0) abort();
    return new CRQueue(new ELoopSocket(fd, 0), 192, 0x20000, [](CRQueue *, long fd) { close(fd); },
                       [](CRQueue *, LoopSocket *) {}, nullptr, 2);
  }();
  return queue;
}

void BM_CRQueue(benchmark::State &state) {
  CRQueue *queue = shared_queue();
  Req *request = new Req(nullptr);
  int source;
  for (auto _ : state) {
    queue->Enqueue(request, 0, false);
    request = queue->Dequeue(-1, &source);
    benchmark::DoNotOptimize(request);
  }
  queue->ReleaseRequest(request);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CRQueue)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// The ceiling: the least a shared queue of pointers with waiting consumers needs.
class MinimalQueue {
 public:
  void Push(void *item) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      items_.push_back(item);
    }
    ready_.notify_one();
  }
  void *Pop() {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [this] { return !items_.empty(); });
    void *item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<void *> items_;
};

void BM_MinimalQueue(benchmark::State &state) {
  static MinimalQueue queue;
  int item = 0;
  void *mine = &item;
  for (auto _ : state) {
    queue.Push(mine);
    mine = queue.Pop();
    benchmark::DoNotOptimize(mine);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MinimalQueue)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace
