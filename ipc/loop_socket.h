// Loop sockets: reference-counted stream endpoints that queue whole messages
// from any thread and write them when the descriptor is writable, and that
// collect received bytes (and descriptors passed with them) until the owner
// takes whole messages out. ELoopSocket is driven by the run loop,
// SLoopSocket synchronously by its caller. A listening socket hands its
// owner each accepted descriptor.
//
// The socket is the one owner of its descriptor (unless created with
// LOOP_SOCKET_BORROWED_FD): its watch never closes it.
#pragma once

#include <atomic>
#include <cstddef>

#include "ipc/fd_queue.h"
#include "ipc/refobj.h"
#include "platform/buffer.h"
#include "platform/qor_socket.h"
#include "platform/qor_sync.h"

class EIOWatch;
class LoopSocket;
struct IpcMessageHeader;

// Connected stream: (socket, -1, user) after a read, at the end of data,
// after a read or write error and from Close. Listening: (none, accepted
// descriptor, user). Notify only: (socket, -1, user) on readability.
using loop_socket_fn = void (*)(LoopSocket *socket, long fd, void *user);
// After every write that sent bytes.
using loop_socket_write_fn = void (*)(LoopSocket *socket, void *data);
// Once, when the unsent bytes fell to the mark asked for (driver's thread).
using loop_socket_drained_fn = void (*)(LoopSocket *socket, void *data);

enum : u32 {
  LOOP_SOCKET_CONNECTED = 0x1,      // else a listening socket
  LOOP_SOCKET_PLAIN_IO = 0x2,       // read/write, no descriptor passing
  LOOP_SOCKET_NONBLOCK = 0x4,       // made non-blocking at creation
  LOOP_SOCKET_NOTIFY_ONLY = 0x8,    // the owner reads the descriptor itself
  LOOP_SOCKET_RECEIVE_ONLY = 0x10,  // Send aborts
  LOOP_SOCKET_BORROWED_FD = 0x20,   // the owner keeps and closes the descriptor
};

// Outgoing descriptor entry: close the descriptor once it was sent.
constexpr int LOOP_SOCKET_FD_CLOSE = 0x40000000;

// Bytes consumed from the front of a socket buffer before the rest moves.
constexpr size_t LOOP_SOCKET_COMPACT = 512000;
// Storage an emptied socket buffer keeps for the next message; beyond it
// the storage goes back, so that one large message does not cost its
// connection that much memory for as long as it stays open.
constexpr size_t LOOP_SOCKET_KEPT_STORAGE = 64 * 1024;

class LoopSocket : public RefObj {
 public:
  // Connects the socket to whatever drives it.
  virtual void Attach() = 0;
  // Asks to be told once when writing is possible.
  virtual void WantWrite() = 0;
  // Runs just before the owner's callback after a read, at the end of data,
  // after a read error and in Close.
  virtual void PreNotify() {}
  // A new socket of the same class on another descriptor (an accepted one).
  virtual LoopSocket *NewSocket(long fd, u32 flags) = 0;
  // Once only: a second start aborts.
  virtual void Start(loop_socket_fn callback, void *user);
  virtual void SetWriteCallback(loop_socket_write_fn callback, void *data);
  // Queues header and payload, and fd (with LOOP_SOCKET_FD_CLOSE to close it
  // once sent) unless -1. Any thread. Data are written in order, every
  // descriptor rides on its own byte; a descriptor without bytes aborts.
  // After CloseFd nothing is written: data stay queued until the socket goes.
  virtual void Send(const void *header, size_t header_len, const void *payload, size_t payload_len,
                    int fd);
  virtual void StopRead() = 0;
  virtual void WantRead() = 0;
  // Marks the connection closed and tells the owner.
  virtual void Close();

  bool IsClosed() const { return BufferIsEof(read_buffer_) != 0; }
  // Whether the connection is over: its descriptor closed, or its peer
  // gone even while the socket is not read. Any thread.
  bool PeerGone();
  size_t PendingWriteBytes();
  // The memory the unsent bytes and the received bytes hold: storage, not
  // only data. Received: the owner's thread.
  size_t UnsentStorage();
  size_t ReceivedStorage() const { return read_buffer_->capacity; }
  // Gives back the storage of an emptied read buffer beyond what it keeps.
  void ReleaseReadStorage();
  // Received descriptors nobody took yet.
  u32 ReceivedFdCount() const { return static_cast<u32>(received_fds_.count); }
  // Bounds the bytes queued and not yet written (0: no bound). Data that
  // would go beyond it are dropped, and the connection ends as at the end
  // of its input: a peer that never reads cannot grow the process.
  void SetWriteLimit(size_t limit);
  // Whether the connection ended because its unsent bytes reached the bound.
  bool WriteLimitReached();
  // Asks for callback once the unsent bytes have fallen to mark or below;
  // false (nothing asked) when they already have. Replaces an earlier ask.
  bool NotifyWhenDrained(size_t mark, loop_socket_drained_fn callback, void *data);
  // The oldest received descriptor, owned by the caller; -1 when none.
  int TakeReceivedFd();
  // Closes every received descriptor nobody took.
  void CloseReceivedFds();
  // Closes the received descriptors that nobody had taken by the last call
  // either; those received since wait for the next. For an owner whose
  // input holds no part of a message: a descriptor may ride on the last
  // bytes of the message before its own, which come in a later read.
  void CloseUnclaimedFds();
  // Bounds the descriptors received and not yet taken (0: no bound). One
  // more is closed as it comes and ends the input, as a peer's close would.
  void SetReceivedFdLimit(u32 limit) { received_fd_limit_ = limit; }
  // Whether the input ended because the peer passed more than the bound.
  bool ReceivedFdsOverflowed() const { return received_fds_overflowed_; }
  // Stops driving the descriptor and closes it (unless borrowed).
  void CloseFd();
  // Received bytes; the owner consumes whole messages from the front.
  buffer *ReadBuffer() { return read_buffer_; }
  long Fd() const { return fd_; }
  u32 Flags() const { return flags_; }

