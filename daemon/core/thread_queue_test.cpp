// Serial execution of queued tasks by the threads that add them.
#include "daemon/core/thread_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What ran, on which thread, in order.
struct Journal {
  // Guards runs and deleted while tasks may run on another thread; the tests read them unlocked
  // only once no other thread uses them.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> runs;
  int deleted = 0;
  void Note(const std::string &what) {
    std::lock_guard<std::mutex> hold(mutex);
    runs.emplace_back(what, std::this_thread::get_id());
  }
};

// Counts its own deletion, which makes the queue's ownership visible. The journal must outlive the
// task, as the destructor still writes to it.
class NoteTask : public ThreadQueueTask {
 public:
  NoteTask(Journal *journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  ~NoteTask() override {
    std::lock_guard<std::mutex> hold(journal_->mutex);
    ++journal_->deleted;
  }
  void Run() override { journal_->Note(name_); }

 protected:
  Journal *journal_;
  std::string name_;
};

// A one-shot latch.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    cv.notify_all();
  }
  // The predicate covers an Open() that came first as well as spurious wakeups.
  void Await() {
    std::unique_lock<std::mutex> hold(mutex);
    cv.wait(hold, [this] { return open; });
  }
};

// Holds the queue busy until the other thread has added its task.
class GateTask : public NoteTask {
 public:
  GateTask(Journal *journal, Latch *started, Latch *added)
      : NoteTask(journal, "first"), started_(started), added_(added) {}
  // Opens started from inside Run(), when the queue is already busy, and notes itself only after
  // the other thread has added its task.
  void Run() override {
    started_->Open();
    added_->Await();
    NoteTask::Run();
  }

 private:
  Latch *started_;
  Latch *added_;
};

TEST(ThreadQueue, ThreadFindingTheQueueIdleRunsBothTasksInOrder) {
  ThreadQueue queue;
  Journal journal;
  Latch started, added;
  std::thread::id runner;
  std::thread first([&] {
    runner = std::this_thread::get_id();
    queue.AddTask(new GateTask(&journal, &started, &added));
  });
  // Without this wait "second" could reach an idle queue and run on this thread.
  started.Await();
  queue.AddTask(new NoteTask(&journal, "second"));  // busy: only appended
  // The running task was already taken off the list, so only "second" counts. Checked before the
  // gate opens, while the runner cannot take it.
  EXPECT_EQ(queue.Count(), 1);
  added.Open();
  // The join also makes runner and the journal readable here without a lock.
  first.join();
  ASSERT_EQ(journal.runs.size(), 2u);
  EXPECT_EQ(journal.runs[0].first, "first");
  EXPECT_EQ(journal.runs[1].first, "second");
  EXPECT_EQ(journal.runs[0].second, runner);
  EXPECT_EQ(journal.runs[1].second, runner);
  EXPECT_EQ(journal.deleted, 2);
}

class ChainTask : public NoteTask {
 public:
  ChainTask(Journal *journal, ThreadQueue *queue) : NoteTask(journal, "parent"), queue_(queue) {}
  void Run() override {
    // The nested call finds the queue busy and returns at once; the outer loop picks up the child
    // after Run() returns.
    queue_->AddTask(new NoteTask(journal_, "child"));
    EXPECT_EQ(journal_->runs.size(), 0u);  // not run inside its parent
    NoteTask::Run();
  }

 private:
  ThreadQueue *queue_;
};

TEST(ThreadQueue, TaskAddedByATaskRunsAfterItOnTheSameThread) {
  ThreadQueue queue;
  Journal journal;
  queue.AddTask(new ChainTask(&journal, &queue));
  ASSERT_EQ(journal.runs.size(), 2u);
  EXPECT_EQ(journal.runs[0].first, "parent");
  EXPECT_EQ(journal.runs[1].first, "child");
  EXPECT_EQ(journal.runs[1].second, std::this_thread::get_id());
  EXPECT_EQ(journal.deleted, 2);
}

TEST(ThreadQueue, DestroyedQueueDeletesTasksWithoutRunningThem) {
  Journal journal;
  {
    // The inner scope destroys the queue while the journal is still there to count deletions.
    ThreadQueue queue;
    // PushTask only appends; AddTask would run the task immediately.
    queue.PushTask(new NoteTask(&journal, "a"));
    queue.PushTask(new NoteTask(&journal, "b"));
    EXPECT_EQ(queue.Count(), 2);
  }
  EXPECT_TRUE(journal.runs.empty());
  EXPECT_EQ(journal.deleted, 2);
}

}  // namespace
