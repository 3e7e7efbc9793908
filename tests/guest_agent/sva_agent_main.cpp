// A guest-protection agent simulator for tests. It connects to the
// daemon's socket, identifies as the agent (0x2000116, or the kind given),
// sends the guest lists (102) and guest command results (104) a script asks
// for, and records every message it receives.
//
//   sva_agent_sim ADDRESS_HEX [KIND]
//
// ADDRESS_HEX is the socket address (an abstract one starts with 00). The
// script comes on standard input, one JSON object a line:
//   {"op": "identify"}
//   {"op": "list", "handle": H, "action": A, "machine": [UUID, INSTANCE] or null,
//    "stamp": S, "error": false, "entries": [{"uuid": U, "instance": I,
//    "protection": P, "details": [7 texts or null] or null}]}
//   {"op": "result", "handle": H, "uuid": U, "command": C, "client": ID,
//    "kind": K, "result": R, "size": N (cut the frame to N bytes, optional)}
//   {"op": "close"}
// Each received message goes to standard output as {"type": T, "hex": HEX};
// the end of the connection as {"closed": true}. The frames are built here
// from the message layouts, independently of the daemon's own code.
#include <jansson.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kIdentify = 1;
constexpr uint32_t kMachineList = 102;
constexpr uint32_t kCommandResult = 104;
constexpr size_t kUuidLength = 36;

std::mutex output_lock;

// A message under construction: header words, then the payload.
class Frame {
 public:
  Frame(uint32_t type, size_t words, uint32_t handle, uint32_t kind) : words_(words, 0) {
    words_[1] = type;
    words_[2] = handle;
    words_[3] = kind;
  }
  void Word(size_t n, uint32_t value) { words_[n] = value; }
  // Appends bytes -> their offset from the message start.
  uint32_t Append(const void *data, size_t length) {
    const uint32_t offset = static_cast<uint32_t>(words_.size() * 4 + payload_.size());
    payload_.append(static_cast<const char *>(data), length);
    return offset;
  }
  // A text with its NUL; 0 for none.
  uint32_t Text(const char *text) { return text ? Append(text, strlen(text) + 1) : 0; }
  std::string Bytes() {
    words_[0] = static_cast<uint32_t>(words_.size() * 4 + payload_.size());
    std::string out(reinterpret_cast<const char *>(words_.data()), words_.size() * 4);
    return out + payload_;
  }

 private:
  std::vector<uint32_t> words_;
  std::string payload_;
};

const char *text_of(const json_t *v) { return json_is_string(v) ? json_string_value(v) : nullptr; }
uint64_t number_of(const json_t *object, const char *key) {
  const json_t *v = json_object_get(object, key);
  return json_is_integer(v) ? static_cast<uint64_t>(json_integer_value(v)) : 0;
}

// A machine UUID as 37 bytes: a text of 36 characters gets its NUL; a
// longer one is written as given, so byte 36 is not a NUL.
uint32_t uuid_bytes(Frame *frame, const char *uuid) {
  if (!uuid) return 0;
  if (strlen(uuid) > kUuidLength) return frame->Append(uuid, kUuidLength + 1);
  char padded[kUuidLength + 1] = {};
  memcpy(padded, uuid, strlen(uuid));
  return frame->Append(padded, sizeof padded);
}

