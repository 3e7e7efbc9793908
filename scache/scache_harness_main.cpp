// Test harness: serves a scan-cache Server on UDP port argv[1] (0 picks a
// free one) with key text argv[2], capacity argv[3] and
// log level argv[4]. Prints the bound port on standard output, logs to
// standard error, and on SIGTERM writes the statistics lines and exits 0.
#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/qor_socket.h"
#include "scache/logging.h"
#include "scache/udp_server.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_term(int) { stop_requested = 1; }

int bound_port(int fd) {
  _qor_sockaddr_t_ *local = qor_socket_getsockname(fd);
  int port = -1;
  if (local) qor_sockaddr_in_addr(local, &port);
  qor_sockaddr_destroy(local);
  return port;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s PORT KEY CAPACITY LOGLEVEL\n", argv[0]);
    return 64;
  }
  struct sigaction action = {};
  action.sa_handler = on_term;
  sigaction(SIGTERM, &action, nullptr);

  ScanCache::logging.SetLevel(atoi(argv[4]));
  ScanCache::Server server(static_cast<u32>(strtoul(argv[3], nullptr, 10)));
  std::vector<u8> key(2 * strlen(argv[2]));
  server.SetKey(key.data(), ScanCache::KeyBytesFromText(argv[2], key.data(), key.size()));
  explicit_bzero(key.data(), key.size());
  if (!server.Bind(atoi(argv[1]))) return 69;

  printf("%d\n", bound_port(server.Socket()));
  fflush(stdout);
  while (!stop_requested) server.Receive(200);
  server.Statistics(false);
  return 0;
}
