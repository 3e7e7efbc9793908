// Stands in for the running-process inspection program trov_pnx: reads
// "trov_pnx.conf" beside itself (lines "socket=" with the daemon's socket
// address in hexadecimal, "text=", "code=", "status=", "delay=" seconds before sending, "hang=1",
// "text_of=" a variable of its environment whose value is sent as the text,
// "(unset)" when it has none), identifies as "pnx" to the daemon's socket, sends
// request 63 with the text and code, and exits with the status; with hang
// set it sends nothing and sleeps until it is killed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRequest = 63;
constexpr uint32_t kPnxComponent = 0x2000A00;
constexpr uint32_t kHeaderSize = 36;

std::map<std::string, std::string> read_conf() {
  char self[PATH_MAX] = {};
  std::map<std::string, std::string> conf;
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return conf;
  std::string path(self);
  path = path.substr(0, path.rfind('/') + 1) + "trov_pnx.conf";
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) conf[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return conf;
}

bool deliver(const std::string &hex_address, const std::string &text, uint32_t code) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t bytes = hex_address.size() / 2;
  if (fd < 0 || bytes > sizeof address.sun_path) return false;
  for (size_t i = 0; i < bytes; ++i) {
    address.sun_path[i] = static_cast<char>(strtoul(hex_address.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  const socklen_t address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), address_length) != 0) return false;
  const uint32_t length = static_cast<uint32_t>(text.size() + 1);
  const uint32_t header[9] = {kHeaderSize + length, kRequest, 1, kPnxComponent, 0, 0,
                              kHeaderSize, length, code};
  std::vector<char> message(reinterpret_cast<const char *>(header),
                            reinterpret_cast<const char *>(header) + sizeof header);
  message.insert(message.end(), text.c_str(), text.c_str() + length);
  if (write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
    return false;
  }
  uint32_t reply[7];
  const bool answered = read(fd, reply, sizeof reply) > 0;
  close(fd);
  return answered;
}

}  // namespace

int main() {
  std::map<std::string, std::string> conf = read_conf();
  if (conf["hang"] == "1") {
    for (;;) pause();
  }
  if (!conf["text_of"].empty()) {
    const char *value = getenv(conf["text_of"].c_str());
    conf["text"] = value ? value : "(unset)";
  }
  sleep(static_cast<unsigned>(atoi(conf["delay"].c_str())));
  if (!deliver(conf["socket"], conf["text"], static_cast<uint32_t>(atoi(conf["code"].c_str())))) {
    return 2;
  }
  return atoi(conf["status"].c_str());
}
