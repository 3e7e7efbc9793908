// Lists of component records: the components update.ver offers, the
// packages already downloaded and the module files installed; their
// searches, the chains of incremental packages from an installed build to
// the offered one, the choice of the smallest such package, and the
// host's update groups.
#pragma once

#include <cstddef>

#include "platform/carray.h"
#include "platform/types.h"
#include "update/client/component_record.h"

class CModuleVerifier;
struct UpdateEngine;

// Every search skips superseded records (0x400) unless it says otherwise,
// compares names ignoring ASCII case and types exactly, and returns the
// index of the first match or -1.
class CListBase : public ComponentArray {
 public:
  ~CListBase() override = default;

  int Count() const { return static_cast<int>(GetSize()); }

  // Without keep_prefix, a record name beginning "PRELIMINARY_" is compared
  // from after its first "_".
  int FindByName(const char *name, int keep_prefix, int start) const;
  // Superseded records included.
  int FindByType(const char *type, int start) const;
  int FindByTypeMask(const char *type, u32 mask) const;
  int FindByNameMask(const char *name, u32 mask) const;
  int FindByNameBuild(const char *name, u64 build) const;
  int FindByTypeBuild(const char *type, u64 build) const;
  int FindByNameBuildBase(const char *name, u64 build, i32 base) const;
  // A module record (category 1) of that type and level.
  int FindModule(int level, const char *type, int include_superseded) const;
  int FindByFile(const char *file, u32 mask) const;

  // Adds flags to record; appends a copy when no record has its name, else
  // ORs the flags into the one that has -> count.
  int Add(const _COMPONENT_INFO &record, u32 flags);
  // Adds the component section of each name of text (blanks, commas or tabs
  // between; each cut to 127 bytes) that has a build or a "ver" reference.
  int AddFromNames(const char *text, const char *ver_path, u32 flags);
  // Stores every "CONTINUOUS_" section that parses, from index 0 on.
  int LoadContinuous(const char *ver_path);
  // Appends other's full packages that replace nothing (level 0 with base
  // 0x10000000, or base 0 on a module file).
  void AddBasePackages(const CListBase &other);
  // Marks superseded the records (of mask, or all with mask 0) named with
  // the prefix name gives, on the platform name names ("64" or not).
  void Supersede(const char *name, u32 mask);
  // Makes the file addresses of records not yet resolved absolute against
  // address; "data" addresses stay.
  void ResolveFiles(const char *address);
  // Reads the records redirected to ver_address again from ver_path and
  // removes their sections from lastupd_path (may be none).
  void ReadNested(const char *ver_path, const char *ver_address, const char *lastupd_path);
  // Deletes the mirror files of levels 0 to 9 of the type of the record at
  // index, unless keep.
  void DeleteMirrorFiles(int index, int keep);
  // Of the records of record's type built build, the smallest (sizes
  // unsigned) whose base is a record of local that verifier accepts;
  // local_index gets that local record's index, -1 when none.
  int SmallestPackage(const _COMPONENT_INFO &record, u64 build, const CListBase &local,
                      CModuleVerifier *verifier, int *local_index) const;

  // Empties the list, then upd_local_modules.
  int LoadLocal(const char *module_dir);
  // Appends at *next_index (then advanced) the record of the module file
  // of record: its type (with "64" for a 64-bit module), version and build,
  // flag 0x4000, category 1, named type + level. False when the engine
  // cannot open the file or tell its version; is64 is the 64-bit flag when
  // the engine does not tell it.
  bool DescribeModuleFile(UpdateEngine *engine, const _COMPONENT_INFO &record, int *next_index,
                          bool is64);
  // True when an engine loads from module_dir (with the compatibility file
  // compat_path, when given) and accepts the builds of every record of a
  // module type it or the client knows (numbers 0 to 6).
  bool CheckWithEngine(const char *module_dir, const char *compat_path) const;

