// The stream over a file that stays inside a protected guest machine: every
// operation is request 105 sent back to the guest-protection agent on the
// connection that asked for the scan, answered by its reply 106; the file
// data passes through the scan worker's shared-memory slot.
//
// Request 105 (40 bytes): {40, 105, exchange number, 0x2000120, 0, 0,
// operation, three arguments}: seek (0: offset low, high, origin), read (1:
// bytes wanted, slot offset), write (2: bytes in the slot, slot offset),
// truncate (3), remove (4), size (5). Reply 106 (at least 40 bytes): word 6
// the error code (0 success), words 7-8 the 64-bit result, word 9 the
// offset of an error text (read only with an error).
#pragma once

#include <string>

#include "ipc/ipc_message.h"
#include "transport/streams/stream.h"

class DaemonCon;
class DaemonReq;
struct ScanWorker;

// What the scan path hands a guest-file stream before it is opened.
struct SvaStreamParams {
  DaemonCon *connection;  // the guest-protection agent that asked for the scan
  ScanWorker *worker;     // whose shared-memory slot carries the data
  const char *machine_uuid;
  const char *guest_object_ref;
};

enum SvaFileOp : u32 {
  SVA_FILE_SEEK = 0,
  SVA_FILE_READ = 1,
  SVA_FILE_WRITE = 2,
  SVA_FILE_TRUNCATE = 3,
  SVA_FILE_REMOVE = 4,
  SVA_FILE_SIZE = 5,
};

enum : int {
  SVA_STREAM_E_TRUNCATE = 7003,
  SVA_STREAM_E_NOT_READABLE = 7004,
  SVA_STREAM_E_NOT_WRITABLE = 7005,
  SVA_STREAM_E_REWIND = 7008,
  SVA_STREAM_E_DELETE = 7013,
  SVA_STREAM_E_TIMEOUT = 9012,
  SVA_STREAM_E_CLOSED = 9013,
};

class CSvaFileStream : public CStream {
 public:
  static constexpr int kReplyTimeoutMs = 60000;

  CSvaFileStream() = default;
  ~CSvaFileStream() override;

  // Copies the parameters into a freshly built stream (the texts are
  // copied; the connection and worker are not owned).
  static void Init(CSvaFileStream *stream, const SvaStreamParams &params);
  // A null name stores nothing; flag 2 (scrambled content) is refused.
  int Init(const char *name, const param_list *options, u32 flags) override;
  // Modes with 0x40, 0x80 or 0x1000 are refused (7010); 0x100 truncates
  // the file first (7003); after Close the file is rewound (7008).
  int Open(u32 mode) override;
  // Remembers to rewind at the next Open; no request.
  int Close() override;
  // In chunks of at most the slot size; a short answer asks for the rest,
  // 0 (end of file) ends with the bytes so far. An answer of more bytes
  // than asked copies nothing and fails.
  i64 Read(i64 offset, void *buf, u64 len) override;
  i64 Write(i64 offset, const void *data, u64 len) override;
  i64 Seek(i64 offset, int whence) override;
  i64 GetSize() override;
  int QueryState(u64, u64, u64, u64, int *) override { return 0; }
  int GetMetadata(void *, u64 *) override { return STREAM_E_NOT_SUPPORTED; }
  int SetMetadata(const void *records, u64 len) override;
  int GetAttributes(int *) override { return 0; }
  int SetAttributes(u32) override { return 0; }
  int Delete(u32 flags) override;

  // One round trip: -1 on failure (the error code in last_error, the
  // agent's text, when it sent one, in *error_text), else the result.
  i64 Request(u32 op, u32 a, u32 b, u32 c, std::string *error_text);
  // Request 3; on failure the error code is also the thread's last error.
  int Truncate();
  // Truncates, then request 4; an unnamed stream sends nothing.
  int Remove(u32 flags);

  // How long a request waits for its reply (tests shorten it).
  void SetReplyTimeout(int ms) { timeout_ms_ = ms; }

  DaemonCon *Connection() const { return connection_; }
  ScanWorker *Worker() const { return worker_; }
  const char *MachineUuid() const { return machine_uuid_; }
  const char *GuestObjectRef() const { return guest_object_ref_; }

 private:
  i64 Transfer(SvaFileOp op, u8 *buf, u64 len);

  DaemonCon *connection_ = nullptr;
  ScanWorker *worker_ = nullptr;
  char *machine_uuid_ = nullptr;
  char *guest_object_ref_ = nullptr;
  bool rewind_pending_ = false;
  u32 open_mode_ = 0;
  int timeout_ms_ = kReplyTimeoutMs;
};

// Reply 106, on the thread that reads the agent's connection: handed to the
// request of that connection waiting for it; under 40 bytes it is dropped
// (DaemonCon::DropReply, event 0x1510007B "SVARESP", limited per connection).
void sva_response_request(DaemonReq *request);
