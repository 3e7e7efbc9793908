// The stream over a file that stays inside a protected guest machine.
#pragma once

#include "transport/streams/stream.h"

class DaemonCon;
struct ScanWorker;

// What the scan path hands a guest-file stream before it is opened.
struct SvaStreamParams {
  DaemonCon *connection;  // the guest-protection agent that asked for the scan
  ScanWorker *worker;     // whose shared-memory slot carries the data
  const char *machine_uuid;
  const char *guest_object_ref;
};

// Result of opening a guest file while the guest exchange is missing.
enum : int { SVA_STREAM_E_UNAVAILABLE = 7015 };

class CSvaFileStream : public CStream {
 public:
  CSvaFileStream() = default;
  ~CSvaFileStream() override;

  // Copies the parameters into a freshly built stream (the texts are
  // copied; the connection and worker are not owned).
  static void Init(CSvaFileStream *stream, const SvaStreamParams &params);
  // A null name stores nothing; flag 2 (scrambled content) is refused.
  int Init(const char *name, const param_list *options, u32 flags) override;
  int Open(u32 mode) override;

  DaemonCon *Connection() const { return connection_; }
  ScanWorker *Worker() const { return worker_; }
  const char *MachineUuid() const { return machine_uuid_; }
  const char *GuestObjectRef() const { return guest_object_ref_; }

 private:
  DaemonCon *connection_ = nullptr;
  ScanWorker *worker_ = nullptr;
  char *machine_uuid_ = nullptr;
  char *guest_object_ref_ = nullptr;
};
