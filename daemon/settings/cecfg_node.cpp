// Leaves, arrays and the member-table machinery of the settings tree.
#include "daemon/settings/cecfg_node.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/oom.h"

namespace {

// Builds the settings tree from JSON and manages its shared, reference-counted nodes. Objects work
// from a table that gives a key, a slot position and the functions to create and copy a member, so
// the same loops serve different classes. Array copies and ShareMembers share children by taking
// references, and DetachMember swaps a child for a copy that can be changed apart from other
// holders. Text is duplicated per node, with null kept as null. Members and elements are released
// through cecfg_release, which keeps destruction flat.
char *copy_text(const char *text) {
  if (!text) return nullptr;
  char *copy = strdup(text);
  if (!copy) qor_out_of_memory();
  return copy;
}

}  // namespace

// Integers are taken as they are and true becomes 1; false, strings, reals and other types give 0.
RefInteger *RefInteger::NewFromJson(const json_t *v) {
  i64 value = 0;
  if (json_is_integer(v))
    value = json_integer_value(v);
  else if (json_is_true(v))
    value = 1;
  return new RefInteger(value);
}

RefInteger *RefInteger::NewCopy(const RefInteger *src) { return new RefInteger(src->value_); }

RefString::RefString(const char *text) : RefCeCfgBase(kTypeCode), text_(copy_text(text)) {}

RefString::~RefString() { free(text_); }

RefString *RefString::NewFromJson(const json_t *v) {
  // Anything but a JSON string gives a node with null text, which cecfg_equal treats as different
  // from an empty string.
  return new RefString(json_is_string(v) ? json_string_value(v) : nullptr);
}

RefString *RefString::NewCopy(const RefString *src) { return new RefString(src->text_); }

RefSecretString *RefSecretString::NewFromJson(const json_t *v) {
  return new RefSecretString(json_is_string(v) ? json_string_value(v) : nullptr);
}

RefSecretString *RefSecretString::NewCopy(const RefSecretString *src) {
  return new RefSecretString(src->text_);
}

RefSecretString::~RefSecretString() {
  // This runs before the RefString destructor frees text_, so the characters are still there to
  // clear. A plain memset just before a free could be optimised away; explicit_bzero is not.
  if (text_) explicit_bzero(text_, strlen(text_));
}

RefArrayBase::RefArrayBase(const json_t *v, RefCeCfgBase *(*make)(const json_t *item))
    : RefCeCfgBase(CECFG_TYPE_ARRAY) {
  // Jansson reports size 0 for null or a non-array, so such values give an empty array with no
  // allocation.
  const size_t size = json_array_size(v);
  if (size == 0) return;
  items_ = static_cast<RefCeCfgBase **>(calloc(size, sizeof *items_));
  if (!items_) qor_out_of_memory();
  for (; static_cast<size_t>(count_) < size; ++count_)
    items_[count_] = make(json_array_get(v, count_));
}

// The new array has its own pointer block but holds the same elements, each with one more
// reference.
RefArrayBase::RefArrayBase(const RefArrayBase &src) : RefCeCfgBase(src.type_code_) {
  if (src.count_ == 0) return;
  items_ = static_cast<RefCeCfgBase **>(calloc(src.count_, sizeof *items_));
  if (!items_) qor_out_of_memory();
  for (; count_ < src.count_; ++count_) {
    items_[count_] = src.items_[count_];
    items_[count_]->Ref();
  }
}

RefArrayBase::~RefArrayBase() {
  for (i32 i = 0; i < count_; ++i) cecfg_release(items_[i]);
  free(items_);
}

RefCeCfgBase *RefArrayBase::ElementAt(i32 index) const {
  return index >= 0 && index < count_ ? items_[index] : nullptr;
}

// The base only records where the member slots are. The table must end with a null key, which is
// what stops the count.
RefCeCfg::RefCeCfg(i32 type_code, const RefCeCfgMember *table, RefCeCfgBase **slots)
    : RefCeCfgBase(type_code), table_(table), slots_(slots) {
  while (table_[count_].key) ++count_;
}

// Takes its own slots, because using those of src would make both objects release the same
// members.
RefCeCfg::RefCeCfg(const RefCeCfg &src, RefCeCfgBase **slots)
    : RefCeCfgBase(src.type_code_), table_(src.table_), count_(src.count_), slots_(slots) {}

// Overwrites slots without releasing what they held, so they must be empty beforehand. Table keys
// missing from v become null.
void RefCeCfg::FillFromJson(const json_t *v) {
  for (i32 i = 0; i < count_; ++i) {
    const json_t *value = json_object_get(v, table_[i].key);
    slots_[table_[i].position] = value ? table_[i].from_json(value) : nullptr;
  }
}

