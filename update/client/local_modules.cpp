// The installed module files described through an engine loaded from their
// directory, and the engine's check of offered builds.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "update/client/component_lists.h"
#include "update/client/module_engine.h"
#include "update/client/update_context.h"

namespace {

// Types the engine numbers above this are left out of CheckWithEngine's question: 6 is still asked
// about, 7 is not.
constexpr u32 kHighestCheckedType = 6;

// An engine loaded for the lifetime of the object.
class LoadedEngine {
 public:
  // ops_ is declared before engine_, so it is already set when load is called through it. Without
  // engine functions or a directory engine_ stays null, which callers must test through get().
  explicit LoadedEngine(const char *module_dir, const char *compat_path = nullptr)
      : ops_(upd_engine_ops()),
        engine_(ops_ && module_dir ? ops_->load(module_dir, compat_path) : nullptr) {}
  ~LoadedEngine() {
    if (engine_) ops_->unload(engine_);
  }
  // A copy would unload the same engine a second time.
  LoadedEngine(const LoadedEngine &) = delete;
  LoadedEngine &operator=(const LoadedEngine &) = delete;
  UpdateEngine *get() const { return engine_; }

 private:
  const UpdateEngineOps *ops_;
  UpdateEngine *engine_;
};

std::string with_slash(const char *dir) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

}  // namespace

// next_index is the place to write and moves on by one when a record is stored; without it the
// record goes to the end. True means that the engine opened the file and told its version, even
// when it gave no type and nothing was stored.
bool CListBase::DescribeModuleFile(UpdateEngine *engine, const _COMPONENT_INFO &record,
                                   int *next_index, bool is64) {
  const UpdateEngineOps *ops = upd_engine_ops();
  if (!ops || !engine) return false;
  u64 handle = 0;
  if (ops->open_file(engine, record.file.c_str(), &handle) != 0) return false;
  // Without a type name nothing is recorded, so the 64-bit flag the file
  // name would give is never needed.
  char type[64] = "";
  int module64 = is64;
  if (ops->module_type(engine, handle, type, sizeof type, &module64) != 0) type[0] = '\0';
  char version[32] = "";
  u64 build = 0;
  // The file is open by now, so this early return has to close it as well.
  if (ops->module_version(engine, handle, version, sizeof version, &build) != 0) {
    ops->close_file(engine, handle);
    return false;
  }
  if (type[0]) {
    _COMPONENT_INFO described = record;
    const size_t length = strlen(type);
    // A 64-bit type gets the suffix once: "loader" becomes "loader64", "engine64" stays. The
    // length test keeps the pointer from falling before the buffer.
    if (module64 && (length < 2 || strcmp(type + length - 2, "64") != 0))
      snprintf(type + length, sizeof type - length, "64");
    snprintf(described.type, sizeof described.type, "%s", type);
    snprintf(described.version, sizeof described.version, "%s", version);
    described.build = build;
    described.platform = module64 ? 1 : 0;
    described.flags |= COMPONENT_MODULE_FILE;
    described.category = COMPONENT_CATEGORY_MODULE;
    // The name is type and level run together: "loader64" at level 0 gives "loader640".
    snprintf(described.name, sizeof described.name, "%.50s%d", type, record.level);
    const int at = next_index ? *next_index : Count();
    if (at >= Count()) SetSize(at + 1);
    (*this)[at] = described;
    if (next_index) *next_index = at + 1;
  }
  ops->close_file(engine, handle);
  return true;
}

// Adds after the records the list already holds. The result is that of the last file handed to
// DescribeModuleFile, 1 or 0, so 0 can come back although records were added.
int upd_local_modules(CListBase *list, const char *module_dir) {
  if (!list || !module_dir) return 0;
  LoadedEngine engine(module_dir);
  if (!engine.get()) return 0;
  const std::string dir = with_slash(module_dir);
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d))
      if (fnmatch("zm*.dat", entry->d_name, 0) == 0) names.emplace_back(entry->d_name);
    closedir(d);
  }
  int result = 0;
  int next = list->Count();
  for (const std::string &name : names) {
    const std::string path = dir + name;
    struct stat st;
    if (path.size() > kComponentPathMax) continue;
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    _COMPONENT_INFO record{};
    record.file = path;
    result = list->DescribeModuleFile(engine.get(), record, &next, true);
  }
  return list->Count() ? result : 0;
}

