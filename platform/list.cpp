// Owning doubly linked list: a ring with the list object as sentinel.
#include "platform/list.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Without a release function the pointer is just dropped and the datum stays as it is.
void release_data(struct_list *list, void *data) {
  if (list->release) list->release(data);
}

// Links item between two neighbouring links.
void link_between(struct_list *list, list_item *item, list_linkage *prev, list_linkage *next) {
  // In an empty list prev and next are both the list object, so the last two stores set its two
  // ends and close the ring around item.
  item->prev = prev;
  item->next = next;
  prev->next = item;
  next->prev = item;
  ++list->count;
}

// Needs no test for the ends, because the sentinel is a neighbour there. The item must belong to
// this list, whose count drops; the caller deletes it.
void unlink(struct_list *list, list_item *item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  --list->count;
}

// Allocates before any link changes, so a std::bad_alloc leaves the list as it was.
list_item *new_item(void *data) {
  list_item *item = new list_item;
  item->data = data;
  return item;
}

void *pop(struct_list *list, list_linkage *link) {
  // In an empty list the link passed in is the list object itself, whose AsItem gives null.
  list_item *item = link->AsItem();
  if (!item) return nullptr;
  void *data = item->data;
  unlink(list, item);
  delete item;
  return data;
}

}  // namespace

// Frees the name only; ListFree removes the elements beforehand.
struct_list::~struct_list() { free(name); }

struct_list *ListNew(const char *name, data_release_fn release) {
  char *copy = nullptr;
  if (name) {
    copy = strdup(name);
    if (!copy) return nullptr;
  }
  struct_list *list = new struct_list;
  // An empty list points at itself both ways, which link_between and the navigation functions rely
  // on.
  list->prev = list->next = list;
  list->name = copy;
  list->release = release;
  return list;
}

void ListFree(struct_list *list) {
  if (!list) return;
  ListClear(list);
  delete list;
}

const char *ListName(const struct_list *list) { return list->name; }

int ListSetName(struct_list *list, const char *name) {
  if (!name) return -1;
  // Copying before the free keeps the old name on failure and lets name be the list's own current
  // name.
  char *copy = strdup(name);
  if (!copy) return -1;
  free(list->name);
  list->name = copy;
  return 0;
}

size_t ListCount(const struct_list *list) { return list->count; }

// The first item follows the sentinel; in an empty list that is the sentinel again, and AsItem
// turns it into null.
list_item *ListFirst(struct_list *list) { return list ? list->next->AsItem() : nullptr; }
list_item *ListLast(struct_list *list) { return list ? list->prev->AsItem() : nullptr; }
// Past the last item comes the sentinel, so the result is null and loops over the list end.
list_item *ListNext(list_item *item) { return item->next->AsItem(); }
list_item *ListPrev(list_item *item) { return item->prev->AsItem(); }
void *ListItemData(const list_item *item) { return item->data; }

void ListSetData(struct_list *list, list_item *item, void *data) {
  // Setting the same pointer again must not release it, or the item would hold a freed datum.
  if (item->data != data) release_data(list, item->data);
  item->data = data;
}

// Only the data change places; the items keep their positions and nothing is released.
void ListSwapData(list_item *a, list_item *b) {
  void *data = a->data;
  a->data = b->data;
  b->data = data;
}

int ListAppend(struct_list *list, void *data) {
  link_between(list, new_item(data), list->prev, list);
  return 0;
}

int ListPrepend(struct_list *list, void *data) {
  link_between(list, new_item(data), list, list->next);
  return 0;
}

int ListInsertAfter(struct_list *list, list_item *item, void *data) {
  // Without an item, prev is the last link and prev->next the sentinel, which makes this an
  // append.
  list_linkage *prev = item ? static_cast<list_linkage *>(item) : list->prev;
  link_between(list, new_item(data), prev, prev->next);
  return 0;
}

int ListInsertBefore(struct_list *list, list_item *item, void *data) {
  // The sentinel as next also means the tail, since its prev is the last link.
  list_linkage *next = item ? static_cast<list_linkage *>(item) : list;
  link_between(list, new_item(data), next->prev, next);
  return 0;
}

int ListTryInsertAfter(struct_list *list, list_item *item, void *data) {
  list_item *fresh = new (std::nothrow) list_item;
  // On 1 the data still belong to the caller, who has to release them, as ListDup does.
  if (!fresh) return 1;
  fresh->data = data;
  list_linkage *prev = item ? static_cast<list_linkage *>(item) : list->prev;
  link_between(list, fresh, prev, prev->next);
  return 0;
}

