// Reply texts through every reader: the result iterators walked to their
// ends with all accessors, and the integer reply.
#include <string>

#include "ipc/jsonrpc_iterator.h"
#include "ipc/jsonrpc_request.h"

namespace {

constexpr u32 kStringList = 1645530171;

void walk_get(CEJsonRPCIteratorGet *it) {
  if (!it) return;
  do {
    it->Name();
    char scratch[16] = {};
    // The record is released only after a successful decode; note that the type id comes first
    // here but second in rpc_typed_release.
    if (it->DecodeValue(kStringList, scratch, 0)) rpc_typed_release(0, kStringList, scratch);
  } while (it->Next());
  delete it;
}

void walk_enum(CEJsonRPCIteratorEnumGet *it) {
  if (!it) return;
  // A new iterator already stands on its first entry, so the accessors run before Next, and the
  // inner loop uses up one entry's values before the outer one moves on.
  do {
    do {
      it->ValueKey();
      it->Label();
    } while (it->NextValue());
  } while (it->Next());
  delete it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) {
  static RpcRequestBuilder builder("P", "p.", 1, 2);
  // The input has no terminating zero, so it is copied into a string; a zero byte inside it ends
  // the reply early for the readers.
  const std::string text(reinterpret_cast<const char *>(data), size);
  const char *reply = text.c_str();
  i64 id;
  if (CEJsonRPCIteratorError *it = builder.ErrorIterator(reply, &id)) {
    do {
      it->Name();
      it->IsError();
      it->LabelId();
      it->ResultText();
    } while (it->Next());
    delete it;
  }
  walk_get(builder.GetIterator(reply, &id));
  walk_enum(builder.EnumIterator(reply, &id));
  if (CEJsonRPCIteratorArray *it = rpc_reply_array_iterator(reply, &id)) {
    do {
      it->Index();
    } while (it->Next());
    delete it;
  }
  rpc_parse_integer_reply(reply, &id);
  return 0;
}
