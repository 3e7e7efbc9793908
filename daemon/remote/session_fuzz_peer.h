// For the framing fuzz targets: a stream whose far end sends the fuzz
// input, then reads and drops whatever comes back until the near end
// closes. A small input and every reply to it fit in the socket's buffers,
// so its far end is played before serving, without a thread; a larger one
// is played by one thread kept for the whole run (a thread per input would
// cost more than the input itself).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace session_fuzz {

// Sends the input, then ends the far end's writing.
inline void SendAll(int fd, const uint8_t *data, size_t size) {
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
}

// The far end's thread: plays one input at a time.
class FarEnd {
 public:
  static FarEnd &Instance() {
    static FarEnd *far_end = new FarEnd;  // lives for the process; never joined
    return *far_end;
  }

  void Start(int fd, const uint8_t *data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    fd_ = fd;
    data_ = data;
    size_ = size;
    busy_ = true;
    changed_.notify_all();
  }

  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }

 private:
  FarEnd() : thread_([this] { Run(); }) { thread_.detach(); }

  void Run() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return busy_; });
      const int fd = fd_;
      const uint8_t *data = data_;
      const size_t size = size_;
      lock.unlock();
      Play(fd, data, size);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  static void Play(int fd, const uint8_t *data, size_t size) {
    SendAll(fd, data, size);
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  bool busy_ = false;
  std::thread thread_;
};

class FuzzPeer {
 public:
  // Replies are at most a few hundred bytes per request of at least a dozen:
  // for inputs up to this size they stay well inside the near end's
  // default send buffer.
  static constexpr size_t kPlayedInline = 4096;

  FuzzPeer(const uint8_t *data, size_t size) : threaded_(size > kPlayedInline) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) {
      ends_[0] = ends_[1] = -1;
      return;
    }
    if (threaded_) {
      FarEnd::Instance().Start(ends_[1], data, size);
      return;
    }
    SendAll(ends_[1], data, size);
  }
  ~FuzzPeer() {
    if (ends_[1] < 0) return;
    if (threaded_) FarEnd::Instance().Wait();
    close(ends_[1]);
  }
  FuzzPeer(const FuzzPeer &) = delete;
  FuzzPeer &operator=(const FuzzPeer &) = delete;

  // The near end, for CipherSocket::Attach (which takes it over).
  int NearEnd() const { return ends_[0]; }

 private:
  const bool threaded_;
  int ends_[2];
};

}  // namespace session_fuzz
