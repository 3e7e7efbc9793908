// Reading configuration-engine replies: the common parse, and the result
// iterators the builder makes from a reply text.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ipc/jsonrpc_iterator.h"
#include "ipc/jsonrpc_request.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

int rpc_parse_reply_with(const char *reply, char **error_text_out, rpc_reply_fn callback,
                         void *user) {
  if (!reply) return -1;
  json_t *doc = json_loads(reply, JSON_DECODE_ANY, nullptr);
  // jansson takes a null document here and gives back null, so unparsable text, a top-level array
  // and a missing or string "id" all leave through this one exit.
  json_t *id = json_object_get(doc, "id");
  if (!json_is_integer(id)) {
    json_decref(doc);
    return -1;
  }
  json_t *error = json_object_get(doc, "error");
  json_t *result = json_object_get(doc, "result");
  // A usable reply passes the document's ownership to the callback, so nothing after this call may
  // touch doc, id or result. A non-null error wins over a result: {"id": 3, "error": "bad path",
  // "result": 5} never reaches the callback.
  if ((!error || json_is_null(error)) && result)
    return callback(doc, json_integer_value(id), result, user);
  // The text is copied because the original dies with the document below. An error object such as
  // {"code": 1} writes nothing, so callers set their pointer to null beforehand.
  if (error_text_out && json_is_string(error)) {
    *error_text_out = strdup_or_abort(json_string_value(error));
  }
  json_decref(doc);
  return -1;
}

namespace {

// What the iterator factories hand their callback.
struct MakeIterator {
  const char *prefix;
  i64 *id_out;
  CEJsonRPCIterator *made;
};

template <class Iterator>
CEJsonRPCIterator *new_iterator(json_t *doc, json_t *result, const char *prefix) {
  return new Iterator(doc, result, prefix);
}

// The array iterator carries no prefix.
template <>
CEJsonRPCIterator *new_iterator<CEJsonRPCIteratorArray>(json_t *doc, json_t *result, const char *) {
  return new CEJsonRPCIteratorArray(doc, result);
}

template <class Iterator>
int make_iterator(json_t *doc, i64 id, json_t *result, void *user) {
  auto *m = static_cast<MakeIterator *>(user);
  // The id is stored before the null check, so a reply with a null result still reports it.
  if (m->id_out) *m->id_out = id;
  if (json_is_null(result)) {
    json_decref(doc);
    return -1;
  }
  m->made = new_iterator<Iterator>(doc, result, m->prefix);
  return 0;
}

template <class Iterator>
Iterator *iterator_over(const char *reply, i64 *id_out, const char *prefix) {
  MakeIterator m{prefix, id_out, nullptr};
  rpc_parse_reply_with(reply, nullptr, make_iterator<Iterator>, &m);
  // The downcast holds because make_iterator was instantiated with the same Iterator; made is
  // still null if the parse failed.
  return static_cast<Iterator *>(m.made);
}

// Counts 0, [] and {} as success. A JSON null is not among them, so ErrorIterator answers it with
// a synthetic entry.
bool empty_success(const json_t *result) {
  return (json_is_integer(result) && json_integer_value(result) == 0) ||
         (json_is_array(result) && json_array_size(result) == 0) ||
         (json_is_object(result) && json_object_size(result) == 0);
}

struct ErrorWalk {
  const char *prefix;
  i64 *id_out;
  CEJsonRPCIteratorError *made;
  bool success;
};

// Leaves one of three states for ErrorIterator: success set, an iterator made, or neither, as for
// a result of 5. The document is released unless an iterator received it.
int take_errors(json_t *doc, i64 id, json_t *result, void *user) {
  auto *w = static_cast<ErrorWalk *>(user);
  if (w->id_out) *w->id_out = id;
  if (empty_success(result)) {
    w->success = true;
  } else if (json_is_array(result)) {
    w->made = new CEJsonRPCIteratorError(doc, result, w->prefix);
    return 0;
  }
  json_decref(doc);
  return 0;
}

// One error entry without an error table, carrying the reply's error text.
CEJsonRPCIteratorError *synthetic_error(const char *error_text, const char *prefix) {
  json_t *list = json_pack("[{s:s, s:s}]", "prefix", "", "result_ids", error_text);
  if (!list) qor_out_of_memory();
  // The packed list serves as both the document and the result to walk.
  return new CEJsonRPCIteratorError(list, list, prefix);
}

}  // namespace

CEJsonRPCIteratorGet *RpcRequestBuilder::GetIterator(const char *reply, i64 *id_out) {
  return iterator_over<CEJsonRPCIteratorGet>(reply, id_out, prefix_);
}

CEJsonRPCIteratorEnumGet *RpcRequestBuilder::EnumIterator(const char *reply, i64 *id_out) {
  return iterator_over<CEJsonRPCIteratorEnumGet>(reply, id_out, prefix_);
}

CEJsonRPCIteratorArray *rpc_reply_array_iterator(const char *reply, i64 *id_out) {
  return iterator_over<CEJsonRPCIteratorArray>(reply, id_out, nullptr);
}

CEJsonRPCIteratorError *RpcRequestBuilder::ErrorIterator(const char *reply, i64 *id_out) {
  ErrorWalk w{prefix_, id_out, nullptr, false};
  char *error_text = nullptr;
  rpc_parse_reply_with(reply, &error_text, take_errors, &w);
  // Reached for a null or broken reply too. The "" stands in because json_pack's s format fails on
  // a null string.
  if (!w.made && !w.success) w.made = synthetic_error(error_text ? error_text : "", prefix_);
  free(error_text);
  return w.made;
}

namespace {

int take_integer(json_t *doc, i64 id, json_t *result, void *user) {
  auto *out = static_cast<std::pair<i64 *, i64> *>(user);
  if (out->first) *out->first = id;
  // A genuine result of -1 looks the same to the caller as a failure.
  out->second = json_is_integer(result) ? json_integer_value(result) : -1;
  json_decref(doc);
  return 0;
}

}  // namespace

i64 rpc_parse_integer_reply(const char *reply, i64 *id_out) {
  std::pair<i64 *, i64> out{id_out, -1};
  rpc_parse_reply_with(reply, nullptr, take_integer, &out);
  return out.second;
}
