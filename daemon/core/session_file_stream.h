// The stream over a file that a scanning client names. A client that passes
// the file's descriptor also gives an access path ("/dev/fd/<n>"): every
// operation on the file (reading, its size and attributes, removal and
// renaming) goes through that path, and the name only names the object in
// records and answers (for a passed descriptor, the name the scan request
// resolved from it).
#pragma once

#include "transport/streams/file_stream.h"

class SessionFileStream : public CFileStream {
 public:
  ~SessionFileStream() override;

  // STREAM_E_INVALID_ARG without an access path: the name is only a text
  // for records, never opened.
  int Init(const char *name, const param_list *options, u32 flags, const char *access_path);
  int Init(const char *name, const param_list *options, u32 flags) override {
    return Init(name, options, flags, nullptr);
  }
  int Open(u32 mode) override;
  i64 GetSize() override;
  int Remove() override;
  int Delete(u32 flags) override;
  int Rename(const char *new_name, const param_list *new_options, u32 flags) override;
  int GetMetadata(void *dst, u64 *len) override;
  int SetMetadata(const void *records, u64 len) override;
  int GetAttributes(int *out) override;
  int SetAttributes(u32 attributes) override;
  int Exists() override;
  // The name, which names the object in records and answers; the access
  // path when there is none.
  int GetName(char **name, param_list **options) override;
  void CancelSharing() override;

  const char *AccessPath() const { return access_path_; }
  // Removal failed because the file was not there.
  bool RemovalRefused() const { return removal_refused_; }

 private:
  // Runs op with the access path standing in for the name.
  template <typename Op>
  auto ThroughAccessPath(Op op) -> decltype(op());

  char *access_path_ = nullptr;
  bool removal_refused_ = false;
};
