// Guest-file streams before the exchange with the guest agent exists: they
// never open, so the scan of a guest file is answered "not scanned".
#include "daemon/guests/sva_file_stream.h"

#include <cstdlib>

#include "platform/proc_utils.h"

CSvaFileStream::~CSvaFileStream() {
  free(machine_uuid_);
  free(guest_object_ref_);
}

void CSvaFileStream::Init(CSvaFileStream *stream, const SvaStreamParams &params) {
  stream->connection_ = params.connection;
  stream->worker_ = params.worker;
  free(stream->machine_uuid_);
  free(stream->guest_object_ref_);
  stream->machine_uuid_ = strdup_or_abort(params.machine_uuid);
  stream->guest_object_ref_ = strdup_or_abort(params.guest_object_ref);
}

int CSvaFileStream::Init(const char *name, const param_list *, u32 flags) {
  if (!name) return STREAM_OK;
  if (flags & STREAM_INIT_SCRAMBLED) return STREAM_E_INVALID_ARG;
  return SetNameAndOptions(name, nullptr);
}

int CSvaFileStream::Open(u32) { return SVA_STREAM_E_UNAVAILABLE; }
