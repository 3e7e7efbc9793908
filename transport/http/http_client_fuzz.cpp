// Feeds arbitrary answers through a memory-backed byte protocol into the
// update HTTP client: the answer head reader, the body reader (lengths and
// chunks) of a whole download, and the split of a Digest challenge, which
// the client answers when the input is placed after a 401's challenge.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/http/http_client.h"
#include "transport/http/http_client_testutil.h"

namespace {

const UpdateOptions &options() {
  static UpdateOptions *opt = [] {
    UpdateOptions *made = new UpdateOptions();
    snprintf(made->user, sizeof made->user, "user");
    snprintf(made->password, sizeof made->password, "password");
    return made;
  }();
  return *opt;
}

const std::string &out_path() {
  static std::string *path = [] {
    char name[] = "/tmp/http_client_fuzz.XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    static std::string kept(name);
    atexit([] { unlink(kept.c_str()); });
    return new std::string(name);
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string answer;
  switch (data[0] % 3) {
    case 0:
      answer = input;
      break;
    case 1:
      answer = "HTTP/1.1 401 No\r\nWWW-Authenticate: Digest " + input;
      break;
    default:
      answer = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n" + input;
      break;
  }
  {
    xfer_test::MemoryProtocol protocol({answer});
    CHttpTransport transport(&protocol, false);
    protocol.Connect("h", 80);
    http_answer_info info{};
    int keep_alive = 0;
    char etag[64] = "";
    transport.SendAndReadHead("GET / HTTP/1.1\r\n", nullptr, 0, &info, &keep_alive, etag, true);
  }
  {
    // The same answer on every connection the download opens.
    xfer_test::MemoryProtocol protocol({answer, answer, answer, answer});
    CHttpTransport transport(&protocol, false);
    http_answer_info info{};
    transport.Download(XFER_OP_GET, "h", "/", "f", out_path().c_str(), false, &options(), &info,
                       1, 0, 0, nullptr, 0, nullptr);
  }
  {
    std::string text = input;
    tok_state st{};
    for (char *t = strtok_quoted(&text[0], ",", '"', &st); t;
         t = strtok_quoted(nullptr, ",", '"', &st)) {
      tok_state words{};
      for (char *w = strtok_quoted(t, " =\"", '"', &words); w;
           w = strtok_quoted(nullptr, " =\"", '"', &words)) {
      }
    }
  }
  return 0;
}
