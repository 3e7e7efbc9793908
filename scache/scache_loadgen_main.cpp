// scache_loadgen: sends signed scan-cache requests from several sockets to a
// server on loopback for a bounded count, and prints requests per second,
// p50 and p99 latency and lost replies. The target is trov_scache (inserts
// and searches, or with --searches a preloaded store and searches only), a
// datagram echo server (--echo; `--serve-echo` runs the minimal one, one
// datagram per wake-up, `--serve-batch-echo` one that takes up to 64
// datagrams per wake-up and sends their replies in one call), or memcached
// over UDP (--memcached, `get` of a stored key).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "scache/cache.h"
#include "scache/hmac_sha1.h"
#include "scache/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string key = "";
  int sockets = 4;
  long count = 200000;  // searches and inserts together, over all sockets
  int window = 16;      // searches in flight per socket
  bool echo = false;
  bool searches = false;
  bool memcached = false;
};

struct Result {
  std::vector<double> latencies_us;
  long sent = 0;
  long lost = 0;
};

// Request keys carry the socket and a sequence number, so a reply names its
// request.
void make_key(u8 *key, u32 socket_index, u32 seq) {
  memset(key, 0, ScanCache::kKeySize);
  memcpy(key, &socket_index, 4);
  memcpy(key + 4, &seq, 4);
  key[19] = 0x5a;
}

size_t build(const hmac_sha1_key *mac, bool insert, u32 socket_index, u32 seq, u8 *out) {
  out[0] = 0;
  out[1] = insert ? 1 : 0;
  make_key(out + 2, socket_index, seq);
  size_t length = 22;
  if (insert) {
    const u8 tail[7] = {0, 0, 0, 1, 1, 0, 0};
    memcpy(out + length, tail, sizeof tail);
    length += sizeof tail;
  }
  hmac_sha1_compute(mac, out, length, out + length, ScanCache::kSignatureSize);
  return length + ScanCache::kSignatureSize;
}

// A memcached UDP frame (request id, sequence 0, one datagram) asking for
// the stored key.
size_t build_memcached_get(u32 seq, u8 *out) {
  static const char kGet[] = "get bench\r\n";
  out[0] = static_cast<u8>(seq >> 8);
  out[1] = static_cast<u8>(seq);
  memset(out + 2, 0, 6);
  out[5] = 1;
  memcpy(out + 8, kGet, sizeof kGet - 1);
  return 8 + sizeof kGet - 1;
}

// Stores the key that the memcached requests read.
void memcached_store(int fd) {
  static const char kSet[] = "\0\0\0\0\0\1\0\0set bench 0 0 5\r\nvalue\r\n";
  u8 reply[128];
  for (int tries = 0; tries < 50; ++tries) {
    send(fd, kSet, sizeof kSet - 1, 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && recv(fd, reply, sizeof reply, 0) > 8) return;
  }
  fprintf(stderr, "memcached does not answer\n");
  exit(1);
}

// Inserts the keys that every socket's searches ask for, before the clock
// starts; there is no reply to wait for, so bursts are spaced to stay inside
// the socket buffers.
void preload(const Options &o, const sockaddr_in &server, long per_socket) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
    perror("socket");
    exit(1);
  }
  std::vector<u8> key_bytes(2 * o.key.size());
  size_t key_length = ScanCache::KeyBytesFromText(o.key.c_str(), key_bytes.data(), key_bytes.size());
  hmac_sha1_key mac;
  hmac_sha1_init(&mac, key_bytes.data(), key_length);
  u8 buf[128];
  long sent = 0;
  for (int index = 0; index < o.sockets; ++index) {
    for (long seq = 0; seq < per_socket; ++seq) {
      size_t n = build(&mac, true, static_cast<u32>(index), static_cast<u32>(seq), buf);
      send(fd, buf, n, 0);
      if (++sent % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  hmac_sha1_wipe(&mac);
  close(fd);
}

void client(const Options &o, const sockaddr_in &server, u32 index, long requests, Result *r) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
    perror("socket");
    exit(1);
  }
  std::vector<u8> key_bytes(2 * o.key.size());
  size_t key_length = ScanCache::KeyBytesFromText(o.key.c_str(), key_bytes.data(), key_bytes.size());
  hmac_sha1_key mac;
  hmac_sha1_init(&mac, key_bytes.data(), key_length);
  if (o.memcached) memcached_store(fd);

  std::vector<Clock::time_point> sent_at(static_cast<size_t>(requests));
  std::vector<bool> answered(static_cast<size_t>(requests), false);
  long next = 0, in_flight = 0;
  const size_t key_at = o.echo ? 2 : 0;  // an echo sends the request back
  u8 buf[128];
  while (next < requests || in_flight > 0) {
    while (next < requests && in_flight < o.window) {
      // Unless only searches are sent, every even request stores the key
      // that the following search asks for.
      const bool insert = !o.searches && next % 2 == 0;
      const u32 seq = static_cast<u32>(o.searches || insert ? next : next - 1);
      size_t n = o.memcached ? build_memcached_get(seq, buf) : build(&mac, insert, index, seq, buf);
      sent_at[static_cast<size_t>(next)] = Clock::now();
      if (send(fd, buf, n, 0) == static_cast<ssize_t>(n)) {
        ++r->sent;
        if (!insert || o.echo) ++in_flight;
      }
      ++next;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) {
      r->lost += in_flight;  // nothing for half a second: the rest is lost
      in_flight = 0;
      continue;
    }
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    long id;
    if (o.memcached) {
      if (got < 8) continue;
      // The 16-bit request id names the newest request with those low bits.
      const long low = (long{buf[0]} << 8) | buf[1];
      id = next - 1 - ((next - 1 - low) & 0xFFFF);
    } else {
      if (got < static_cast<ssize_t>(key_at + 8)) continue;
      u32 seq;
      memcpy(&seq, buf + key_at + 4, 4);
      if (o.searches) id = static_cast<long>(seq);
      // With an echo an insert comes back too: its own sequence number.
      else if (o.echo) id = static_cast<long>(seq) + (buf[1] == 0 ? 1 : 0);
      else id = static_cast<long>(seq) + 1;
    }
    if (id < 0 || id >= next || answered[static_cast<size_t>(id)]) continue;
    answered[static_cast<size_t>(id)] = true;
    --in_flight;
    r->latencies_us.push_back(
        std::chrono::duration<double, std::micro>(Clock::now() - sent_at[static_cast<size_t>(id)])
            .count());
  }
  hmac_sha1_wipe(&mac);
  close(fd);
}