void upd_local_base_packages(CListBase *list, const char *module_dir, const char *base_dir) {
  if (!list || !module_dir || !base_dir) return;
  const std::string dir = with_slash(base_dir);
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d))
      if (fnmatch("*.zup", entry->d_name, 0) == 0) names.emplace_back(entry->d_name);
    closedir(d);
  }
  if (names.empty()) return;
  LoadedEngine engine(module_dir);
  if (!engine.get()) return;
  int next = list->Count();
  for (const std::string &name : names) {
    // "<platform>_<module id>_<level>_qor....zup": only the level is used.
    std::string words = name;
    // %d skips blanks but stops at an underscore: "1_2_3_qor.zup" becomes "1 2 3 qor.zup" and
    // gives level 3. A name without three leading numbers is passed over.
    for (char &c : words)
      if (c == '_') c = ' ';
    int platform = 0, id = 0, level = 0;
    if (sscanf(words.c_str(), "%d %d %d", &platform, &id, &level) != 3) continue;
    _COMPONENT_INFO record{};
    record.file = dir + name;
    if (record.file.size() > kComponentPathMax) continue;
    record.level = level;
    list->DescribeModuleFile(engine.get(), record, &next, true);
  }
}

int CListBase::LoadLocal(const char *module_dir) {
  SetSize(0);
  return upd_local_modules(this, module_dir);
}

// False when no engine loads; true when no record is left to ask about.
bool CListBase::CheckWithEngine(const char *module_dir, const char *compat_path) const {
  LoadedEngine engine(module_dir, compat_path);
  const UpdateEngineOps *ops = upd_engine_ops();
  if (!engine.get()) return false;
  std::vector<UpdateCompatEntry> entries;
  for (int i = 0; i < Count(); ++i) {
    const _COMPONENT_INFO &r = (*this)[i];
    u32 number = 0, platform = 0;
    int is64 = 0;
    // The engine's own numbering comes first, then upd_module_type's. A type neither of them knows
    // is not checked and does not make the result false.
    if (ops->type_number(engine.get(), r.type, &number, &platform) != 0) {
      if (!upd_module_type(r.type, &is64, &number)) continue;
      platform = is64 ? 1 : 0;
    }
    if (number > kHighestCheckedType) continue;
    // The last field starts at 0, so an entry the engine leaves untouched counts as refused.
    entries.push_back({number, platform, r.build, 0});
  }
  if (entries.empty()) return true;
  if (ops->check_compat(engine.get(), nullptr, 0, entries.data(),
                        static_cast<int>(entries.size())) != 0)
    return false;
  for (const UpdateCompatEntry &entry : entries)
    if (!entry.accepted) return false;
  return true;
}

// Returns the length of the version text, 0 when no engine module is found, and -1 for a missing
// argument or a text buffer that is too short.
int upd_engine_build_in(const char *module_dir, u64 *build, char *text, size_t size) {
  if (!module_dir || !build || !text) return -1;
  CLocalList modules;
  modules.LoadLocal(module_dir);
  for (int i = 0; i < modules.Count(); ++i) {
    const _COMPONENT_INFO &r = modules[i];
    if (strcmp(r.type, "engine") != 0 && strcmp(r.type, "engine64") != 0) continue;
    const size_t length = strlen(r.version);
    // The ending zero needs a byte too: "5.0.1" has length 5 and takes a buffer of 6.
    if (length >= size) return -1;
    memcpy(text, r.version, length + 1);
    *build = r.build;
    return static_cast<int>(length);
  }
  return 0;
}
