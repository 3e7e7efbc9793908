// Test support for the run loop: a fresh loop of either kind per test, and a
// pass that ends itself so that watches removed in a test are released.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ipc/io_watch.h"
#include "ipc/run_loop.h"
#include "platform/event_log.h"

namespace loop_testing {

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) abort();
    r = fds[0];
    w = fds[1];
  }
  void Put(const char *bytes = "x") {
    if (write(w, bytes, strlen(bytes)) < 0) abort();
  }
};

// True while fd is an open descriptor.
inline bool fd_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// True when every write end of the pipe is closed (the pipe is left empty).
inline bool pipe_at_eof(int read_end) {
  if (fcntl(read_end, F_SETFL, O_NONBLOCK) != 0) abort();
  char c;
  return read(read_end, &c, 1) == 0;
}

// Runs the loop until its passes have drained: a watch on a readable pipe
// stops the loop from inside the first pass, whose end releases every watch
// removed before.
// Waits until a loop started on another thread runs: a Stop made before
// Run sets it running would be lost.
inline void wait_running(ERunLoop *loop) {
  while (!loop->IsRunning()) usleep(1000);
}

inline void run_one_pass(ERunLoop *loop) {
  Pipe p;
  p.Put();
  struct Ctx {
    ERunLoop *loop;
    EIOWatch *watch;
  } ctx{loop, nullptr};
  ctx.watch = eio_watch_create(
      p.r,
      [](int, void *user) {
        auto *c = static_cast<Ctx *>(user);
        c->watch->Stop();
        c->loop->Stop();
      },
      &ctx);
  ctx.watch->Start();
  loop->Run();
  ctx.watch->Unref();
  close(p.w);
}

// Stands in for the process event log while it lives and keeps what was
// written: severity flags, event id and the first argument's name.
class EventRecorder : public EventLogBase {
 public:
  struct Event {
    int flags;
    u32 id;
    std::string first_arg;
  };

  EventRecorder() : saved_(zorv_event_log) { zorv_event_log = this; }
  ~EventRecorder() override { zorv_event_log = saved_; }

  void Write(int flags, u32 id, const EventLogArgBase *a1, const EventLogArgBase *,
             const EventLogArgBase *, const EventLogArgBase *, const EventLogArgBase *,
             const EventLogArgBase *, const EventLogArgBase *) override {
    events.push_back({flags, id, a1 && a1->name ? a1->name : ""});
  }

  std::vector<Event> events;

 private:
  EventLogBase *saved_;
};

// Parameter: true for the epoll loop, false for the select loop.
class LoopTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    run_loop_set_use_epoll(GetParam());
    loop = run_loop_get(1);
  }
  void TearDown() override { run_one_pass(loop); }

  ERunLoop *loop = nullptr;
};

inline std::string loop_kind_name(const testing::TestParamInfo<bool> &info) {
  return info.param ? "Epoll" : "Select";
}

}  // namespace loop_testing
