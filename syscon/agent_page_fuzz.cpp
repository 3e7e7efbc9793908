// Fuzzes the readers of the management agent's status page.
#include <string>
#include <vector>

#include "platform/types.h"
#include "syscon/agent_page.h"

// Runs the status page readers on arbitrary bytes with the four keys that the state text uses; the
// copy adds the terminator they need, and bytes after a NUL go unread.
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  const std::string page(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> items;
  for (const char *key : {"Last successful replication", "Last replication", "Peer certificate",
                          "Replication security"}) {
    status_html_items(page.c_str(), key, &items);
    status_html_has_ok(page.c_str(), key);
  }
  agent_state_text(page.c_str());
  return 0;
}
