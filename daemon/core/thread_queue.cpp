// The serial task queue.
#include "daemon/core/thread_queue.h"

#include "platform/list.h"
#include "platform/oom.h"

ThreadQueue::ThreadQueue() : tasks_(ListNew(nullptr, nullptr)) {
  if (!tasks_) qor_out_of_memory();
}

ThreadQueue::~ThreadQueue() {
  while (auto *task = static_cast<ThreadQueueTask *>(ListPopFront(tasks_))) delete task;
  ListFree(tasks_);
}

void ThreadQueue::PushTask(ThreadQueueTask *task) {
  std::lock_guard<std::mutex> hold(mutex_);
  ListAppend(tasks_, task);
}

void ThreadQueue::AddTask(ThreadQueueTask *task) {
  PushTask(task);
  TryExecuteQueue();
}

ThreadQueueTask *ThreadQueue::TakeNext() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (busy_) return nullptr;
  auto *task = static_cast<ThreadQueueTask *>(ListPopFront(tasks_));
  if (task) busy_ = true;
  return task;
}

void ThreadQueue::Done() {
  std::lock_guard<std::mutex> hold(mutex_);
  busy_ = false;
}

int ThreadQueue::Count() {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(ListCount(tasks_));
}

// Runs without the lock, so a task may add tasks to its own queue; they run
// after it on this thread.
void ThreadQueue::TryExecuteQueue() {
  while (ThreadQueueTask *task = TakeNext()) {
    task->Run();
    delete task;
    Done();
  }
}
