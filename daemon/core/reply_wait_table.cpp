// The answer wait table.
#include "daemon/core/reply_wait_table.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "daemon/core/door_events.h"
#include "platform/event_log.h"
#include "platform/list.h"
#include "platform/oom.h"

namespace {

// Matches answers to waits by number, with two lists under mutex_. Register adds a wait, Post
// stores an answer for it or releases the answer, and Wait takes the answer out and removes the
// wait. The number must be registered before it is sent out, because Post releases an answer
// without a wait.
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kForeignAnswerEvent = 0x1510010C;
constexpr u32 kLastWaitNumber = 0xFFFFFF;

}  // namespace

ReplyWaitTable::ReplyWaitTable(AnswerNumberFn answer_number, AnswerReleaseFn answer_release)
    : answers_(ListNew(nullptr, answer_release)),
      waits_(ListNew(nullptr, free)),
      answer_number_(answer_number),
      answer_release_(answer_release) {
  if (!answers_ || !waits_) {
    EventLogArgNull none;
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent, &none);
    _exit(71);
  }
}

// Answers nobody took are released with their list. No thread may still be inside Wait.
ReplyWaitTable::~ReplyWaitTable() {
  ListFree(answers_);
  ListFree(waits_);
}

u32 ReplyWaitTable::Register(u32 expected_user) {
  auto *wait = static_cast<WaitEntry *>(malloc(sizeof(WaitEntry)));
  if (!wait) qor_out_of_memory();
  std::lock_guard<std::mutex> hold(mutex_);
  // After 0xFFFFFF comes 1, so 0 is never handed out.
  if (++counter_ > kLastWaitNumber) counter_ = 1;
  *wait = {counter_, expected_user};
  ListAppend(waits_, wait);
  return counter_;
}

void ReplyWaitTable::Post(void *answer, u32 user, const char *user_text) {
  std::lock_guard<std::mutex> hold(mutex_);
  const u32 number = answer_number_(answer);
  const WaitEntry *wait = nullptr;
  for (list_item *item = ListFirst(waits_); item && !wait; item = ListNext(item)) {
    auto *entry = static_cast<const WaitEntry *>(ListItemData(item));
    if (entry->number == number) wait = entry;
  }
  if (!wait) {
    answer_release_(answer);
    return;
  }
  // The wait stays registered, so the expected user can still answer. The refusal does not depend
  // on whether the event is due.
  if (user != 0 && user != wait->expected_user) {
    if (door_event_due("FOREIGN_ANSWER", user)) {
      EventLogArg who("User", user_text);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kForeignAnswerEvent, &who);
    }
    answer_release_(answer);
    return;
  }
  ListAppend(answers_, answer);
  // All waiters share one condition, so waking a single one could pick the wrong number.
  posted_.notify_all();
}

// The caller must hold mutex_. The item is removed without releasing the answer, which goes to the
// caller.
void *ReplyWaitTable::TakeAnswer(u32 number) {
  for (list_item *item = ListFirst(answers_); item; item = ListNext(item)) {
    void *answer = ListItemData(item);
    if (answer_number_(answer) == number) {
      ListRemoveItem(answers_, item, 0);
      return answer;
    }
  }
  return nullptr;
}

// An answer that arrives while the wait times out is still taken, so that
// no answer is left behind for a wait that is gone.
void *ReplyWaitTable::Wait(u32 number, int timeout_ms) {
  // A fixed deadline keeps wakes for other numbers from lengthening the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> hold(mutex_);
  void *answer = nullptr;
  for (bool expired = false;;) {
    answer = TakeAnswer(number);
    if (answer || timeout_ms == 0 || stopped_ || expired) break;
    if (timeout_ms < 0)
      posted_.wait(hold);
    else
      expired = posted_.wait_until(hold, deadline) == std::cv_status::timeout;
  }
  // Removed under the same lock as the last look, so Post cannot store an answer in between.
  for (list_item *item = ListFirst(waits_); item; item = ListNext(item)) {
    if (static_cast<const WaitEntry *>(ListItemData(item))->number == number) {
      ListRemoveItem(waits_, item, 1);
      break;
    }
  }
  return answer;
}

void ReplyWaitTable::Stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  stopped_ = true;
  posted_.notify_all();
}
