// The loop socket driven synchronously by its caller.
#include <cstdlib>

#include "ipc/loop_socket.h"

namespace {

void ignore_input(LoopSocket *, long, void *) {}

}  // namespace

SLoopSocket::SLoopSocket(long fd, u32 flags) : LoopSocket(fd, flags) {
  // The socket must already be connected when it is wrapped.
  if (!(flags & LOOP_SOCKET_CONNECTED)) abort();
  Start(ignore_input, nullptr);
}

LoopSocket *SLoopSocket::NewSocket(long fd, u32 flags) { return new SLoopSocket(fd, flags); }

void SLoopSocket::StopRead() { abort(); }

void SLoopSocket::WantRead() { abort(); }

// The flag is cleared before OnWritable runs, so a request for more writing raised in there gives
// another turn of the loop.
void SLoopSocket::Flush() {
  while (write_wanted_.exchange(0)) OnWritable();
}

int SLoopSocket::WaitAndRead(int timeout_ms) {
  // Output goes first, because the wait below watches for reading alone.
  Flush();
  qor_select_set *set = qor_select_create();
  if (!set) return -1;
  qor_select_add(set, 0, static_cast<int>(Fd()));
  const int ready = qor_select_wait(set, timeout_ms, nullptr);
  qor_select_destroy(set);
  // Zero or a negative result goes back unchanged, with nothing read.
  if (ready <= 0) return ready;
  OnReadable();
  return ready;
}

void SLoopSocket::AddToSelect(qor_select_set *set) {
  const int fd = static_cast<int>(Fd());
  qor_select_add(set, 0, fd);
  if (write_wanted_.load()) qor_select_add(set, 1, fd);
}

int SLoopSocket::HandleSelect(qor_select_set *set) {
  const int fd = static_cast<int>(Fd());
  if (qor_select_test_clear(set, 1, fd)) {
    // Cleared first, so that a new request made by OnWritable survives until the next AddToSelect.
    write_wanted_.store(0);
    OnWritable();
  }
  // A turn that only wrote returns 0.
  if (!qor_select_test_clear(set, 0, fd)) return 0;
  OnReadable();
  return 1;
}