// The list takes over data either way: a new datum is appended, a duplicate is released.
int ListAppendUnique(struct_list *list, void *data, list_cmp_fn cmp) {
  list_item *found = ListFindItem(list, data, cmp);
  if (!found) return ListAppend(list, data);
  // The very pointer already held must not be released under the list.
  if (data && found->data != data) release_data(list, data);
  return 0;
}

void *ListPopFront(struct_list *list) { return pop(list, list->next); }
void *ListPopBack(struct_list *list) { return pop(list, list->prev); }

void ListClear(struct_list *list) {
  while (list_item *item = ListFirst(list)) ListRemoveItem(list, item, 1);
}

list_item *ListRemoveItem(struct_list *list, list_item *item, int release) {
  // The successor has to be read before the item is deleted.
  list_item *next = ListNext(item);
  void *data = item->data;
  unlink(list, item);
  delete item;
  // Runs after the unlinking, so a release function that looks at the list no longer finds the
  // item.
  if (release) release_data(list, data);
  return next;
}

// Null also comes back when the removed item was the last one, so the result does not tell whether
// data was found.
list_item *ListRemoveData(struct_list *list, const void *data, int release) {
  for (list_item *item = ListFirst(list); item; item = ListNext(item)) {
    if (item->data == data) return ListRemoveItem(list, item, release);
  }
  return nullptr;
}

void ListWalk(struct_list *list, unsigned long arg, int (*callback)(void *data, unsigned long arg)) {
  list_item *item = ListFirst(list);
  while (item) {
    if (callback(item->data, arg) == 0) {
      // The item is gone after this call, so the walk goes on from the successor it returns.
      item = ListRemoveItem(list, item, 1);
    } else {
      item = ListNext(item);
    }
  }
}

list_item *ListFindItem(struct_list *list, const void *key, list_cmp_fn cmp) {
  for (list_item *item = ListFirst(list); item; item = ListNext(item)) {
    if (cmp(item->data, key) == 0) return item;
  }
  return nullptr;
}

void *ListFind(struct_list *list, const void *key, list_cmp_fn cmp) {
  list_item *item = ListFindItem(list, key, cmp);
  // Null can mean no match or a matching element that holds null.
  return item ? item->data : nullptr;
}

void *ListTake(struct_list *list, const void *key, list_cmp_fn cmp) {
  list_item *item = ListFindItem(list, key, cmp);
  if (!item) return nullptr;
  void *data = item->data;
  ListRemoveItem(list, item, 0);
  return data;
}

// Target and source must be different lists: appending to the list being walked would keep adding
// items ahead of the walk.
int ListAppendAll(struct_list *target, struct_list *source, void *(*map)(void *data)) {
  if (!source) return 1;
  for (list_item *item = ListFirst(source); item; item = ListNext(item)) {
    if (ListAppend(target, map(item->data)) != 0) return 1;
  }
  return 0;
}

// Each search covers what was appended earlier, so duplicates within source are merged too.
int ListMergeUnique(struct_list *target, struct_list *source, void *(*map)(void *data),
                    list_cmp_fn cmp) {
  if (!source) return 1;
  for (list_item *item = ListFirst(source); item; item = ListNext(item)) {
    if (ListAppendUnique(target, map(item->data), cmp) != 0) return 1;
  }
  return 0;
}

struct_list *ListDup(struct_list *list, void *(*copy)(void *data), int (*filter)(void *data)) {
  struct_list *dup = ListNew(list->name, list->release);
  if (!dup) return nullptr;
  for (list_item *item = ListFirst(list); item; item = ListNext(item)) {
    if (filter && !filter(item->data)) continue;
    void *data = copy(item->data);
    if (!data) {
      // Also releases the copies made so far, through the release function taken over from list.
      ListFree(dup);
      return nullptr;
    }
    if (ListTryInsertAfter(dup, nullptr, data) != 0) {
      // This copy is not in dup yet, so ListFree would not reach it.
      release_data(dup, data);
      ListFree(dup);
      return nullptr;
    }
  }
  return dup;
}

// Has the signature qsort expects; each argument points to an array element, which is itself a
// string pointer.
int StrCmpPtr(const void *a, const void *b) {
  return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

int ListItemStrCmp(const list_item *a, const list_item *b) {
  return strcmp(static_cast<const char *>(a->data), static_cast<const char *>(b->data));
}