// Both objects must use the same table, since its positions index the slots of src too.
void RefCeCfg::ShareMembers(const RefCeCfg &src) {
  for (i32 i = 0; i < count_; ++i) {
    RefCeCfgBase *member = src.slots_[table_[i].position];
    if (member) member->Ref();
    slots_[table_[i].position] = member;
  }
}

void RefCeCfg::ReleaseMembers() {
  for (i32 i = 0; i < count_; ++i) {
    // Bound by reference so the slot itself is cleared; a second call then finds nothing to
    // release.
    RefCeCfgBase *&member = slots_[table_[i].position];
    if (member) cecfg_release(member);
    member = nullptr;
  }
}

int RefCeCfg::FindMember(const char *key) const {
  if (!table_ || !key) return -1;
  for (int i = 0; table_[i].key; ++i)
    if (strcmp(table_[i].key, key) == 0) return i;
  return -1;
}

RefCeCfgBase *RefCeCfg::GetMember(const char *key) const { return GetMemberAt(FindMember(key)); }

RefCeCfgBase *RefCeCfg::GetMemberAt(int index) const {
  // The range check also turns the -1 from FindMember into null, which GetMember relies on.
  if (!table_ || index < 0 || index >= count_) return nullptr;
  return slots_[table_[index].position];
}

const char *RefCeCfg::GetKeyAt(int index) const {
  if (!table_ || index < 0 || index >= count_) return nullptr;
  return table_[index].key;
}

RefCeCfgBase *RefCeCfg::SetMemberFromJson(const char *key, const json_t *v) {
  const int index = FindMember(key);
  if (index < 0 || index >= count_) return nullptr;
  RefCeCfgBase *&member = slots_[table_[index].position];
  RefCeCfgBase *old = member;
  member = table_[index].from_json(v);
  // Released only after the slot holds the new node. The returned pointer still belongs to the
  // slot.
  if (old) cecfg_release(old);
  return member;
}

RefCeCfgBase *RefCeCfg::DetachMember(const char *key) {
  const int index = FindMember(key);
  if (index < 0 || index >= count_) return nullptr;
  RefCeCfgBase *&member = slots_[table_[index].position];
  if (!member) return nullptr;
  RefCeCfgBase *old = member;
  // Copied before the release because the copy reads the old node. If two trees share it at count
  // 2, this one gets its own node and the other keeps the old one at count 1.
  member = table_[index].copy(old);
  cecfg_release(old);
  return member;
}

// Every release goes through the thread's pending list; only the outermost
// call drains it, so a node whose destruction releases a deep chain of
// members never recurses more than one level.
void cecfg_release(RefCeCfgBase *node) {
  thread_local std::vector<RefCeCfgBase *> pending;
  thread_local bool draining = false;
  pending.push_back(node);
  if (draining) return;
  draining = true;
  // Unref may destroy a node whose members are then appended here, so the size is read again on
  // each pass, and an index survives the vector growing. Releasing A with members B and C makes
  // the list A, B, C.
  for (size_t i = 0; i < pending.size(); ++i) pending[i]->Unref();
  pending.clear();
  draining = false;
}

bool cecfg_equal(const RefCeCfgBase *a, const RefCeCfgBase *b) {
  // Also covers two nulls, and skips subtrees that both trees share.
  if (a == b) return true;
  if (!a || !b || a->TypeCode() != b->TypeCode()) return false;
  switch (a->TypeCode()) {
    case CECFG_TYPE_INTEGER:
      return static_cast<const RefInteger *>(a)->Get() == static_cast<const RefInteger *>(b)->Get();
    case CECFG_TYPE_STRING: {
      const char *x = static_cast<const RefString *>(a)->Get();
      const char *y = static_cast<const RefString *>(b)->Get();
      return x == y || (x && y && strcmp(x, y) == 0);
    }
    case CECFG_TYPE_ARRAY: {
      const auto *x = static_cast<const RefArrayBase *>(a);
      const auto *y = static_cast<const RefArrayBase *>(b);
      // Two empty arrays still differ when their element types do.
      if (x->ElementType() != y->ElementType() || x->Count() != y->Count()) return false;
      for (i32 i = 0; i < x->Count(); ++i)
        if (!cecfg_equal(x->ElementAt(i), y->ElementAt(i))) return false;
      return true;
    }
    default: {
      const auto *x = static_cast<const RefCeCfg *>(a);
      const auto *y = static_cast<const RefCeCfg *>(b);
      if (x->GetMemberCount() != y->GetMemberCount()) return false;
      // Members are compared by position, without their keys, so equal type codes must mean the
      // same table.
      for (int i = 0; i < x->GetMemberCount(); ++i)
        if (!cecfg_equal(x->GetMemberAt(i), y->GetMemberAt(i))) return false;
      return true;
    }
  }
}
