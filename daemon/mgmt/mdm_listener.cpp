// The listeners' registration, their count and the echo they get.
#include "daemon/mgmt/mdm_listener.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_writer.h"

namespace {

constexpr u32 kListenerId = 0x2000602;
constexpr u32 kEchoType = 98;
constexpr u32 kEchoHeader = 36;
constexpr const char *kSecretMark = "********";
constexpr const char *kPasswordSuffix = "Password";

i32 listener_count = 0;
pthread_rwlock_t listener_lock = PTHREAD_RWLOCK_INITIALIZER;

void must(int rc) {
  if (rc != 0) abort();
}

void change_count(int by) {
  must(pthread_rwlock_wrlock(&listener_lock));
  listener_count += by;
  must(pthread_rwlock_unlock(&listener_lock));
}

i32 current_count() {
  must(pthread_rwlock_rdlock(&listener_lock));
  const i32 count = listener_count;
  must(pthread_rwlock_unlock(&listener_lock));
  return count;
}

// The count drops when the connection lets the callback go: after its
// close, or with the connection itself when the registration came after the
// close had already run the callbacks.
class MdmListenerCloseCallback : public DaemonConCloseCallback {
 public:
  MdmListenerCloseCallback() { change_count(1); }
  void OnClose(DaemonCon *, CRQueue *) override {}
  bool Matches(const void *) override { return false; }

 protected:
  ~MdmListenerCloseCallback() override { change_count(-1); }
};

bool is_password_key(const std::string &key) {
  const size_t n = strlen(kPasswordSuffix);
  return key.size() >= n && key.compare(key.size() - n, n, kPasswordSuffix) == 0;
}

bool mark(PListNode &node) {
  plist_wipe(&node);
  node = PListNode();
  node.type = PLIST_STRING;
  node.text = kSecretMark;
  return true;
}

// Marks every value under a key ending in "Password", at any depth.
bool mark_passwords(PListNode &node) {
  bool marked = false;
  if (node.type == PLIST_DICT) {
    for (auto &[key, value] : node.dict)
      marked = (is_password_key(key) ? mark(value) : mark_passwords(value)) || marked;
  } else if (node.type == PLIST_ARRAY) {
    for (PListNode &element : node.array) marked = mark_passwords(element) || marked;
  }
  return marked;
}

// Marks the "Data" of the result entries (a settings export).
bool mark_result_data(PListNode &root) {
  if (root.type != PLIST_DICT) return false;
  PListNode *results = plist_dict_find(root.dict, "Results");
  if (!results || results->type != PLIST_ARRAY) return false;
  bool marked = false;
  for (PListNode &entry : results->array) {
    if (entry.type != PLIST_DICT) continue;
    if (PListNode *data = plist_dict_find(entry.dict, "Data")) marked = mark(*data);
  }
  return marked;
}

}  // namespace

const char *mdm_listener_document_text(const PListNode &document, const char *text,
                                       std::string *scrubbed) {
  // Marked in a copy, which holds whatever secrets the document held.
  PListNode copy = document;
  const bool passwords = mark_passwords(copy);
  const bool marked = mark_result_data(copy) || passwords;
  if (marked) *scrubbed = plist_to_xml(copy, false);
  plist_wipe(&copy);
  return marked ? scrubbed->c_str() : text;
}

const char *mdm_listener_text(const char *text, std::string *scrubbed) {
  if (!text || !*text) return text;
  std::string copy(text);
  const char *echoed = text;
  try {
    PListNode document = PListParser::parse(copy);
    echoed = mdm_listener_document_text(document, text, scrubbed);
    plist_wipe(&document);
  } catch (...) {
    // Not a property list: nothing in it is read as a secret.
  }
  explicit_bzero(copy.data(), copy.size());
  return echoed;
}

void mdm_listener_echo(const char *text, const PListNode *document, u32 handle, u32 direction,
                       u32 peer) {
  if (current_count() == 0) return;
  std::string scrubbed;
  const char *echoed = document && text && *text
                           ? mdm_listener_document_text(*document, text, &scrubbed)
                           : mdm_listener_text(text, &scrubbed);
  u32 header[9] = {kEchoHeader, kEchoType, handle, 0, 0, 0, direction, peer, kEchoHeader};
  const u32 length = echoed ? static_cast<u32>(strlen(echoed) + 1) : 0;
  DaemonBroadcastWriter(kListenerId, nullptr, nullptr)
      .Send(kEchoType, handle, header, echoed, length);
}

void mdm_listener_register(DaemonCon *con, const IpcMessageHeader *) {
  if (!con) return;
  con->AddCloseCallback(new MdmListenerCloseCallback);
}