// The minimal echo server: one datagram per wake-up, sent back to its
// sender. Prints its port, then serves until the process ends.
// The echo servers' socket on an ephemeral loopback port, printed.
int echo_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0) {
    perror("echo server");
    exit(1);
  }
  printf("%d\n", ntohs(local.sin_port));
  fflush(stdout);
  return fd;
}

[[noreturn]] void serve_echo() {
  const int fd = echo_socket();
  u8 buf[128];
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_length);
    if (n >= 0)
      sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), from_length);
  }
}

// The batching echo server: what a server that does no work per request
// reaches with one receive and one send call per batch of up to 64.
[[noreturn]] void serve_batch_echo() {
  constexpr unsigned kBatch = 64;
  const int fd = echo_socket();
  static u8 buffers[kBatch][128];
  static sockaddr_in peers[kBatch];
  static iovec vectors[kBatch];
  static mmsghdr messages[kBatch];
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      vectors[i] = iovec{buffers[i], sizeof buffers[i]};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &peers[i];
      messages[i].msg_hdr.msg_namelen = sizeof peers[i];
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) continue;
    for (int i = 0; i < got; ++i) vectors[i].iov_len = messages[i].msg_len;
    sendmmsg(fd, messages, static_cast<unsigned>(got), 0);
  }
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: scache_loadgen --port N [--key TEXT] [--echo | --memcached] [--searches]\n"
          "                      [--sockets N] [--count N] [--window N]\n"
          "       scache_loadgen --serve-echo | --serve-batch-echo\n");
  exit(64);
}

Options parse(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port") o.port = atoi(value());
    else if (a == "--key") o.key = value();
    else if (a == "--sockets") o.sockets = atoi(value());
    else if (a == "--count") o.count = atol(value());
    else if (a == "--window") o.window = atoi(value());
    else if (a == "--echo") o.echo = true;
    else if (a == "--searches") o.searches = true;
    else if (a == "--memcached") o.memcached = true;
    else if (a == "--serve-echo") serve_echo();
    else if (a == "--serve-batch-echo") serve_batch_echo();
    else usage();
  }
  if (o.port < 1 || o.port > 65535 || o.sockets < 1 || o.count < 2 || o.window < 1 ||
      (o.echo && o.memcached))
    usage();
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<u16>(o.port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<Result> results(static_cast<size_t>(o.sockets));
  std::vector<std::thread> threads;
  const long per_socket = o.count / o.sockets;
  if (o.searches && !o.echo && !o.memcached) preload(o, server, per_socket);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < o.sockets; ++i)
    threads.emplace_back(client, std::cref(o), std::cref(server), static_cast<u32>(i), per_socket,
                         &results[static_cast<size_t>(i)]);
  for (std::thread &t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  long sent = 0, lost = 0;
  for (const Result &r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    sent += r.sent;
    lost += r.lost;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))]; };
  printf("%s: %ld requests in %.2f s: %.0f requests/s, p50 %.1f us, p99 %.1f us, lost %ld\n",
         o.memcached ? "memcached" : o.echo ? "echo" : "trov_scache", sent, seconds, sent / seconds, pct(0.50), pct(0.99), lost);
  return 0;
}
