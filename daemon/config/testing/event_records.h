// The event records a test's process writes, read by id and by the text of
// their arguments, whatever renders them to text.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace event_records {

// Keeps every event record written while it lives (and nothing goes to
// standard error or the system log meanwhile).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  // Ids in the order written.
  std::vector<u32> Ids() const;
  // The records of id whose arguments hold text (UTF-16), in order.
  int Count(u32 id, const char *text = nullptr) const;
};

// For death tests: from now on every event record also prints
// "event 0x<ID> <argument texts>" on standard error.
void print_on_stderr();

}  // namespace event_records
