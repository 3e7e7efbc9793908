// For the framing fuzz targets: a stream whose far end sends the fuzz
// input, then reads and drops whatever comes back until the near end
// closes.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace session_fuzz {

class FuzzPeer {
 public:
  FuzzPeer(const uint8_t *data, size_t size) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends_) != 0) ends_[0] = ends_[1] = -1;
    thread_ = std::thread([this, data, size] {
      for (size_t sent = 0; sent < size;) {
        ssize_t n = send(ends_[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      shutdown(ends_[1], SHUT_WR);
      char sink[4096];
      while (read(ends_[1], sink, sizeof sink) > 0) {
      }
    });
  }
  ~FuzzPeer() {
    thread_.join();
    close(ends_[1]);
  }
  // The near end, for CipherSocket::Attach (which takes it over).
  int NearEnd() const { return ends_[0]; }

 private:
  int ends_[2];
  std::thread thread_;
};

}  // namespace session_fuzz