  // Download selection: the summed sizes of the records to download (0x100)
  // or to mirror (0x1000) that are not local (0x200).
  u64 DownloadSize() const;
  // The first record to download and not local, -1 when none.
  int NextToDownload() const;
  int NextForMirror() const;
};

class CBaseZupList : public CListBase {};
class CUpdateList : public CListBase {};
class CContinuousList : public CListBase {};
class CPreliminaryList : public CListBase {};
class CReverseList : public CListBase {};
class CLocalList : public CListBase {};

// The five lists of an update context, in this order.
struct ComponentLists {
  CUpdateList update;
  CContinuousList continuous;
  CPreliminaryList preliminary;
  CReverseList reverse;
  CLocalList local;

  void Clear();
};

// The build reached from the level-0 record of type along its chain of
// incremental packages (each base the build before, up to level 9),
// searched in other when given, else in list; 0 without a level-0 record.
u64 upd_final_build(const CListBase &list, const char *type, const CListBase *other);
// From the record at index of list, follows levels 1 to 9 (in other when
// given) whose base is the build reached -> that build; out_index gets the
// last record's index.
u64 upd_chain_end(const CListBase &list, int index, const CListBase *other, int *out_index);

// Describes every "zm*.dat" file of module_dir through an engine loaded
// from there into list: the last description's result, 0 without engine or
// records.
int upd_local_modules(CListBase *list, const char *module_dir);
// Appends to list the base files for reverse packages lying in base_dir
// ("<platform>_<module id>_<level>_qor....zup"), each described through an
// engine loaded from module_dir and named by its type and level.
void upd_local_base_packages(CListBase *list, const char *module_dir, const char *base_dir);

// The installed components, one entry per module type.
struct _INSTALLED_COMPONENT_INFO {
  char name[64];
  u64 version;
  i32 flags;  // 2 nothing to do, 4 a package chosen (index), 8 installed, 0x10 its base installed
  i32 kind;   // 1 module, 2 program component
  i32 index;
};
static_assert(sizeof(_INSTALLED_COMPONENT_INFO) == 88);

enum : i32 {
  INSTALLED_NOTHING_TO_DO = 0x2,
  INSTALLED_PACKAGE_CHOSEN = 0x4,
  INSTALLED_IN_RUN = 0x8,
  INSTALLED_BASE_IS_MODULE_FILE = 0x10,
};

class CInstalledList : public CArray<_INSTALLED_COMPONENT_INFO, _INSTALLED_COMPONENT_INFO> {
 public:
  int Count() const { return static_cast<int>(GetSize()); }
  // Appends an entry for a module type (version 0, kind 1) -> its index.
  int AddModule(const char *type);
};

int upd_installed_index(const char *name, const _INSTALLED_COMPONENT_INFO *records, int count);

// For every wanted (0x800) level-0 candidate: the smallest package of
// packages that leads from an installed build to the end of the
// candidate's chain; the installed entry of its type names it, and it is
// marked for download and installation (or taken from downloaded).
void upd_choose_packages(CListBase *packages, const char *module_dir, CListBase *candidates,
                         const CListBase &local, const CListBase &downloaded,
                         CInstalledList *installed);

// Reads "zm<level>_<bits>.dat" names: level is the first number plus one
// when both are there, is64 set for bits 64; one number only: that level.
void upd_parse_module_file_name(const char *name, bool *is64, int *level);

// The update groups, as CRC-32 values of their names.
class CGroupList : public CArray<u32, u32> {
 public:
  int Count() const { return static_cast<int>(GetSize()); }
  // Adds each comma-separated non-empty name not yet present.
  void AddNames(const char *text);
  // Adds the groups the host reports (kind 19).
  void AddHostGroups(const struct UpdateOptions *options);
  int IndexOfName(const char *name) const;
  int IndexOf(u32 crc) const;
};

// The CRC-32 of name, -1 for none.
u32 upd_group_crc(const char *name);
// True when one of the comma-separated groups of the record at index is in
// groups.
bool upd_in_host_groups(const CListBase &list, int index, const CGroupList &groups);
