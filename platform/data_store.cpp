// The data.txt store over a name-ordered tree of variables.
#include "platform/data_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kv_file.h"
#include "platform/kv_internal.h"
#include "platform/qor_path.h"
#include "platform/state_file.h"
#include "platform/str.h"

namespace {

// Loads key=value lines into a tree of typed variables, answers gets and puts from memory, and
// rewrites the whole file when the store is closed. Changes not followed by a close are therefore
// lost. Lines that fail to parse bypass the tree and are carried as raw text from open to close.
constexpr char kFileName[] = "data.txt";

void release_variable(void *var) { VariableFree(static_cast<variable *>(var)); }

// Takes ownership of var in both outcomes: the tree holds it, or it is freed here. Null counts as
// failure, so callers can pass a constructor's result without checking it.
int insert(DataStore *store, variable *var) {
  if (!var) return 0;
  if (BtreeInsert(store->vars, var, 1) < 0) {
    VariableFree(var);
    return 0;
  }
  return 1;
}

// Appends a line the reader could not parse to the kept lines.
bool keep_line(DataStore *store, const char *line) {
  size_t old_len = store->kept ? strlen(store->kept) : 0;
  size_t len = strlen(line);
  bool add_newline = len == 0 || line[len - 1] != '\n';
  // The 2 extra bytes are for a line break the line may lack and for the terminator. On failure
  // the old block stays in store->kept.
  char *grown = static_cast<char *>(realloc(store->kept, old_len + len + 2));
  if (!grown) return false;
  memcpy(grown + old_len, line, len);
  if (add_newline) grown[old_len + len++] = '\n';
  grown[old_len + len] = '\0';
  store->kept = grown;
  return true;
}

// Reads the variables of an existing file. A malformed line is kept as it
// is and reading goes on after it; a read error ends reading.
void read_file(DataStore *store, FILE *f) {
  char *buf = nullptr;
  size_t cap = 0;
  int line_no = 0;
  for (;;) {
    cfg_item *item = nullptr;
    int status = cfg_read_item(f, &line_no, &item, &buf, &cap);
    if (status == CFG_NO_MEMORY || status == CFG_READ_ERROR) break;
    if (status != CFG_OK) {
      if (!keep_line(store, buf)) break;
      continue;
    }
    // Success without an item marks the end of the file.
    if (!item) break;
    if (item->kind == CFG_ITEM_VARIABLE) {
      insert(store, static_cast<variable *>(item->data));
      // Only the wrapper is freed, because insert has already taken over the variable inside it.
      free(item);
    } else {
      // Items of other kinds are dropped, so they are missing from the file after the next close.
      cfg_item_free(item);
    }
  }
  free(buf);
}

void free_store(DataStore *store) {
  BtreeFree(store->vars);
  free(store->path);
  free(store->kept);
  free(store);
}

variable *find(const DataStore *store, const char *key) {
  if (!store || !store->vars || !key) return nullptr;
  return static_cast<variable *>(BtreeFind(store->vars, key, find_variable_by_name));
}

}  // namespace

DataStore *DataStoreOpen(const char *dir) {
  if (!dir || !*dir) return nullptr;
  auto *store = static_cast<DataStore *>(calloc(1, sizeof(DataStore)));
  if (!store) return nullptr;
  size_t size = strlen(dir) + 2 + sizeof kFileName;
  store->path = static_cast<char *>(malloc(size));
  store->vars = BtreeNew("data", VariableCmp, release_variable);
  if (!store->path || !store->vars) {
    free_store(store);
    return nullptr;
  }
  StrCopy(store->path, size, dir);
  qor_path_add_separator(store->path, size);
  StrCat(store->path, size, kFileName);

  u32 type = 0;
  // Whatever is not a regular file counts as no data, and the store starts empty.
  if (qor_path_get_type(store->path, nullptr, &type) != 0 || !(type & QOR_FILE_REGULAR))
    return store;
  FILE *f = fopen(store->path, "re");
  if (!f) {
    // Returning an empty store here would let the close overwrite a file that was never read.
    free_store(store);
    return nullptr;
  }
  read_file(store, f);
  fclose(f);
  return store;
}

void DataStoreClose(DataStore *store) {
  if (!store) return;
  if (store->vars && store->path) {
    std::string content;
    for (btree_node *node = BtreeFirst(store->vars); node; node = BtreeNext(node)) {
      auto *var = static_cast<const variable *>(BtreeNodeData(node));
      char number[32];
      // A null text skips the variable; otherwise number is the scratch space for the conversion.
      if (const char *text = cfg_value_text(var, number))
        content += std::string(var->name) + "=" + text + "\n";
    }
    // Kept lines go after all variables, whatever their place in the file was.
    if (store->kept) content += store->kept;
    std::string dir(store->path);
    size_t slash = dir.rfind('/');
    // The test for slash > 0 skips directory creation when the file sits directly under the root.
    if (slash != std::string::npos && slash > 0) {
      dir.resize(slash);
      qor_dir_create(&dir[0]);
    }
    StateFileReplace(store->path, content.data(), content.size());
  }
  free_store(store);
}

int DataStorePutString(DataStore *store, const char *key, const char *value) {
  if (!store || !store->vars || !key || !value) return 0;
  if (strchr(key, '\n') || strchr(value, '\n')) return 0;
  // An empty value skips the parser and is stored directly as an empty string.
  if (!*value) return insert(store, VariableNewString(key, StrDup(""), 0));
  // The parser sees the same form as a line of the file, so "2Mi" becomes a number and "TRUE" a
  // boolean.
  std::string line = std::string(key) + "=" + value;
  variable *var = nullptr;
  if (cfg_parse_assignment(&var, line.c_str(), line.size(), 0) != CFG_OK) return 0;
  return insert(store, var);
}

int DataStorePutInt(DataStore *store, const char *key, int value) {
  if (!store || !store->vars || !key || strchr(key, '\n')) return 0;
  return insert(store, VariableNewInt(key, VariableAllocInt(value), 0));
}

int DataStoreGetString(DataStore *store, const char *key, char *dst, size_t size) {
  const variable *var = find(store, key);
  if (!var || !var->value) return 0;
  const char *text = nullptr;
  if (var->type == VARIABLE_BOOL)
    text = *static_cast<int *>(var->value) ? "yes" : "no";
  else if (var->type == VARIABLE_STRING)
    text = static_cast<const char *>(var->value);
  // Numbers have no text form here, so the call fails and dst keeps its content.
  if (!text) return 0;
  StrCopy(dst, size, text);
  return 1;
}

int DataStoreGetInt(DataStore *store, const char *key, u32 *out) {
  const variable *var = find(store, key);
  if (!var || !VariableTypeMatches(VARIABLE_INT, var) || !VariableHasValue(var)) return 0;
  *out = static_cast<u32>(VariableGetInt(var));
  return 1;
}

// The variable stays in the tree with a null value, which the getters treat as absent and the
// close skips. A later put of the same key can give it a value again.
int DataStoreRemove(DataStore *store, const char *key) {
  if (variable *var = find(store, key)) {
    free(var->value);
    var->value = nullptr;
  }
  return 1;
}
