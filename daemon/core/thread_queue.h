// A serial queue of tasks without a thread of its own: the thread that adds
// a task to an idle queue runs it, and every task added meanwhile, one after
// the other in the order they were added. A thread that finds the queue busy
// only appends its task.
#pragma once

#include <mutex>

struct struct_list;

class ThreadQueueTask {
 public:
  virtual void Run() = 0;
  virtual ~ThreadQueueTask() = default;
};

class ThreadQueue {
 public:
  ThreadQueue();
  ThreadQueue(const ThreadQueue &) = delete;
  ThreadQueue &operator=(const ThreadQueue &) = delete;
  // Tasks still queued are deleted without running.
  virtual ~ThreadQueue();

  // Takes ownership of task: it is deleted once it has run.
  void AddTask(ThreadQueueTask *task);
  void PushTask(ThreadQueueTask *task);
  // The next task when the queue is idle, which makes it busy; none when it
  // is busy or empty.
  ThreadQueueTask *TakeNext();
  // Marks the queue idle after a task has finished.
  void Done();
  int Count();

  // Runs tasks until none is left or another thread is running one. A
  // derived queue may hand the work elsewhere.
  virtual void TryExecuteQueue();

 private:
  std::mutex mutex_;
  struct_list *tasks_;
  bool busy_ = false;
};
