// Walks over the "result" of a configuration-engine reply: the members of a
// result object (path and value), the entries of a result array, per-path
// error entries of a write, and enumeration tables.
//
// An iterator owns the parsed reply and releases it when deleted. A new
// iterator stands on its first element; over an empty result it has none,
// and its accessors then give none. Next moves on and returns false past
// the last element.
#pragma once

#include <jansson.h>

#include "platform/types.h"

// Label and error-label id when an entry carries none.
constexpr u32 RPC_LABEL_NONE = 0x14100023;

class CEJsonRPCIterator {
 public:
  virtual ~CEJsonRPCIterator();
  virtual bool Next() = 0;
  CEJsonRPCIterator(const CEJsonRPCIterator &) = delete;
  CEJsonRPCIterator &operator=(const CEJsonRPCIterator &) = delete;

 protected:
  // Takes over document; result lies inside it.
  CEJsonRPCIterator(json_t *document, json_t *result);

  json_t *document_;
  json_t *result_;
};

class CEJsonRPCIteratorArray : public CEJsonRPCIterator {
 public:
  CEJsonRPCIteratorArray(json_t *document, json_t *result);
  bool Next() override;
  // The current entry's "index" integer, or -1.
  i64 Index() const;
  // rpc_typed_decode of the current entry's "value".
  void *DecodeValue(u32 type_id, void *out, int ignored) const;
  json_t *Current() const { return current_; }

 protected:
  u64 index_ = 0;
  json_t *current_ = nullptr;
};

class CEJsonRPCIteratorError : public CEJsonRPCIterator {
 public:
  // prefix: none is taken as "".
  CEJsonRPCIteratorError(json_t *document, json_t *result, const char *prefix);
  ~CEJsonRPCIteratorError() override;
  bool Next() override;
  // The entry's "prefix" with the iterator's prefix removed; none when it
  // is not a string.
  const char *Name() const;
  // The entry itself.
  json_t *Value() const { return current_; }
  // 0 when the entry's "error_table" "result" is exactly "CE_RET_OK".
  int IsError() const;
  // "error_table" "label_ids", or RPC_LABEL_NONE.
  u32 LabelId() const;
  // "error_table" "result_EN", or none.
  const char *ResultText() const;

 private:
  json_t *ErrorTableMember(const char *key) const;

  char *prefix_;
  u64 index_ = 0;
  json_t *current_ = nullptr;
};

class CEJsonRPCIteratorPathDictionary : public CEJsonRPCIterator {
 public:
  CEJsonRPCIteratorPathDictionary(json_t *document, json_t *result, const char *prefix);
  ~CEJsonRPCIteratorPathDictionary() override;
  bool Next() override;
  // The member's name with the prefix removed when it starts with it.
  const char *Name() const;
  json_t *Value() const;
  // rpc_typed_decode of the member's value.
  void *DecodeValue(u32 type_id, void *out, int ignored) const;

 protected:
  char *prefix_;
  void *position_;  // the object's member iterator; none past the end
};

class CEJsonRPCIteratorGet : public CEJsonRPCIteratorPathDictionary {
 public:
  using CEJsonRPCIteratorPathDictionary::CEJsonRPCIteratorPathDictionary;
};

// Each member's value is a table (array or object of labelled entries) with
// a walk of its own, restarted whenever the outer walk moves.
class CEJsonRPCIteratorEnumGet : public CEJsonRPCIteratorPathDictionary {
 public:
  CEJsonRPCIteratorEnumGet(json_t *document, json_t *result, const char *prefix);
  bool Next() override;
  // Steps the inner walk; false at its end.
  bool NextValue();
  // The array index, or the inner member's name read as a decimal number
  // (-1 without one).
  i64 ValueKey() const;
  // The current inner value's "label", or RPC_LABEL_NONE.
  u32 Label() const;

 private:
  void RestartValues();

  json_t *values_ = nullptr;
  void *value_position_ = nullptr;
  bool values_is_array_ = false;
  u64 value_index_ = 0;
  json_t *current_value_ = nullptr;
};
