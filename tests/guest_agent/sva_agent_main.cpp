// A guest-protection agent simulator for tests. It connects to the
// daemon's socket, identifies as the agent (0x2000116, or the kind given),
// sends the guest lists (102) and guest command results (104) a script asks
// for, and records every message it receives. Its file side answers the
// daemon's file requests (105) with replies (106) from a directory, the
// data passing through the shared segment whose id text it is given.
//
//   sva_agent_sim ADDRESS_HEX [KIND [FILES_DIR SEGMENT_ID]]
//
// ADDRESS_HEX is the socket address (an abstract one starts with 00). The
// script comes on standard input, one JSON object a line:
//   {"op": "identify"}
//   {"op": "list", "handle": H, "action": A, "machine": [UUID, INSTANCE] or null,
//    "stamp": S, "error": false, "entries": [{"uuid": U, "instance": I,
//    "protection": P, "details": [7 texts or null] or null}]}
//   {"op": "result", "handle": H, "uuid": U, "command": C, "client": ID,
//    "kind": K, "result": R, "size": N (cut the frame to N bytes, optional)}
//   {"op": "scan", "handle": H, "path": P, "machine": U, "object": R,
//    "flags": F}                      a scan request (4) for a guest file
//   {"op": "serve", "file": NAME}     the file the next requests act on
//   {"op": "fail", "code": C, "text": T or null}   the next reply fails
//   {"op": "overstate"}               the next read or write reply claims
//                                     one byte more than asked for
//   {"op": "silent"}                  requests are no longer answered
//   {"op": "hold"}                    the reply to the next request is kept
//   {"op": "release"}                 sends the kept reply (once the request
//                                     it answers has come)
//   {"op": "close"}
// Each received message goes to standard output as {"type": T, "hex": HEX},
// each script line done as {"done": OP}, the end of the connection as
// {"closed": true}. The frames are built here
// from the message layouts, independently of the daemon's own code.
#include <fcntl.h>
#include <jansson.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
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
constexpr uint32_t kFileRequest = 105;
constexpr uint32_t kFileReply = 106;
constexpr size_t kUuidLength = 36;

std::mutex output_lock;
std::mutex write_lock;

// The file side's state, set by the script and used by the reader.
struct FileSide {
  std::mutex lock;
  std::string dir;
  uint8_t *segment = nullptr;
  std::string path;
  int fd = -1;
  uint32_t fail_code = 0;
  std::string fail_text;
  bool fail_has_text = false;
  bool overstate = false;
  bool silent = false;
  bool hold = false;
  std::string held;
  std::condition_variable held_ready;
};
FileSide files;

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

std::string scan_request(const json_t *op, uint32_t kind) {
  Frame frame(4, 23, static_cast<uint32_t>(number_of(op, "handle")), kind);
  frame.Word(6, static_cast<uint32_t>(number_of(op, "flags")));
  frame.Word(7, frame.Text(text_of(json_object_get(op, "path"))));
  frame.Word(21, frame.Text(text_of(json_object_get(op, "machine"))));
  frame.Word(22, frame.Text(text_of(json_object_get(op, "object"))));
  return frame.Bytes();
}

std::string identify(uint32_t kind) {
  Frame frame(kIdentify, 6, 1, kind);
  frame.Word(4, frame.Text("sva"));
  return frame.Bytes();
}

