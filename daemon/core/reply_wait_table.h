// Numbered waits for answers from desktop clients: a thread registers a
// wait, sends its window with the number and blocks in Wait; the thread
// that receives the answer posts it. Answers from another user than the
// expected one are refused; answers nobody waits for are released.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/types.h"

struct struct_list;

class ReplyWaitTable {
 public:
  using AnswerNumberFn = u32 (*)(const void *answer);
  using AnswerReleaseFn = void (*)(void *answer);

  ReplyWaitTable(AnswerNumberFn answer_number, AnswerReleaseFn answer_release);
  ReplyWaitTable(const ReplyWaitTable &) = delete;
  ReplyWaitTable &operator=(const ReplyWaitTable &) = delete;
  ~ReplyWaitTable();

  // A new wait number (1 to 0xFFFFFF, never 0) for an answer from the user
  // value expected_user.
  u32 Register(u32 expected_user);
  // Takes over answer. User value 0 is always accepted.
  void Post(void *answer, u32 user, const char *user_text);
  // The answer for number, which the caller then owns, or none: timeout_ms
  // 0 looks once, a negative one waits until an answer or Stop. The wait
  // is forgotten in every case.
  void *Wait(u32 number, int timeout_ms);
  // Wakes every waiter; from now on Wait only takes answers already there.
  void Stop();

 private:
  struct WaitEntry {
    u32 number;
    u32 expected_user;
  };

  void *TakeAnswer(u32 number);

  std::mutex mutex_;
  std::condition_variable posted_;
  struct_list *answers_;
  u32 counter_ = 0;
  struct_list *waits_;
  AnswerNumberFn answer_number_;
  AnswerReleaseFn answer_release_;
  bool stopped_ = false;
};
