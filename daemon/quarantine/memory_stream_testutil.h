// A CStream over a byte vector with an optional name, for the upload tests,
// fuzz target and benchmark.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "transport/streams/stream.h"

class MemoryStream : public CStream {
 public:
  explicit MemoryStream(std::vector<u8> data = {}, const char *name = nullptr)
      : data_(std::move(data)), has_name_(name != nullptr), stream_name_(name ? name : "") {}

  i64 Read(i64 offset, void *buf, u64 len) override {
    const i64 at = offset < 0 ? position_ : offset;
    // Tested first because the subtraction below is unsigned and would wrap. Near the end the read
    // is cut: 5 bytes asked at 8 of 10 give 2.
    if (at > static_cast<i64>(data_.size())) return 0;
    const u64 n = std::min<u64>(len, data_.size() - static_cast<u64>(at));
    memcpy(buf, data_.data() + at, n);
    position_ = at + static_cast<i64>(n);
    return static_cast<i64>(n);
  }
  i64 Write(i64 offset, const void *data, u64 len) override {
    const i64 at = offset < 0 ? position_ : offset;
    // Grows only when the write passes the end, filling any gap with zeros; an overwrite inside
    // the data keeps the size.
    if (data_.size() < static_cast<u64>(at) + len) data_.resize(static_cast<u64>(at) + len);
    memcpy(data_.data() + at, data, len);
    position_ = at + static_cast<i64>(len);
    return static_cast<i64>(len);
  }
  i64 Seek(i64 offset, int whence) override {
    const i64 base = whence == 0 ? 0 : whence == 1 ? position_ : static_cast<i64>(data_.size());
    // A target before the start is refused and the position kept. One past the end is allowed:
    // Read then answers 0.
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
  }
  i64 GetSize() override { return static_cast<i64>(data_.size()); }
  int GetName(char **name, param_list **options) override {
    // Without a name the caller's pointers stay untouched. Otherwise the name points into this
    // stream and lasts only as long as it does.
    if (!has_name_) return 0;
    *name = &stream_name_[0];
    if (options) *options = nullptr;
    return 1;
  }
  const std::vector<u8> &Bytes() const { return data_; }

 private:
  std::vector<u8> data_;
  i64 position_ = 0;
  bool has_name_;
  std::string stream_name_;
};
