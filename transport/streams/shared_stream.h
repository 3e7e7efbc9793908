// CSharedTempStream: a temporary stream whose memory part moves into a
// System V shared-memory segment when it is published, so that another
// process opens the same content by the segment's id (option 13). Its own
// reads and writes are those of a plain temporary stream.
#pragma once

#include "platform/qor_shm.h"
#include "transport/streams/temp_stream.h"

// Option 13: the first bytes of the content lie in a shared segment whose
// decimal id follows as UTF-16 text with its terminator at id_offset from
// the record's start. slot_offset (present when size is 32 or more) locates
// the segment's 8-byte final-length slot.
struct StreamSegmentRecord {
  u32 size;
  u32 zero;
  u64 bytes;
  u32 id_offset;
  u32 zero2;
  u64 slot_offset;
};
static_assert(sizeof(StreamSegmentRecord) == 32, "shared-segment record is 32 bytes");

class CSharedTempStream : public CSynchronizedTempStream {
 public:
  CSharedTempStream() : CSynchronizedTempStream(false) {}
  // The segment goes with the stream that created it.
  ~CSharedTempStream() override;

  // Stops a pending publication.
  void CancelSharing() override { publish_pending_ = false; }
  // Option 13 names a segment to open; flag 0x20000 on an empty stream
  // makes it publish its memory at close (or when it first spills).
  int Init(const char *name, const param_list *options, u32 flags) override;
  // Attaches the segment with the access of the mode.
  int Open(u32 mode) override;
  // Publishes, then closes; a failed publication gives 5000.
  int Close() override;
  // Adds option 13 for a published segment and hands out no process-local
  // address (no option 7).
  int GetName(char **name, param_list **options) override;
  bool OpenBackingFile() override;

 private:
  bool Publish();
  int Attach(u32 access);

  qor_shm *shm_ = nullptr;
  char segment_id_[64] = "";
  bool publish_pending_ = false;
  u32 shm_access_ = 0;   // 1 read, 2 write, 3 both
  u64 slot_offset_ = 0;  // 0: no final-length slot
};