std::string machine_list(const json_t *op, uint32_t kind) {
  Frame frame(kMachineList, 13, static_cast<uint32_t>(number_of(op, "handle")), kind);
  frame.Word(6, static_cast<uint32_t>(number_of(op, "action")));
  const json_t *machine = json_object_get(op, "machine");
  if (json_is_array(machine)) {
    frame.Word(7, uuid_bytes(&frame, text_of(json_array_get(machine, 0))));
    frame.Word(8, frame.Text(text_of(json_array_get(machine, 1))));
  }
  std::vector<uint32_t> entries;
  size_t index;
  const json_t *entry;
  json_array_foreach(json_object_get(op, "entries"), index, entry) {
    uint32_t words[10] = {};
    words[0] = uuid_bytes(&frame, text_of(json_object_get(entry, "uuid")));
    words[1] = frame.Text(text_of(json_object_get(entry, "instance")));
    words[2] = static_cast<uint32_t>(number_of(entry, "protection"));
    const json_t *details = json_object_get(entry, "details");
    for (size_t i = 0; i < 7 && json_is_array(details); ++i)
      words[3 + i] = frame.Text(text_of(json_array_get(details, i)));
    entries.insert(entries.end(), words, words + 10);
  }
  if (!entries.empty()) frame.Word(9, frame.Append(entries.data(), entries.size() * 4));
  frame.Word(10, static_cast<uint32_t>(entries.size() / 10));
  const uint64_t stamp = number_of(op, "stamp");
  frame.Word(11, static_cast<uint32_t>(stamp));
  frame.Word(12, static_cast<uint32_t>(stamp >> 32));
  if (json_is_true(json_object_get(op, "error"))) {
    const char record[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    frame.Word(5, frame.Append(record, sizeof record));
  }
  return frame.Bytes();
}

std::string command_result(const json_t *op, uint32_t kind) {
  Frame frame(kCommandResult, 12, static_cast<uint32_t>(number_of(op, "handle")), kind);
  frame.Word(6, frame.Text(text_of(json_object_get(op, "uuid"))));
  frame.Word(8, frame.Text(text_of(json_object_get(op, "command"))));
  frame.Word(9, static_cast<uint32_t>(number_of(op, "client")));
  frame.Word(10, static_cast<uint32_t>(number_of(op, "kind")));
  frame.Word(11, static_cast<uint32_t>(number_of(op, "result")));
  std::string bytes = frame.Bytes();
  if (const uint64_t size = number_of(op, "size"); size >= 24 && size < bytes.size()) {
    bytes.resize(size);
    const uint32_t cut = static_cast<uint32_t>(size);
    memcpy(&bytes[0], &cut, 4);
  }
  return bytes;
}

std::string identify(uint32_t kind) {
  Frame frame(kIdentify, 6, 1, kind);
  frame.Word(4, frame.Text("sva"));
  return frame.Bytes();
}

bool write_all(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void print_line(const std::string &line) {
  std::lock_guard<std::mutex> hold(output_lock);
  std::cout << line << std::endl;
}

// Prints every message the daemon sends until it closes the connection.
void record(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    while (buffer.size() >= 8) {
      uint32_t size;
      memcpy(&size, buffer.data(), 4);
      if (size < 24) {
        print_line("{\"error\": \"short frame\"}");
        return;
      }
      if (buffer.size() < size) break;
      uint32_t type;
      memcpy(&type, buffer.data() + 4, 4);
      std::string hex;
      static const char kDigits[] = "0123456789abcdef";
      for (size_t i = 0; i < size; ++i) {
        hex += kDigits[static_cast<uint8_t>(buffer[i]) >> 4];
        hex += kDigits[static_cast<uint8_t>(buffer[i]) & 0xF];
      }
      print_line("{\"type\": " + std::to_string(type & 0xFFFFF) + ", \"hex\": \"" + hex + "\"}");
      buffer.erase(0, size);
    }
  }
  print_line("{\"closed\": true}");
}

int connect_to(const std::string &hex) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  if (raw.empty() || raw.size() > sizeof address.sun_path) return -1;
  memcpy(address.sun_path, raw.data(), raw.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size());
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ADDRESS_HEX [KIND]\n", argv[0]);
    return 2;
  }
  const uint32_t kind = argc > 2 ? static_cast<uint32_t>(strtoul(argv[2], nullptr, 0)) : 0x2000116;
  const int fd = connect_to(argv[1]);
  if (fd < 0) {
    perror("connect");
    return 1;
  }
  std::thread reader(record, fd);
  std::string line;
  while (std::getline(std::cin, line)) {
    json_t *op = json_loads(line.c_str(), 0, nullptr);
    if (!op) {
      fprintf(stderr, "not a JSON line: %s\n", line.c_str());
      continue;
    }
    const char *name = text_of(json_object_get(op, "op"));
    const std::string what = name ? name : "";
    bool sent = true;
    if (what == "identify") {
      sent = write_all(fd, identify(kind));
    } else if (what == "list") {
      sent = write_all(fd, machine_list(op, kind));
    } else if (what == "result") {
      sent = write_all(fd, command_result(op, kind));
    } else if (what == "close") {
      json_decref(op);
      break;
    }
    json_decref(op);
    if (!sent) break;
  }
  shutdown(fd, SHUT_RDWR);
  reader.join();
  close(fd);
  return 0;
}
