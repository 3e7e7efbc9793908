// The client's file stream reached through its access path.
#include "daemon/core/session_file_stream.h"

#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"

// Runs the base stream's operations on the file that the access path reaches, while the client's
// name is kept for answers. The base class works on whatever name_ points to, so the file
// operations put access_path_ there for the length of the call and then restore the name. Init
// comes first, since it makes the copy of the path that the destructor frees.
SessionFileStream::~SessionFileStream() { free(access_path_); }

int SessionFileStream::Init(const char *name, const param_list *options, u32 flags,
                            const char *access_path) {
  // The name is the client's text for records: it is never opened.
  if (!access_path || !*access_path) return STREAM_E_INVALID_ARG;
  access_path_ = strdup(access_path);
  if (!access_path_) return STREAM_E_NO_MEMORY;
  return CFileStream::Init(name, options, flags);
}

template <typename Op>
auto SessionFileStream::ThroughAccessPath(Op op) -> decltype(op()) {
  // op must leave name_ as it finds it: a pointer that op stored there would be lost at the
  // restore. Rename replaces the name and therefore does its own swap.
  char *name = name_;
  name_ = access_path_;
  auto result = op();
  name_ = name;
  return result;
}

int SessionFileStream::Open(u32 mode) {
  return ThroughAccessPath([&] { return CFileStream::Open(mode); });
}

i64 SessionFileStream::GetSize() {
  return ThroughAccessPath([&] { return CFileStream::GetSize(); });
}

int SessionFileStream::Remove() {
  const int result = ThroughAccessPath([&] { return CFileStream::Remove(); });
  // The code has a meaning only after a failed removal; failures other than the two not-found
  // codes leave the flag unchanged.
  const unsigned code = qor_lasterr_code();
  if (result != 0 && (code == QOR_E_NOT_FOUND || code == QOR_E_PATH_NOT_FOUND))
    removal_refused_ = true;
  return result;
}

int SessionFileStream::Delete(u32 flags) {
  return ThroughAccessPath([&] { return CFileStream::Delete(flags); });
}

int SessionFileStream::Rename(const char *new_name, const param_list *new_options, u32 flags) {
  // The file moves where it is reached; the name it goes by stays.
  char *name = name_;
  name_ = access_path_;
  const int result = CFileStream::Rename(new_name, new_options, flags);
  // The base call may have put a new string in name_, so what it leaves there becomes the access
  // path, which the destructor frees.
  access_path_ = name_;
  name_ = name;
  return result;
}

int SessionFileStream::GetMetadata(void *dst, u64 *len) {
  return ThroughAccessPath([&] { return CFileStream::GetMetadata(dst, len); });
}

int SessionFileStream::SetMetadata(const void *records, u64 len) {
  return ThroughAccessPath([&] { return CFileStream::SetMetadata(records, len); });
}

int SessionFileStream::GetAttributes(int *out) {
  return ThroughAccessPath([&] { return CFileStream::GetAttributes(out); });
}

int SessionFileStream::SetAttributes(u32 attributes) {
  return ThroughAccessPath([&] { return CFileStream::SetAttributes(attributes); });
}

int SessionFileStream::Exists() {
  return ThroughAccessPath([&] { return CFileStream::Exists(); });
}

int SessionFileStream::GetName(char **name, param_list **options) {
  // Lends the stream's own strings, not copies, so a caller must not free them.
  if (name) *name = name_ && *name_ ? name_ : access_path_;
  if (options) *options = options_;
  return 1;
}

void SessionFileStream::CancelSharing() {
  if (access_path_) SetNameAndOptions(access_path_, options_);
}
