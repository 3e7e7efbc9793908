// Component records: what update.ver's component sections and the headers
// of local packages say about a module or program component, and the
// lookups over lists of them.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "platform/types.h"

// Flag bits of a component record.
enum : u32 {
  COMPONENT_HAS_BUILD = 0x1,
  COMPONENT_REDIRECTED = 0x2,  // defined in another update.ver ("ver")
  COMPONENT_FILE_RESOLVED = 0x4,
  COMPONENT_TO_DOWNLOAD = 0x100,
  COMPONENT_PRESENT = 0x200,  // read from a package file or downloaded in this run
  COMPONENT_SUPERSEDED = 0x400,
  COMPONENT_TO_INSTALL = 0x800,
  COMPONENT_FOR_MIRROR = 0x1000,
  COMPONENT_MODULE_FILE = 0x4000,
  COMPONENT_DOWNLOAD_FAILED = 0x40000,
  COMPONENT_FETCHED_IN_RUN = 0x80000,  // its file arrived in this run
};

// The longest path a record holds, in bytes.
constexpr size_t kComponentPathMax = 4095;

// Categories.
enum : i32 {
  COMPONENT_CATEGORY_NONE = 0,
  COMPONENT_CATEGORY_MODULE = 1,  // "engine" or "module"
  COMPONENT_CATEGORY_PROGRAM = 2,  // "component"
};

struct _COMPONENT_INFO {
  u32 flags;
  char name[64];
  i32 language;
  i32 platform;  // -1 when the value is none of the category's names
  char type[64];
  char version[32];
  char date[11];
  char display_name[128];  // UTF-8, cut on a character boundary
  char setup[16];
  char build_reg_name[32];
  i32 category;
  u64 build;
  u64 max_version_for_pcu;
  char groups[256];
  i32 level;
  i32 base;
  // Paths own exactly their bytes; none is longer than
  // kComponentPathMax (a longer value is refused where it is taken).
  std::string file;
  std::string local_file;
  std::string mirror_file;
  std::string replaced_local_file;
  // The listed size in bytes; 0 when none is listed or the listing is no
  // whole decimal number from 1 to the largest file size (what a download
  // is bounded by then is the package check's largest package).
  u64 size;
  i32 version_id;
  i32 agreed;
};

// A list of records in one vector: growing it moves the records instead of
// copying them into a new array.
class ComponentArray {
 public:
  ComponentArray() = default;
  ComponentArray(const ComponentArray &) = delete;
  ComponentArray &operator=(const ComponentArray &) = delete;
  virtual ~ComponentArray() = default;

  long GetSize() const { return static_cast<long>(records_.size()); }
  _COMPONENT_INFO *GetData() { return records_.data(); }
  const _COMPONENT_INFO *GetData() const { return records_.data(); }
  _COMPONENT_INFO &operator[](long i) { return records_[static_cast<size_t>(i)]; }
  const _COMPONENT_INFO &operator[](long i) const { return records_[static_cast<size_t>(i)]; }
  // Resizes to new_size records, new ones empty; 0 frees the storage.
  void SetSize(long new_size) {
    if (new_size < 0) throw std::bad_array_new_length();
    records_.resize(static_cast<size_t>(new_size));
    if (new_size == 0) records_.shrink_to_fit();
  }

 private:
  std::vector<_COMPONENT_INFO> records_;
};

// Fills out from the section of the INI file ver_path; keep leaves the
// record as it is and the name unread. False when the category is unusable
// or a path is longer than kComponentPathMax.
bool upd_component_from_section(const char *ver_path, const char *section, _COMPONENT_INFO *out,
                                int keep);
// ((a << 16 | b) << 32) | (c << 16 | d) of the version text a.b.c.d (cut
// to 31 bytes); false with 0 when it does not hold four numbers.
bool upd_build_from_text(const char *text, u64 *out);
// The type number and 64-bit flag of a module type name; false when unknown.
bool upd_module_type(const char *name, int *is64, u32 *type);

// One entry of upd_component_summary.
struct ComponentSummary {
  char display_name[128];
  char section[64];
  char prefix[32];  // the section name up to its first "_"
  i32 platform;
  i32 language;
  u64 build;
};
static_assert(sizeof(ComponentSummary) == 240);
// The sections whose category is "component" (any case): without out their
// count; with out, the negated count when size (bytes) is too small, else
// the count with one entry each in file order. -1 when no memory or the
// section names cannot be read.
int upd_component_summary(const char *ver_path, ComponentSummary *out, size_t size);

// The version text of the "ENGINE..." section with the highest version id
// (the later one on equal ids): 0, -1 bad arguments, -2 no memory, -3 none.
int upd_engine_version(const char *ver_path, u32 *versionid, char *text, size_t size);

// The record of a local package from its header: flag 0x200 and the package
// path as its file. 0 or the package's error.
int upd_component_from_package(const char *package, _COMPONENT_INFO *out);
// Reads every "*.zup" file of dir into out from first_index on, deleting the
// unreadable ones; flags are added to each record -> records stored.
int upd_list_packages(const char *dir, ComponentArray *out, int first_index, int flags);
// Deletes the file of every record with a flag of mask.
void upd_delete_flagged_files(const _COMPONENT_INFO *records, int count, u32 mask);
// The index of the first record named name (ASCII case ignored), -1 when none.
int upd_installed_index(const char *name, const _COMPONENT_INFO *records, int count);
bool upd_char_in_set(int c, const char *set);
// Equal when "/" and "\\" are the same and letters compare without case.
bool upd_same_path(const char *a, const char *b);