bool write_all(int fd, const std::string &bytes) {
  std::lock_guard<std::mutex> hold(write_lock);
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

// Reply 106 to one request 105 on the served file.
std::string file_reply(const uint32_t *w, uint32_t kind) {
  std::lock_guard<std::mutex> hold(files.lock);
  Frame frame(kFileReply, 10, w[2], kind);
  const uint32_t op = w[6], a = w[7], b = w[8], c = w[9];
  int64_t result = -1;
  switch (op) {
    case 0:
      result = lseek(files.fd, static_cast<off_t>(uint64_t{b} << 32 | a), c & 0xFF);
      break;
    case 1:
      result = read(files.fd, files.segment + b, a);
      break;
    case 2:
      result = write(files.fd, files.segment + b, a);
      break;
    case 3:
      result = ftruncate(files.fd, 0) == 0 && lseek(files.fd, 0, SEEK_SET) == 0 ? 0 : -1;
      break;
    case 4:
      result = unlink(files.path.c_str());
      break;
    case 5: {
      struct stat st;
      result = fstat(files.fd, &st) == 0 ? st.st_size : -1;
      break;
    }
    default:
      break;
  }
  uint32_t error = result < 0 ? static_cast<uint32_t>(errno) : 0;
  std::string text = error ? strerror(static_cast<int>(error)) : "";
  if (files.fail_code) {
    error = files.fail_code;
    text = files.fail_text;
    if (!files.fail_has_text) text.clear();
    files.fail_code = 0;
  }
  if (files.overstate && (op == 1 || op == 2) && result >= 0) {
    result = static_cast<int64_t>(a) + 1;
    files.overstate = false;
  }
  frame.Word(6, error);
  if (!error) {
    frame.Word(7, static_cast<uint32_t>(result));
    frame.Word(8, static_cast<uint32_t>(static_cast<uint64_t>(result) >> 32));
  } else if (!text.empty()) {
    frame.Word(9, frame.Text(text.c_str()));
  }
  return frame.Bytes();
}

bool silent() {
  std::lock_guard<std::mutex> hold(files.lock);
  return files.silent;
}

// Keeps reply when the script asked to hold the next one -> whether it did.
bool kept(const std::string &reply) {
  std::lock_guard<std::mutex> hold(files.lock);
  if (!files.hold) return false;
  files.hold = false;
  files.held = reply;
  files.held_ready.notify_all();
  return true;
}

// The kept reply, waiting up to half a minute for it; empty when none came.
std::string take_held() {
  std::unique_lock<std::mutex> hold(files.lock);
  files.held_ready.wait_for(hold, std::chrono::seconds(30), [] { return !files.held.empty(); });
  std::string reply;
  reply.swap(files.held);
  return reply;
}

// Prints every message the daemon sends until it closes the connection,
// answering the file requests.
void record(int fd, uint32_t kind) {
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
      if ((type & 0xFFFFF) == kFileRequest && size >= 40 && !silent()) {
        uint32_t words[10];
        memcpy(words, buffer.data(), sizeof words);
        const std::string reply = file_reply(words, kind);
        if (!kept(reply)) write_all(fd, reply);
      }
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
  if (argc > 4) {
    files.dir = argv[3];
    void *at = shmat(static_cast<int>(strtol(argv[4], nullptr, 10)), nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
      perror("shmat");
      return 1;
    }
    files.segment = static_cast<uint8_t *>(at);
  }
  const int fd = connect_to(argv[1]);
  if (fd < 0) {
    perror("connect");
    return 1;
  }
  std::thread reader(record, fd, kind);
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
    } else if (what == "scan") {
      sent = write_all(fd, scan_request(op, kind));
    } else if (what == "serve") {
      std::lock_guard<std::mutex> hold(files.lock);
      if (files.fd >= 0) close(files.fd);
      const char *file = text_of(json_object_get(op, "file"));
      files.path = files.dir + "/" + (file ? file : "");
      files.fd = open(files.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    } else if (what == "fail") {
      std::lock_guard<std::mutex> hold(files.lock);
      files.fail_code = static_cast<uint32_t>(number_of(op, "code"));
      const char *text = text_of(json_object_get(op, "text"));
      files.fail_has_text = text != nullptr;
      files.fail_text = text ? text : "";
    } else if (what == "overstate") {
      std::lock_guard<std::mutex> hold(files.lock);
      files.overstate = true;
    } else if (what == "silent") {
      std::lock_guard<std::mutex> hold(files.lock);
      files.silent = true;
    } else if (what == "hold") {
      std::lock_guard<std::mutex> hold(files.lock);
      files.hold = true;
    } else if (what == "release") {
      const std::string reply = take_held();
      sent = reply.empty() || write_all(fd, reply);
    } else if (what == "close") {
      json_decref(op);
      break;
    }
    json_decref(op);
    if (!sent) break;
    print_line("{\"done\": \"" + what + "\"}");
  }
  shutdown(fd, SHUT_RDWR);
  reader.join();
  close(fd);
  return 0;
}
