// A 64 MiB guest file read sequentially through a guest-file stream and the
// guest-protection agent simulator (64 KiB slots, as the scanner makes
// them); in the same run the data ceiling (read() of the file in 64 KiB
// blocks) and the round-trip floor (40 bytes there and back on a Unix
// socket). Run as a user that may create System V segments.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/guests/sva_file_stream.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/services/shm_pool.h"
#include "ipc/run_loop.h"

namespace {

// Compares the speed of sequential reads through a guest-file stream with two baselines, plain
// reads of the same file and bare 40-byte socket round trips. The first two benchmarks share one
// Rig, built on first use, which forks the simulator, accepts its connection and runs the event
// loop on its own thread. The stream benchmark sends requests from the benchmark thread, while
// read_replies on the loop thread hands the answers back to it. The round-trip benchmark needs
// only a socket pair and an echo thread.
constexpr u32 kSlot = 0x10000;
constexpr size_t kFileSize = 64u << 20;
// One Read of 1 MiB spans sixteen 64 KiB slots, so it costs sixteen round trips.
constexpr size_t kReadSize = 1u << 20;

void read_replies(LoopSocket *socket, long, void *) {
  auto *con = static_cast<DaemonCon *>(socket);
  // Reads until no message is left, since one wake-up of the loop may find several.
  while (IpcMessageHeader *msg = ipc_socket_read_message(socket)) {
    auto *request = new DaemonReq(con, msg, msg->size, nullptr, nullptr, 0, 0, 0);
    free(msg);
    if (request->Type() == 106) sva_response_request(request);
    // Drops only this function's reference; a reply passed on holds another for its waiter.
    request->Unref();
  }
  // The null reply ends the wait of a request in flight, which then finds the connection closed
  // and reports 9013.
  if (socket->IsClosed()) con->DeliverReply(nullptr);
}

// The file, the pool, the simulator on its connection and one worker slot.
struct Rig {
  // The order matters: the socket listens before the fork so that the child can connect, and the
  // loop runs before the probe, whose replies are read only there.
  Rig() {
    char made[] = "/tmp/trov-guest-bench-XXXXXX";
    if (!mkdtemp(made)) abort();
    dir = made;
    file = dir + "/guest.bin";
    FILE *f = fopen(file.c_str(), "wb");
    std::vector<char> block(kReadSize, 'g');
    for (size_t done = 0; done < kFileSize; done += block.size()) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    shm_pool_init(&pool, 1, kSlot);
    // The leading zero byte puts the name in Linux's abstract namespace, so no socket file is left
    // behind; the random directory keeps it unique.
    std::string name = std::string(1, '\0') + "trov-guest-bench" + dir;
    const int listener = sock_listen_unix(name.c_str(), 0600);
    // Made blocking so that the accept below waits until the child has started and connected.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) & ~O_NONBLOCK);
    // Abstract names are compared over their full length, so the zero padding is part of the
    // address. The zero bytes could not pass through an argument string, hence the hex form: the
    // 108 bytes of sun_path become 216 digits.
    name.resize(sizeof(sockaddr_un::sun_path), '\0');
    std::string hex;
    char digits[3];
    for (unsigned char c : name) {
      snprintf(digits, sizeof digits, "%02x", c);
      hex += digits;
    }
    int in[2];
    if (pipe(in) != 0) abort();
    sim = fork();
    if (sim == 0) {
      // The simulator takes its script from standard input, which is the read end of this pipe.
      dup2(in[0], 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(SVA_AGENT_SIM, SVA_AGENT_SIM, hex.c_str(), "0x2000116", dir.c_str(),
            pool.segment_id_text, static_cast<char *>(nullptr));
      // Reached only if execl failed; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    close(in[0]);
    script = in[1];
    const int fd = accept(listener, nullptr, nullptr);
    close(listener);
    con = DaemonCon::Create(fd);
    loop = run_loop_get(1);
    con->Start(read_replies, nullptr);
    thread = std::thread([this] { loop->Run(); });
    const std::string serve = "{\"op\": \"serve\", \"file\": \"guest.bin\"}\n";
    if (write(script, serve.data(), serve.size()) < 0) abort();
    worker.slot_size = kSlot;
    worker.slot_offset = shm_pool_get(&pool, &worker.slot_address, &worker.slot_size);
    // The served file is set once the simulator answers a size request.
    CSvaFileStream probe;
    CSvaFileStream::Init(&probe, {con, &worker, "564d", "guest.bin"});
    while (probe.GetSize() != static_cast<i64>(kFileSize)) usleep(1000);
  }

  // The loop is stopped and its thread joined before the connection is released, so read_replies
  // cannot run on a dead one. The slot goes back to the pool before the pool is destroyed.
  ~Rig() {
    close(script);
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    loop->Stop();
    thread.join();
    con->CloseFd();
    con->Unref();
    shm_pool_put(&pool, worker.slot_address);
    shm_pool_destroy(&pool);
    unlink(file.c_str());
    rmdir(dir.c_str());
  }

  std::string dir, file;
  shm_pool pool{};
  pid_t sim = -1;
  int script = -1;
  DaemonCon *con = nullptr;
  ERunLoop *loop = nullptr;
  std::thread thread;
  ScanWorker worker{};
};

Rig &rig() {
  // Built at the first call, which both users make before their timed loop, so the setup is not
  // measured.
  static Rig made;
  return made;
}

void BM_GuestFileThroughTheStream(benchmark::State &state) {
  Rig &r = rig();
  CSvaFileStream stream;
  CSvaFileStream::Init(&stream, {r.con, &r.worker, "564d", "guest.bin"});
  stream.Init("guest.bin", nullptr, 0);
  std::vector<char> buf(kReadSize);
  size_t requests = 0;
  for (auto _ : state) {
    if (stream.Open(STREAM_MODE_READ) != 0 || stream.Seek(0, 0) != 0) state.SkipWithError("open");
    size_t total = 0;
    // Ends on 0 or on a failure alike; the comparison of total with the file size catches the
    // second.
    for (i64 got; (got = stream.Read(-1, buf.data(), buf.size())) > 0;) total += got;
    if (total != kFileSize) state.SkipWithError("short read");
    stream.Close();
    requests += kFileSize / kSlot + 2;
  }
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kFileSize));
  // Rate and invert together give seconds per request, a figure to hold against the bare round
  // trip below.
  state.counters["requests"] = benchmark::Counter(static_cast<double>(requests),
                                                  benchmark::Counter::kIsRate |
                                                      benchmark::Counter::kInvert);
}
BENCHMARK(BM_GuestFileThroughTheStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileRead64KiB(benchmark::State &state) {
  Rig &r = rig();
  // Same block size as the slot, so that the gap to the stream shows the cost of the requests and
  // the extra copy.
  std::vector<char> buf(kSlot);
  const int fd = open(r.file.c_str(), O_RDONLY);
  for (auto _ : state) {
    lseek(fd, 0, SEEK_SET);
    size_t total = 0;
    for (ssize_t got; (got = read(fd, buf.data(), buf.size())) > 0;) total += got;
    if (total != kFileSize) state.SkipWithError("short read");
  }
  close(fd);
  state.SetBytesProcessed(static_cast<i64>(state.iterations() * kFileSize));
}
BENCHMARK(BM_FileRead64KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnixRoundTrip40Bytes(benchmark::State &state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  std::thread echo([fd = fds[1]] {
    // 40 bytes is the size of a request and the minimum size of a reply.
    char message[40];
    while (read(fd, message, sizeof message) == static_cast<ssize_t>(sizeof message))
      if (write(fd, message, sizeof message) != static_cast<ssize_t>(sizeof message)) break;
  });
  char message[40] = {};
  for (auto _ : state) {
    if (write(fds[0], message, sizeof message) != static_cast<ssize_t>(sizeof message) ||
        read(fds[0], message, sizeof message) != static_cast<ssize_t>(sizeof message))
      state.SkipWithError("round trip");
  }
  // Makes the blocked read in the echo thread return 0, which ends its loop; the join would hang
  // without it.
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
}
BENCHMARK(BM_UnixRoundTrip40Bytes)->UseRealTime();

}  // namespace
