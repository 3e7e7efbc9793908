// Named, owning doubly linked list of untyped data pointers. The list object
// is the sentinel of its own ring; whatever leaves the list with release, and
// every datum still held when it is freed, goes to its release function.
// The list takes no lock of its own.
#pragma once

#include <cstddef>

// Releases one datum held by a container; may be absent.
typedef void (*data_release_fn)(void *data);
// Compares an element's data with a key; 0 means the element matches.
typedef int (*list_cmp_fn)(const void *data, const void *key);

struct list_item;

struct list_linkage {
  list_linkage *prev = nullptr;
  list_linkage *next = nullptr;

  // The element itself for an item, none for the list object (the sentinel).
  virtual list_item *AsItem() = 0;
  virtual ~list_linkage() = default;
};

struct list_item : list_linkage {
  void *data = nullptr;

  list_item *AsItem() override { return this; }
};

struct struct_list : list_linkage {
  char *name = nullptr;
  size_t count = 0;
  data_release_fn release = nullptr;

  list_item *AsItem() override { return nullptr; }
  ~struct_list() override;
};

// None when the name cannot be copied.
struct_list *ListNew(const char *name, data_release_fn release);
// Releases every datum in list order, then frees the list; none is ignored.
void ListFree(struct_list *list);

const char *ListName(const struct_list *list);
// 0; -1 when name is none or cannot be copied (the old name is kept).
int ListSetName(struct_list *list, const char *name);
size_t ListCount(const struct_list *list);

// Navigation; ListFirst and ListLast accept none.
list_item *ListFirst(struct_list *list);
list_item *ListLast(struct_list *list);
list_item *ListNext(list_item *item);
list_item *ListPrev(list_item *item);
void *ListItemData(const list_item *item);

// Releases the item's old data (unless it is the new pointer itself).
void ListSetData(struct_list *list, list_item *item, void *data);
void ListSwapData(list_item *a, list_item *b);

// Insertions allocate with new and so raise std::bad_alloc; they return 0.
int ListAppend(struct_list *list, void *data);
int ListPrepend(struct_list *list, void *data);
// After item; at the tail when item is none.
int ListInsertAfter(struct_list *list, list_item *item, void *data);
// Before item; at the tail when item is none.
int ListInsertBefore(struct_list *list, list_item *item, void *data);
// As ListInsertAfter without raising: 1 and nothing changed when out of memory.
int ListTryInsertAfter(struct_list *list, list_item *item, void *data);
// Appends unless ListFind with data as key finds an element, in which case
// the new data is released instead. 0.
int ListAppendUnique(struct_list *list, void *data, list_cmp_fn cmp);

// Data of the first / last element, unlinked without release; none when empty.
void *ListPopFront(struct_list *list);
void *ListPopBack(struct_list *list);
// Pops and releases every element; the list stays usable.
void ListClear(struct_list *list);
// Unlinks and deletes item, releasing its data when release is non-zero.
// Returns the item that followed it.
list_item *ListRemoveItem(struct_list *list, list_item *item, int release);
// ListRemoveItem on the first item whose data is that very pointer; none
// when no item holds it.
list_item *ListRemoveData(struct_list *list, const void *data, int release);
// Keeps the elements for which callback returns non-zero, removes with
// release those for which it returns 0.
void ListWalk(struct_list *list, unsigned long arg, int (*callback)(void *data, unsigned long arg));

list_item *ListFindItem(struct_list *list, const void *key, list_cmp_fn cmp);
void *ListFind(struct_list *list, const void *key, list_cmp_fn cmp);
// The matching element's data, unlinked without release; none when absent.
void *ListTake(struct_list *list, const void *key, list_cmp_fn cmp);

// Append map(data) of each source element (the source is unchanged).
// 1 when source is none or an append fails, else 0.
int ListAppendAll(struct_list *target, struct_list *source, void *(*map)(void *data));
int ListMergeUnique(struct_list *target, struct_list *source, void *(*map)(void *data),
                    list_cmp_fn cmp);
// New list with the same name and release function holding copy(data) of
// every element that filter accepts (all without a filter); none when the
// list cannot be made, a copy yields none or cannot be appended.
struct_list *ListDup(struct_list *list, void *(*copy)(void *data), int (*filter)(void *data));

// Byte-wise comparison of two strings given through pointers to them, for
// sorting arrays of strings.
int StrCmpPtr(const void *a, const void *b);
// Byte-wise comparison of the string data of two list items.
int ListItemStrCmp(const list_item *a, const list_item *b);
