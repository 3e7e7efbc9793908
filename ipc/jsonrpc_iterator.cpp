// The result iterators: array entries, per-path errors, path-value members
// and enumeration tables.
#include "ipc/jsonrpc_iterator.h"

#include <cstdlib>
#include <cstring>

#include "ipc/jsonrpc_request.h"
#include "platform/proc_utils.h"

namespace {

// name without a leading prefix.
const char *strip_prefix(const char *name, const char *prefix) {
  // The result points into name, so it lives only as long as name does. An empty prefix has length
  // 0, matches any name and removes nothing.
  const size_t n = strlen(prefix);
  return strncmp(name, prefix, n) == 0 ? name + n : name;
}

// jansson gives NULL for an empty array or a value that is not an array, which becomes the state
// without a current element.
json_t *first_element(json_t *array) { return json_array_get(array, 0); }

// Moves *current to the next element of array; false at the end.
bool step(json_t *array, u64 *index, json_t **current) {
  // Adding 1 to the index, rather than taking 1 from the size, keeps an empty array from wrapping.
  // With 3 elements the index goes 0, 1, 2; the next call returns false and leaves the last
  // element current.
  if (*index + 1 >= json_array_size(array)) return false;
  *current = json_array_get(array, ++*index);
  return true;
}

}  // namespace

// No reference is added here. The iterator takes over the caller's reference to document, while
// result and the elements reached through it are borrowed and end with it.
CEJsonRPCIterator::CEJsonRPCIterator(json_t *document, json_t *result)
    : document_(document), result_(result) {}

CEJsonRPCIterator::~CEJsonRPCIterator() { json_decref(document_); }

// --- array ---

CEJsonRPCIteratorArray::CEJsonRPCIteratorArray(json_t *document, json_t *result)
    : CEJsonRPCIterator(document, result), current_(first_element(result)) {}

bool CEJsonRPCIteratorArray::Next() { return step(result_, &index_, &current_); }

i64 CEJsonRPCIteratorArray::Index() const {
  // jansson lookups accept NULL and give NULL, so having no current entry ends in the same -1 as a
  // missing or non-integer index.
  json_t *index = json_object_get(current_, "index");
  return json_is_integer(index) ? json_integer_value(index) : -1;
}

void *CEJsonRPCIteratorArray::DecodeValue(u32 type_id, void *out, int ignored) const {
  return rpc_typed_decode(type_id, out, ignored, json_object_get(current_, "value"));
}

// --- per-path errors ---

CEJsonRPCIteratorError::CEJsonRPCIteratorError(json_t *document, json_t *result, const char *prefix)
    : CEJsonRPCIterator(document, result),
      prefix_(strdup_or_abort(prefix ? prefix : "")),
      current_(first_element(result)) {}

CEJsonRPCIteratorError::~CEJsonRPCIteratorError() { free(prefix_); }

bool CEJsonRPCIteratorError::Next() { return step(result_, &index_, &current_); }

const char *CEJsonRPCIteratorError::Name() const {
  const char *name = json_string_value(json_object_get(current_, "prefix"));
  // The test for NULL must come first, because strip_prefix compares the name without checking it.
  return name ? strip_prefix(name, prefix_) : nullptr;
}

json_t *CEJsonRPCIteratorError::ErrorTableMember(const char *key) const {
  // The inner lookup may give NULL, which the outer one passes on, so an entry without an
  // "error_table" reads like one without the key.
  return json_object_get(json_object_get(current_, "error_table"), key);
}

int CEJsonRPCIteratorError::IsError() const {
  const char *result = json_string_value(ErrorTableMember("result"));
  // A missing or non-string result counts as an error, so an incomplete entry, or none at all, is
  // not reported as a success.
  return !result || strcmp(result, "CE_RET_OK") != 0;
}

