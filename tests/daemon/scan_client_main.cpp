// A scan client for the daemon tests, built on the clients' own
// ipc_scan_once: it passes the descriptor of one file (or, for a FILE of
// the form "path:/some/file", only its path, as the on-access agents name
// the files they report) to the scanner that the discovery block of the
// given daemon program names, and prints the reply as one JSON object:
//   {"result": N, "status": N, "source": N, "record": "<hex>", "texts": [...]}
// status is the antivirus status, source the action source, record the
// result record and texts the detection-list text split at its NULs.
//
// Usage: scan_client DAEMON_PROGRAM SENDER_ID PROFILE FLAGS FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ipc/ipc_unpack.h"
#include "ipc/loop_socket.h"
#include "platform/buffer.h"
#include "platform/daemon_globals.h"
#include "platform/event_log.h"

namespace {

std::string json_text(const char *text, size_t length) {
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s DAEMON_PROGRAM SENDER_ID PROFILE FLAGS FILE\n", argv[0]);
    return 2;
  }
  event_log_init_quiet();
  uu_daemon_filename = argv[1];
  const u32 sender = static_cast<u32>(strtoul(argv[2], nullptr, 0));
  const char *profile = *argv[3] ? argv[3] : nullptr;
  const u32 flags = static_cast<u32>(strtoul(argv[4], nullptr, 0));
  const std::string file = argv[5];
  const bool by_path = file.rfind("path:", 0) == 0;
  const int fd = by_path ? -1 : open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (!by_path && fd < 0) {
    perror(argv[5]);
    return 2;
  }
  ipc_scan_outputs out{};
  const int result =
      ipc_scan_once(sender, profile, flags, by_path ? -1 : fd | LOOP_SOCKET_FD_CLOSE,
                    by_path ? file.c_str() + 5 : nullptr, nullptr, nullptr, 0, 0, 0, 0, &out);
  std::string record;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(out.block);
  for (size_t i = 0; i < sizeof out.block; ++i) {
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", bytes[i]);
    record += hex;
  }
  std::string texts = "[";
  if (out.rest) {
    const char *data = BufferData(out.rest);
    const size_t length = BufferLength(out.rest);
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
      if (data[i] != '\0') continue;
      if (texts.size() > 1) texts += ", ";
      texts += json_text(data + start, i - start);
      start = i + 1;
    }
    BufferFree(out.rest);
  }
  texts += "]";
  printf("{\"result\": %d, \"status\": %u, \"source\": %u, \"record\": \"%s\", \"texts\": %s}\n",
         result, out.status1, out.w10, record.c_str(), texts.c_str());
  return 0;
}
