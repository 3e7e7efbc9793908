// The update mirror: the packages an installation also fetches for other
// machines, their publication under fresh names in the mirror directory
// with an update.ver describing exactly what it holds, and the program
// components that wait there for the user's agreement.
#pragma once

#include <cstddef>

#include "platform/host_callbacks.h"
#include "platform/types.h"
#include "update/client/component_lists.h"

struct UpdateContext;
class UpdateRandom;

enum : int {
  MIRROR_EMPTY = 13313,          // the mirror's update.ver holds no components
  MIRROR_COPY_FAILED = 13315,    // a package could not be put into the mirror
  MIRROR_WAITING = 13316,        // program components wait for agreement
  MIRROR_CORE_MISSING = 13317,   // a core module could not be fetched
  MIRROR_NO_NAME = 4118,
  MIRROR_UNREADABLE = 4114,
  MIRROR_NO_HASH = 8706,
  MIRROR_SIZE_REFUSED = 8455,
};

// Mirror record flags beside those of component_record.h.
enum : u32 {
  MIRROR_UNWRITTEN = 0x20000,       // the writer's mark
  MIRROR_FROM_TEMPORARY = 0x80000,  // taken from a temporary directory
};

class CMirrorList : public CListBase {};

class CMirror {
 public:
  // Loads the mirror's own update.ver and supersedes duplicate names: the
  // number of entries, or -1 without settings or with the mirror disabled.
  // The temporary directories lie under work_dir (may be none).
  int Init(const MirrorSettings *settings, const char *work_dir);
  // Marks with 0x1000 what the mirror lacks of the update and continuous
  // lists -> 0.
  int SelectComponents(UpdateContext *run, CListBase *update, CListBase *continuous);
  // Fetches the mirror-marked records of the run's update list, then of its
  // continuous list, into the temporary directories: 0, 4118 or 13317.
  int FetchSelections(UpdateContext *run);
  // Puts the temporary packages into the mirror directory and writes its
  // update.ver -> 0.
  int Publish(UpdateContext *run);
  // Deletes the files of superseded mirror records.
  void DeleteSuperseded();
  void Clear();

  bool active() const { return settings_ != nullptr; }
  const CMirrorList &list() const { return list_; }
  const char *temp_dir() const { return temp_dir_; }
  const char *pcu_dir() const { return pcu_dir_; }

 private:
  void Notify(int kind, void *data) const;
  void NotifyCode(u32 code) const;
  bool ProgramsToHost() const;
  int FetchOne(UpdateContext *run, CListBase *list, int index, bool core_rule);
  void MarkAgreement(UpdateContext *run, const _COMPONENT_INFO &record);
  int AddPackage(const char *package, const char *mirror_path, i32 size);
  int WriteVersionFile(UpdateContext *run);

  const MirrorSettings *settings_ = nullptr;
  char dir_[4096] = "";
  char temp_dir_[4096] = "";
  char pcu_dir_[4096] = "";
  CMirrorList list_;
};

// The chain lookups of the mirror, which leave out continuous packages
// (they share type and level with a chain's increments): the record of
// type at level, -1 when none; the build reached from level 0 along bases.
int mirror_chain_module(const CListBase &list, int level, const char *type);
u64 mirror_final_build(const CListBase &list, const char *type);

// The download phase of a run: the size notice and question, the package
// downloads, the modules-fetched notice and, with the mirror active, its
// fetches: 0 or the first code that ends the phase.
int mirror_download_run(UpdateContext *run);

// Agreement markers: "<package file name>=<hex number>" scrambled, beside a
// waiting program-component package as "<package>.inf". An even non-zero
// number means agreed, an odd one waiting.
int pcu_marker_write(const char *marker, const char *package_name, bool agreed,
                     UpdateRandom *random);
// The package name of the marker: 0, 2 when it does not fit (size gets the
// need), 4113 unreadable, 4114 no "=", 4865 without size or buffer.
int pcu_marker_read_name(const char *marker, char *out, size_t *size);
// True when the marker reads as agreed and, when expected is given, names
// that package (case ignored). out (may be none) gets the name when it
// fits.
bool pcu_marker_is_agreed(const char *marker, const char *expected, char *out, size_t size);

// Rewrites the marker as agreed for the package it names: 0, 4865 without
// a path, 4119 when it names none, 4113 when it cannot be written.
int upd_record_agreement(const char *marker);

// The display names of the packages waiting in "updfiles/tempMirrorPCU"
// under data_dir, each ended by a zero byte: 0, 8961 without size, 8962
// when *size is too small (it gets the need).
int upd_mirror_pcu_names(const char *data_dir, char *out, u64 *size);

// One waiting package of upd_mirror_pcu_list.
struct MirrorPcuEntry {
  u32 size;  // 4232
  char display_name[128];
  char file[4096];
  i32 agreed;
};
static_assert(sizeof(MirrorPcuEntry) == 4232);
struct MirrorPcuListHeader {
  u32 header_size;  // 12
  u32 count;
  u32 entry_offset;  // 12
};
static_assert(sizeof(MirrorPcuListHeader) == 12);
// The same packages as a header and one entry each: without out, *size
// gets the need and the result is 0; 2 when *size is smaller (it gets the
// need); 4865 without size or directory.
int upd_mirror_pcu_list(const char *data_dir, void *out, u64 *size);