u32 CEJsonRPCIteratorError::LabelId() const {
  json_t *label = ErrorTableMember("label_ids");
  return json_is_integer(label) ? static_cast<u32>(json_integer_value(label)) : RPC_LABEL_NONE;
}

const char *CEJsonRPCIteratorError::ResultText() const {
  return json_string_value(ErrorTableMember("result_EN"));
}

// --- path-value members ---

CEJsonRPCIteratorPathDictionary::CEJsonRPCIteratorPathDictionary(json_t *document, json_t *result,
                                                                 const char *prefix)
    : CEJsonRPCIterator(document, result),
      prefix_(strdup_or_abort(prefix ? prefix : "")),
      position_(json_object_iter(result)) {}

CEJsonRPCIteratorPathDictionary::~CEJsonRPCIteratorPathDictionary() { free(prefix_); }

bool CEJsonRPCIteratorPathDictionary::Next() {
  // There is no position when result is empty or not an object, and then there is nothing to step
  // from.
  if (!position_) return false;
  void *next = json_object_iter_next(result_, position_);
  // The position stays on the last member when the walk ends, so Name and Value keep describing
  // that member.
  if (!next) return false;
  position_ = next;
  return true;
}

const char *CEJsonRPCIteratorPathDictionary::Name() const {
  // The key belongs to the document, and so does the returned text; do not free it or keep it
  // after the iterator is deleted.
  return position_ ? strip_prefix(json_object_iter_key(position_), prefix_) : nullptr;
}

json_t *CEJsonRPCIteratorPathDictionary::Value() const {
  return position_ ? json_object_iter_value(position_) : nullptr;
}

void *CEJsonRPCIteratorPathDictionary::DecodeValue(u32 type_id, void *out, int ignored) const {
  return rpc_typed_decode(type_id, out, ignored, Value());
}

// --- enumeration tables ---

CEJsonRPCIteratorEnumGet::CEJsonRPCIteratorEnumGet(json_t *document, json_t *result,
                                                   const char *prefix)
    : CEJsonRPCIteratorPathDictionary(document, result, prefix) {
  // The base constructor has already set position_, which RestartValues needs to find the first
  // member's table.
  RestartValues();
}

// Reloads the whole inner state from the current outer member. A value that is neither an array
// nor an object leaves no inner position and no current value.
void CEJsonRPCIteratorEnumGet::RestartValues() {
  values_ = Value();
  values_is_array_ = json_is_array(values_);
  value_index_ = 0;
  value_position_ = values_is_array_ ? nullptr : json_object_iter(values_);
  current_value_ = values_is_array_  ? first_element(values_)
                   : value_position_ ? json_object_iter_value(value_position_)
                                     : nullptr;
}

bool CEJsonRPCIteratorEnumGet::Next() {
  // When the outer walk is at its end the inner walk is left where it was, not restarted.
  if (!CEJsonRPCIteratorPathDictionary::Next()) return false;
  RestartValues();
  return true;
}

bool CEJsonRPCIteratorEnumGet::NextValue() {
  // Arrays advance by index and objects by member iterator; both stay on their last entry when
  // they return false.
  if (values_is_array_) return step(values_, &value_index_, &current_value_);
  if (!value_position_) return false;
  void *next = json_object_iter_next(values_, value_position_);
  if (!next) return false;
  value_position_ = next;
  current_value_ = json_object_iter_value(next);
  return true;
}

i64 CEJsonRPCIteratorEnumGet::ValueKey() const {
  if (values_is_array_) return static_cast<i64>(value_index_);
  if (!value_position_) return -1;
  // strtoll reads leading digits only: "12" gives 12, and a name that does not start with a number
  // gives 0, not -1.
  return strtoll(json_object_iter_key(value_position_), nullptr, 10);
}

u32 CEJsonRPCIteratorEnumGet::Label() const {
  json_t *label = json_object_get(current_value_, "label");
  return json_is_integer(label) ? static_cast<u32>(json_integer_value(label)) : RPC_LABEL_NONE;
}
