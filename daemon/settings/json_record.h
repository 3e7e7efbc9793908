// Runtime records that live in the configuration engine as JSON. A record
// keeps one reference to its JSON value and unpacks its fields from it;
// strings in a record point into that value and stay valid as long as the
// record holds it.
#pragma once

#include <jansson.h>

#include "platform/types.h"

class JsonClass {
 public:
  JsonClass() = default;
  JsonClass(const JsonClass &) = delete;
  JsonClass &operator=(const JsonClass &) = delete;
  virtual ~JsonClass();

  // References v, releases the value held before, then unpacks v. A value
  // that does not unpack leaves the record unusable: its fields must not be
  // read. Returns Usable().
  bool SetJson(json_t *v);
  bool Usable() const { return usable_; }
  json_t *Json() const { return value_; }

 protected:
  // Unpacks the subclass's fields; false when v does not match its format.
  virtual bool FromJson(json_t *v) = 0;

 private:
  json_t *value_ = nullptr;
  bool usable_ = false;
};

// The strings of a JSON array, pointing into it (none for an item that is
// not a string); holds one reference to the array.
class JsonStringArray {
 public:
  JsonStringArray() = default;
  explicit JsonStringArray(json_t *v) { Refill(v); }
  JsonStringArray(const JsonStringArray &) = delete;
  JsonStringArray &operator=(const JsonStringArray &) = delete;
  ~JsonStringArray() { Clear(); }

  // Takes v's items in place of the held ones (v may be the held value).
  void Refill(json_t *v);
  void Clear();

  u32 count = 0;
  const char **items = nullptr;
  json_t *value = nullptr;
};

// A text that is either one of the product's own texts, named by its
// identifier, or a text the user typed.
class JsonLocalizedString : public JsonClass {
 public:
  i32 use_default = 0;
  i32 ids_of_default_text = 0;
  const char *user_text = nullptr;

 protected:
  bool FromJson(json_t *v) override;
};

// The user's choices for the action after the last scan.
class ActionAfterScanUserInputs : public JsonClass {
 public:
  i32 action = 0;
  i32 locked = 0;
  i32 run = 0;
  i32 save_session = 0;

 protected:
  bool FromJson(json_t *v) override;
};

// The runtime state of the action after the last scan.
class ActionAfterScan : public JsonClass {
 public:
  struct Time {
    i64 tv_sec;
    i64 tv_nsec;
  };

  ActionAfterScanUserInputs user_inputs;
  Time count_down_started = {0, 0};  // when the count-down before the action began
  i32 can_save_session = 0;

 protected:
  bool FromJson(json_t *v) override;
};
