// Helpers shared by the scan-cache tests: keys from numbers and a logger
// that keeps the lines it is given.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/types.h"
#include "scache/cache.h"
#include "scache/logging.h"

namespace ScanCache {
namespace testing_support {

struct Key {
  u8 bytes[kKeySize];
};

// A key whose bytes all derive from n, distinct for distinct n.
inline Key MakeKey(u32 n) {
  Key key;
  for (size_t i = 0; i < kKeySize; ++i) key.bytes[i] = static_cast<u8>((n >> (8 * (i % 4))) + i);
  return key;
}

class CaptureLogger : public Logger {
 public:
  explicit CaptureLogger(std::vector<std::string> *lines) : lines_(lines) {}
  void Write(const char *text, size_t length) override { lines_->emplace_back(text, length); }
  void Flush() override {}

 private:
  std::vector<std::string> *lines_;
};

// Routes the log into a vector for the lifetime of the object.
class CaptureLog {
 public:
  explicit CaptureLog(int level = kLogInfo) {
    logging.SetLogger(new CaptureLogger(&lines));
    logging.SetLevel(level);
  }
  ~CaptureLog() {
    logging.SetLogger(new ConsoleLogger);
    logging.SetLevel(kLogInfo);
  }
  // The line texts after the stamp, without the LF.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
      size_t bar = line.find('|');
      out.push_back(line.substr(bar + 1, line.size() - bar - 2));
    }
    return out;
  }
  std::vector<std::string> lines;
};

// The slot holding key, or none; looks without counting a search.
inline const CacheItem *Peek(const Cache &cache, const Key &key) {
  for (u32 i = 0; i < cache.data_count(); ++i)
    if (std::equal(key.bytes, key.bytes + kKeySize, cache.item(i).key)) return &cache.item(i);
  return nullptr;
}

}  // namespace testing_support
}  // namespace ScanCache
