// The nodes of the daemon's typed settings tree: a shared, read-only,
// reference-counted tree built from the configuration engine's JSON. Leaves
// hold integers and texts, arrays hold nodes of one kind, and settings
// objects hold one member per entry of their class's member table.
//
// A node is private to its builder until it is published in a snapshot and
// read-only after that; an update copies the objects along one path and
// shares everything else (NewCopy, DetachMember, SetMemberFromJson).
#pragma once

#include <jansson.h>

#include "ipc/refobj.h"
#include "platform/types.h"

// Type codes every node carries; settings classes have 5 to 44.
enum : i32 {
  CECFG_TYPE_INTEGER = 1,
  CECFG_TYPE_STRING = 2,
  CECFG_TYPE_ARRAY = 3,
  CECFG_TYPE_SCANNER_PROFILE = 4,
};

// Common part of every node: the reference count and the type code.
class RefCeCfgBase : public RefObj {
 public:
  i32 TypeCode() const { return type_code_; }

 protected:
  explicit RefCeCfgBase(i32 type_code) : type_code_(type_code) {}

  i32 type_code_;
};

// An integer member: a JSON integer keeps its 64 bits, true is 1, anything
// else is 0.
class RefInteger : public RefCeCfgBase {
 public:
  static constexpr i32 kTypeCode = CECFG_TYPE_INTEGER;
  static RefInteger *NewFromJson(const json_t *v);
  static RefInteger *NewCopy(const RefInteger *src);

  i64 Get() const { return value_; }

 private:
  explicit RefInteger(i64 value) : RefCeCfgBase(kTypeCode), value_(value) {}

  i64 value_;
};

// A text member: a private copy of a JSON string, none for any other value.
class RefString : public RefCeCfgBase {
 public:
  static constexpr i32 kTypeCode = CECFG_TYPE_STRING;
  static RefString *NewFromJson(const json_t *v);
  static RefString *NewCopy(const RefString *src);

  const char *Get() const { return text_; }

 protected:
  explicit RefString(const char *text);
  ~RefString() override;

  char *text_;
};

// A text member holding a secret (a key or its password): wiped before its
// memory is freed.
class RefSecretString : public RefString {
 public:
  static RefSecretString *NewFromJson(const json_t *v);
  static RefSecretString *NewCopy(const RefSecretString *src);

 private:
  explicit RefSecretString(const char *text) : RefString(text) {}
  ~RefSecretString() override;
};

// An array of nodes of one kind; its elements are never none.
class RefArrayBase : public RefCeCfgBase {
 public:
  virtual i32 ElementType() const = 0;
  i32 Count() const { return count_; }
  // The element at index, or none outside 0 to Count() - 1.
  RefCeCfgBase *ElementAt(i32 index) const;

 protected:
  // One element per item of a JSON array, built by make; a value that is
  // not an array gives no elements.
  RefArrayBase(const json_t *v, RefCeCfgBase *(*make)(const json_t *item));
  // The source's elements, each with one more reference.
  RefArrayBase(const RefArrayBase &src);
  ~RefArrayBase() override;

  RefCeCfgBase **items_ = nullptr;
  i32 count_ = 0;
};

template <class T>
class RefArray : public RefArrayBase {
 public:
  static RefArray *NewFromJson(const json_t *v) { return new RefArray(v); }
  static RefArray *NewCopy(const RefArray *src) { return new RefArray(*src); }

  i32 ElementType() const override { return T::kTypeCode; }
  T *At(i32 index) const { return static_cast<T *>(ElementAt(index)); }

 protected:
  explicit RefArray(const json_t *v) : RefArrayBase(v, &MakeElement) {}
  RefArray(const RefArray &src) : RefArrayBase(src) {}

 private:
  static RefCeCfgBase *MakeElement(const json_t *item) { return T::NewFromJson(item); }
};

// One entry of a settings class's member table; a null key ends the table.
// position is the member's index in the object's member slots.
struct RefCeCfgMember {
  const char *key;
  RefCeCfgBase *(*from_json)(const json_t *v);
  RefCeCfgBase *(*copy)(const RefCeCfgBase *src);
  i32 position;
};

// A settings object: one member per table entry, none when its key was
// absent from the JSON object it was built from.
class RefCeCfg : public RefCeCfgBase {
 public:
  // Index of key in the member table (exact, case-sensitive), or -1.
  virtual int FindMember(const char *key) const;

  RefCeCfgBase *GetMember(const char *key) const;
  RefCeCfgBase *GetMemberAt(int index) const;
  const char *GetKeyAt(int index) const;
  int GetMemberCount() const { return count_; }

  // Only on an object no other thread can reach yet. The new member built
  // from v (borrowed), or none when the table lacks key.
  RefCeCfgBase *SetMemberFromJson(const char *key, const json_t *v);
  // Replaces the member with a private copy and returns it (borrowed); none
  // for a key the table lacks or an unset member.
  RefCeCfgBase *DetachMember(const char *key);

 protected:
  // slots: the derived object's member storage, one per table entry.
  RefCeCfg(i32 type_code, const RefCeCfgMember *table, RefCeCfgBase **slots);
  // The source's type code and table; the members are shared by ShareMembers.
  RefCeCfg(const RefCeCfg &src, RefCeCfgBase **slots);

  // For each entry, the member from the value under its key; a value that
  // is not an object leaves every member unset.
  void FillFromJson(const json_t *v);
  void ShareMembers(const RefCeCfg &src);
  // Releases the members in table order; derived destructors call it while
  // their storage is still alive.
  void ReleaseMembers();

 private:
  const RefCeCfgMember *table_;
  i32 count_ = 0;
  RefCeCfgBase **slots_;
};

// Releases one member node; deep chains are released without deep recursion.
void cecfg_release(RefCeCfgBase *node);

// Whether two nodes hold the same values: the same kind, equal leaves,
// arrays of equal elements in the same order, objects with equal members
// (none equals none). Recursive, so meant for subtrees of bounded depth
// such as scanner profiles.
bool cecfg_equal(const RefCeCfgBase *a, const RefCeCfgBase *b);