  // One read of at most 4096 bytes (or an accept, or a notification).
  void OnReadable();
  // Writes queued data once; asks again while some remain.
  void OnWritable();

 protected:
  LoopSocket(long fd, u32 flags);
  // Closes descriptors still queued and the socket's own (unless borrowed);
  // a subclass has stopped driving it by then.
  ~LoopSocket() override;
  // Stops whatever drives the descriptor, before it is closed.
  virtual void Detach() {}
  // Whether Send may write at once on the calling thread, without waiting,
  // before it asks whatever drives the socket to write the rest.
  virtual bool WritesAtOnce() const { return false; }

 private:
  void Lock() { qor_lmutex_lock(lock_); }
  void Unlock() { qor_lmutex_unlock(lock_); }
  // The write error's close notification; releases the lock.
  void NotifyWriteFailedAndUnlock();
  // Send's answer to data beyond the write limit: drops them and ends the
  // connection through the driver's read; releases the lock.
  void DropOverLimitAndUnlock(int fd);
  // Under the lock: writes the queued bytes without blocking when nothing
  // asks for the driver's own write path; true when none are left.
  bool WriteAllNow();

  _qor_lmutex_t_ *lock_;
  buffer *write_buffer_;
  u32 write_failed_ = 0;
  int write_pending_ = 0;
  size_t write_limit_ = 0;
  bool write_limit_reached_ = false;
  size_t drained_mark_ = 0;
  loop_socket_drained_fn drained_callback_ = nullptr;
  void *drained_data_ = nullptr;
  fd_queue received_fds_{};
  u32 received_fd_limit_ = 0;
  u32 unclaimed_fds_ = 0;  // the oldest received ones, unclaimed at the last call
  bool received_fds_overflowed_ = false;
  fd_queue outgoing_fds_{};
  loop_socket_fn callback_ = nullptr;
  void *user_ = nullptr;
  loop_socket_write_fn write_callback_ = nullptr;
  void *write_data_ = nullptr;
  u32 flags_;
  long fd_;
  buffer *read_buffer_;
};

// Driven by the process's run loop through an I/O watch. The final release
// and CloseFd belong on the loop's thread (or to a loop that is not running):
// the watch's callbacks reach the socket without a reference of their own.
class ELoopSocket : public LoopSocket {
 public:
  ELoopSocket(long fd, u32 flags);

  void Attach() override;
  void WantWrite() override;
  LoopSocket *NewSocket(long fd, u32 flags) override;
  void StopRead() override;
  void WantRead() override;
  virtual void SetEdgeTriggered();
  virtual void ClearEdgeTriggered();

  EIOWatch *Watch() const { return watch_; }

 protected:
  ~ELoopSocket() override;
  void Detach() override;
  bool WritesAtOnce() const override { return true; }

 private:
  EIOWatch *watch_ = nullptr;
};

// Driven by its caller for request-reply exchanges; always a connected
// stream, started at creation with a callback that does nothing.
class SLoopSocket : public LoopSocket {
 public:
  SLoopSocket(long fd, u32 flags);

  void Attach() override {}
  void WantWrite() override { write_wanted_.store(1); }
  LoopSocket *NewSocket(long fd, u32 flags) override;
  void StopRead() override;
  void WantRead() override;

  // Writes until nothing more is wanted.
  void Flush();
  // Flushes, then waits up to timeout_ms (< 0: no limit) for input and reads
  // once: the ready count, 0 on time-out, -1 on failure.
  int WaitAndRead(int timeout_ms);
  // The next whole message (free() it); never NULL: the local message 4097
  // when the connection closed, 4098 on time-out, 4099 when waiting failed
  // (ipc/ipc_receive.cpp).
  IpcMessageHeader *ReceiveMessage(int timeout_ms);
  // For callers that wait on several descriptors with one set.
  void AddToSelect(qor_select_set *set);
  // Writes and reads as the set says; 1 when it read.
  int HandleSelect(qor_select_set *set);

 private:
  std::atomic<u32> write_wanted_{0};
};

// The watch callback of ELoopSocket: readable, writable, closed (kind 2).
void eloop_socket_watch_callback(int kind, void *socket);
