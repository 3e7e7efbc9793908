// Package installation: chains and single packages applied by the engine,
// the engine's acceptance of the new module files, and the commit that
// either puts all of them in place or leaves the module directory as it was.
#include "update/client/package_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_callbacks.h"
#include "platform/ini_file.h"
#include "update/client/component_record.h"
#include "update/client/module_set_journal.h"
#include "update/client/pcu_manager.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_download.h"
#include "update/client/update_files.h"
#include "update/client/update_package.h"

namespace {

// Levels 1 to 9 are looked up after level 0, so one chain takes at most ten packages.
constexpr int kHighestLevel = 9;
constexpr u32 kIntermediateStep = 16;
// Either bit alone makes an entry count as finished in not_done. A successful install sets both,
// and a failed commit clears both.
constexpr i32 kDone = INSTALLED_NOTHING_TO_DO | INSTALLED_IN_RUN;
constexpr char kHeaderSection[] = "update_info";

// The temporary files of one installation step, deleted on every path.
class TempFiles {
 public:
  // Paths are recorded as soon as the files exist, so any early return in an install step still
  // deletes them through the destructor.
  explicit TempFiles(const std::string &dir) : dir_(dir) {}
  ~TempFiles() {
    for (const std::string &path : paths_) unlink(path.c_str());
  }
  // A copy would hold the same paths, and whichever object died first would delete files the other
  // still uses.
  TempFiles(const TempFiles &) = delete;
  TempFiles &operator=(const TempFiles &) = delete;
  // A fresh file -> its path, "" when no name can be made.
  std::string Make() {
    char path[kUpdPathBytes];
    if (!CreateUniqueFileFromPattern((dir_ + "ZUP%04X.tmp").c_str(), path, sizeof path)) return "";
    paths_.emplace_back(path);
    return path;
  }
  // Takes over a file made elsewhere, such as the header file written while unpacking, so that it
  // is deleted with the others.
  void Keep(const std::string &path) { paths_.push_back(path); }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
};

// A package's header keys.
struct Header {
  // A build or base of -1 means the key was missing or empty, which keeps it apart from a real 0.
  std::string type, filename, buildregname, platform;
  i64 build = -1;
  i64 base = -1;
};

std::string key(const std::string &path, const char *name, const char *fallback) {
  char value[256] = "";
  IniGetString(kHeaderSection, name, fallback, value, sizeof value, path.c_str());
  return value;
}

// Text that is present but does not start with a number gives 0 rather than -1, since strtoll
// finds nothing to convert.
i64 number(const std::string &path, const char *name) {
  const std::string text = key(path, name, "");
  if (text.empty()) return -1;
  return strtoll(text.c_str(), nullptr, 10);
}

// Unpacks package's payload into payload (and reads its header): 0 or the
// package check's code.
int unpack(const char *package, const std::string &payload, int skip_signature, Header *out,
           TempFiles *temps) {
  char header[kUpdPathBytes] = "";
  const int rc =
      update_package_unpack(package, payload.c_str(), header, sizeof header, skip_signature);
  // The header file can exist even when the check failed, so it is handed to temps before rc is
  // looked at. Its keys are read after a successful check, and otherwise out keeps its defaults.
  if (header[0]) {
    temps->Keep(header);
    if (rc == 0) {
      out->type = key(header, "type", "");
      out->filename = key(header, "filename", "qor32.xxx");
      out->buildregname = key(header, "buildregname", "XxxBuild");
      out->platform = key(header, "platform", "x86");
      out->build = number(header, "build");
      out->base = number(header, "base");
    }
    // Done for both outcomes, because the file behind this cache entry is deleted together with
    // temps.
    IniFileCacheRemove(header);
  }
  return rc;
}

// Served header text names the file: only a plain name stays inside the
// module directory.
bool plain_file_name(const std::string &name) {
  // "." and ".." contain no slash and need their own tests, while "../zm002_64.dat" is refused
  // because of its slash.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Without options or a callback this does nothing. The callback's return value is ignored, so a
// host stops a run through Cancel and not through its answer here.
void notify(const UpdateOptions *options, int kind, i32 value, i64 amount) {
  if (!options || !options->callback) return;
  UpdateProgress progress{};
  progress.value = value;
  progress.amount = amount;
  options->callback(kind, &progress, options->host_data);
}

// Entries of another kind are left out altogether: they are neither installed nor counted as
// pending.
bool not_done(const _INSTALLED_COMPONENT_INFO &entry) {
  return entry.kind == 1 && !(entry.flags & kDone);
}

// The update client's data folder, which holds the update folder.
std::string data_folder_of(const std::string &update_dir) {
  // Trailing slashes are skipped before the parent is cut off: for "/data/upd/" the last other
  // character is at 8, the slash before it at 5, and the result is "/data/". A path without a
  // parent, such as "upd/", gives "./".
  const size_t end = update_dir.find_last_not_of('/');
  const size_t slash = end == std::string::npos ? std::string::npos : update_dir.rfind('/', end);
  return slash == std::string::npos ? "./" : update_dir.substr(0, slash + 1);
}

}  // namespace

PackageInstaller::~PackageInstaller() { Unload(); }

// Can be called repeatedly, as a null engine is skipped. Clearing the pointer makes the next
// EnsureEngine load again from the current engine_dir_.
void PackageInstaller::Unload() {
  if (engine_) upd_engine_ops()->unload(engine_);
  engine_ = nullptr;
}

// Loads the engine on first need and keeps it for later steps. A loaded engine is returned without
// comparing directories, so code that changes engine_dir_ must call Unload as well.
bool PackageInstaller::EnsureEngine(UpdateContext *run) {
  if (engine_) return true;
  const UpdateEngineOps *ops = upd_engine_ops();
  if (!ops || !run) return false;
  // The engine gets a null compatibility path when none is set or the file does not exist.
  const char *compat =
      run->compat_path[0] && upd_file_exists(run->compat_path) ? run->compat_path : nullptr;
  engine_ = ops->load(engine_dir_.c_str(), compat);
  return engine_ != nullptr;
}

// Asks the loaded engine first and falls back to the built-in type lookup, so a type can be
// identified without an engine or when the engine does not know it.
bool PackageInstaller::Identify(const char *type, u32 *id, u32 *platform) {
  const UpdateEngineOps *ops = upd_engine_ops();
  if (engine_ && ops->type_number(engine_, type, id, platform) == 0) return true;
  int is64 = 0;
  if (!upd_module_type(type, &is64, id)) return false;
  *platform = is64 ? 1 : 0;
  return true;
}

// With direct set, the output goes straight to its destination and leaves no descriptor, so
// EngineCheck and Commit do not see it. Otherwise it waits in "temp" under its final name until
// Commit.
int PackageInstaller::Place(UpdateContext *run, const std::string &output,
                            const std::string &filename, const std::string &type,
                            const std::string &buildregname, i64 build, int is64, bool direct,
                            const char *target) {
  // The name comes from a package header, so it is checked before any path is built from it. This
  // holds for direct placement to a given target too.
  if (!plain_file_name(filename)) return INSTALL_DAMAGED;
  const std::string modules = run->module_dir;
  if (direct) {
    const std::string to = target && target[0] ? target : modules + filename;
    if (!upd_copy_file(output.c_str(), to.c_str(), 1)) return INSTALL_COPY_FAILED;
    chmod(to.c_str(), 0644);
    return 0;
  }
  const std::string work = run->update_dir;
  TemporaryFileDescriptor d;
  d.temporary_path = work + "temp/" + filename;
  d.final_path = modules + filename;
  d.buildregname = buildregname;
  d.type = type;
  d.build = build;
  d.is64 = is64;
  if (!upd_copy_file(output.c_str(), d.temporary_path.c_str(), 1)) return INSTALL_COPY_FAILED;
  // Two outputs for the same final path share one temporary file, which the copy above has just
  // overwritten. Replacing the descriptor keeps one entry per destination, and the new one starts
  // as not accepted.
  for (TemporaryFileDescriptor &same : descriptors_)
    if (same.final_path == d.final_path) {
      same = d;
      return 0;
    }
  descriptors_.push_back(d);
  return 0;
}

// Works in three phases: get level 0 as the starting file, unpack the increments that fit on it,
// then let the engine apply them in order. Increments are chosen before the first engine call, so
// the number of steps is known when the flags are set.
int PackageInstaller::InstallChain(UpdateContext *run, const char *type, const CListBase &list,
                                   int skip_signature, int *engine_error, bool direct,
                                   const char *target) {
  const int first = list.FindModule(0, type, 0);
  if (first < 0) return INSTALL_NO_LEVEL0;
  // Level 0 must be both wanted and downloaded, since without it there is nothing for the
  // increments to build on.
  const _COMPONENT_INFO &level0 = list[first];
  if (!(level0.flags & COMPONENT_TO_INSTALL) || (level0.flags & COMPONENT_DOWNLOAD_FAILED))
    return INSTALL_NOT_DOWNLOADED;
  TempFiles temps(std::string(run->update_dir) + "temp/");
  std::string current = temps.Make();
  if (current.empty()) return INSTALL_NO_TEMP_NAME;
  Header head;
  const bool from_module = level0.flags & COMPONENT_MODULE_FILE;
  // Here level 0 is a module file already on disk, not a package. It is copied as it is, and its
  // build comes from the record because there is no header to read.
  if (from_module) {
    if (!upd_copy_file(level0.file.c_str(), current.c_str(), 1)) return INSTALL_COPY_FAILED;
    head.build = static_cast<i64>(level0.build);
  } else {
    const int rc = unpack(level0.file.c_str(), current, skip_signature, &head, &temps);
    // A refused package is forgotten before the error is returned. The same is done for increments
    // and base packages below.
    if (update_package_refused(rc)) upd_forget_package(run, level0);
    if (rc != 0) return rc;
  }
  // The build the chain has arrived at so far; the next increment must name it as its base.
  i64 reached = head.build;
  Header last = head;
  std::vector<std::string> payloads;
  for (int level = 1; level <= kHighestLevel; ++level) {
    const int at = list.FindModule(level, type, 0);
    // A missing level ends the chain normally, and what was reached so far is installed. A level
    // that is listed but failed to download is an error instead.
    if (at < 0) break;
    if (list[at].flags & COMPONENT_DOWNLOAD_FAILED) return INSTALL_NOT_DOWNLOADED;
    const std::string payload = temps.Make();
    if (payload.empty()) return INSTALL_NO_TEMP_NAME;
    Header step;
    const int rc = unpack(list[at].file.c_str(), payload, skip_signature, &step, &temps);
    if (update_package_refused(rc)) upd_forget_package(run, list[at]);
    // A bad signature stops the whole installation, while other unpack errors merely shorten the
    // chain.
    if (rc == INSTALL_SIGNATURE) return INSTALL_SIGNATURE;
    // With builds 100 and 110 at levels 0 and 1, a level 2 whose base is 5 does not match the
    // reached 110. The loop ends there and build 110 is installed.
    if (rc != 0 || step.base != reached) break;
    // A copied module file has no header, so the first increment that fits supplies the file name
    // and buildregname. The test on payloads must come before the push below.
    if (payloads.empty() && from_module) {
      head.filename = step.filename;
      head.buildregname = step.buildregname;
    }
    payloads.push_back(payload);
    reached = step.build;
    last = step;
  }
  const UpdateEngineOps *ops = upd_engine_ops();
  // Each output becomes the base of the next step. With no increments the loop is skipped, no
  // engine is loaded, and level 0's payload is itself the result.
  for (size_t i = 0; i < payloads.size(); ++i) {
    if (!EnsureEngine(run)) return INSTALL_ENGINE_FAILED;
    const std::string output = temps.Make();
    if (output.empty()) return INSTALL_NO_TEMP_NAME;
    // For three payloads the flags are 16, 16 and 0: the last step alone goes without the
    // intermediate flag.
    const u32 flags = i + 1 < payloads.size() ? kIntermediateStep : 0;
    const int rc = ops->apply(engine_, current.c_str(), payloads[i].c_str(), output.c_str(), flags);
    if (rc != 0) {
      if (engine_error) *engine_error = rc;
      return INSTALL_ENGINE_FAILED;
    }
    current = output;
  }
  // File name and buildregname come from head, but type, platform and build from the last level
  // applied. A module file without any fitting increment has an empty type, replaced here by the
  // requested one, and an empty file name, which Place answers with INSTALL_DAMAGED.
  const std::string last_type = last.type.empty() ? type : last.type;
  return Place(run, current, head.filename, last_type, head.buildregname, reached,
               last.platform == "x64", direct, target);
}

// Applies one package to one base. With base_needed the base is itself a package and is unpacked
// first; otherwise replaced_local_file is handed to the engine as it is.
int PackageInstaller::InstallSingle(UpdateContext *run, const _COMPONENT_INFO &record,
                                    bool base_needed, int skip_signature, int *engine_error,
                                    bool direct, const char *target) {
  if (record.flags & COMPONENT_DOWNLOAD_FAILED) return INSTALL_NOT_DOWNLOADED;
  TempFiles temps(std::string(run->update_dir) + "temp/");
  const std::string payload = temps.Make();
  if (payload.empty()) return INSTALL_NO_TEMP_NAME;
  Header head;
  int rc = unpack(record.file.c_str(), payload, skip_signature, &head, &temps);
  if (update_package_refused(rc)) upd_forget_package(run, record);
  if (rc != 0) return rc;
  std::string base = record.replaced_local_file;
  if (base_needed) {
    base = temps.Make();
    if (base.empty()) return INSTALL_NO_TEMP_NAME;
    Header base_head;
    rc = unpack(record.replaced_local_file.c_str(), base, skip_signature, &base_head, &temps);
    if (update_package_refused(rc)) {
      // Only the base's path is known here, so its record is looked up in the local list by that
      // path in order to forget it.
      const CListBase &local = run->lists.local;
      for (int i = 0; i < local.Count(); ++i)
        if (strcmp(local[i].file.c_str(), record.replaced_local_file.c_str()) == 0)
          upd_forget_package(run, local[i]);
    }
    if (rc != 0) return rc;
  }
  const std::string output = temps.Make();
  if (output.empty()) return INSTALL_NO_TEMP_NAME;
  if (!EnsureEngine(run)) return INSTALL_ENGINE_FAILED;
  rc = upd_engine_ops()->apply(engine_, base.c_str(), payload.c_str(), output.c_str(), 0);
  if (rc != 0) {
    if (engine_error) *engine_error = rc;
    return INSTALL_ENGINE_FAILED;
  }
  // A header without a type falls back to the type in the record.
  const std::string type = head.type.empty() ? record.type : head.type;
  return Place(run, output, head.filename, type, head.buildregname, head.build,
               head.platform == "x64", direct, target);
}

// Builds files in "base_nonzups" by applying wanted reverse packages to the installed modules. The
// first pass points records at their matching module file, the second runs them. Failures are not
// returned, though a failed engine step still writes engine_error.
void PackageInstaller::CreateBaseFiles(UpdateContext *run, CInstalledList *,
                                       int skip_signature, int *engine_error) {
  CListBase &reverse = run->lists.reverse;
  const CListBase &modules = run->packages.installed_modules;
  for (int i = 0; i < reverse.Count(); ++i) {
    _COMPONENT_INFO &r = reverse[i];
    if (!(r.flags & COMPONENT_TO_INSTALL)) continue;
    const int have = modules.FindByType(r.type, 0);
    // The signed base goes through u32 so that it is not sign-extended: -1 becomes 4294967295 and
    // not the largest 64-bit value. Without a matching module the record keeps the path it had.
    if (have >= 0 && modules[have].build == static_cast<u64>(static_cast<u32>(r.base)))
      r.replaced_local_file = modules[have].file;
  }
  for (int i = 0; i < reverse.Count(); ++i) {
    const _COMPONENT_INFO &r = reverse[i];
    if (!(r.flags & COMPONENT_TO_INSTALL)) continue;
    if (!EnsureEngine(run)) return;
    u32 id = 0, platform = 0;
    if (!Identify(r.type, &id, &platform)) continue;
    // The name carries platform, module id and level; platform 1, id 3 and level 0 give a file
    // starting with "1_3_0_qor".
    const std::string pattern = std::string(run->update_dir) + "base_nonzups/" +
                                std::to_string(platform) + "_" + std::to_string(id) + "_" +
                                std::to_string(r.level) + "_qor%04X.zup";
    char file[kUpdPathBytes];
    if (!CreateUniqueFileFromPattern(pattern.c_str(), file, sizeof file)) continue;
    // Creating the unique name already created the file, so it is removed when the package step
    // fails. The direct target keeps this output out of descriptors_.
    if (InstallSingle(run, r, false, skip_signature, engine_error, true, file) != 0) unlink(file);
  }
}

// Marks the descriptors that the engine accepts beside the installed set. If the engine cannot
// load or the check fails, nothing is marked and Commit finds nothing to put in place.
void PackageInstaller::EngineCheck(UpdateContext *run, CInstalledList *installed) {
  if (!EnsureEngine(run)) return;
  std::vector<UpdateCompatEntry> offered, have;
  // Maps a position in offered back to its descriptor, because unidentified ones are skipped: if
  // descriptor 0 is skipped, offered[0] belongs to descriptor 1.
  std::vector<size_t> owner;
  for (size_t i = 0; i < descriptors_.size(); ++i) {
    TemporaryFileDescriptor &d = descriptors_[i];
    u32 id = 0, platform = 0;
    if (!Identify(d.type.c_str(), &id, &platform)) continue;
    d.module_id = static_cast<i32>(id);
    offered.push_back({id, static_cast<u32>(d.is64), static_cast<u64>(d.build), 0});
    owner.push_back(i);
  }
  for (int e = 0; e < installed->Count(); ++e) {
    const _INSTALLED_COMPONENT_INFO &entry = (*installed)[e];
    u32 id = 0, platform = 0;
    if (entry.kind != 1 || !Identify(entry.name, &id, &platform)) continue;
    have.push_back({id, platform, entry.version, 0});
  }
  if (offered.empty()) return;
  if (upd_engine_ops()->check_compat(engine_, have.data(), static_cast<int>(have.size()),
                                     offered.data(), static_cast<int>(offered.size())) != 0)
    return;
  for (size_t k = 0; k < offered.size(); ++k)
    if (offered[k].accepted) descriptors_[owner[k]].accepted = true;
}

int PackageInstaller::Commit(UpdateContext *run, CInstalledList *installed) {
  const std::string modules = run->module_dir;
  const std::string old = std::string(run->update_dir) + "oldfiles/";
  // All or none, also across a crash: the old files stay in "oldfiles"
  // until the new set is in place.
  std::vector<ModuleReplacement> set;
  for (const TemporaryFileDescriptor &d : descriptors_) {
    if (!d.accepted) continue;
    // Place built final_path as the module directory plus the file name, so cutting off that
    // prefix leaves the bare name.
    const std::string name = d.final_path.substr(modules.size());
    set.push_back({name, d.temporary_path, old + name});
  }
  if (!set.empty() && !module_set_replace(modules, set)) {
    // Nothing was put in place, so entries finished in this run become pending again. Those that
    // merely had nothing to do keep their flag.
    for (int e = 0; e < installed->Count(); ++e)
      if ((*installed)[e].flags & INSTALLED_IN_RUN) (*installed)[e].flags &= ~kDone;
    return INSTALL_COPY_FAILED;
  }
  bool any = false;
  for (const TemporaryFileDescriptor &d : descriptors_) {
    if (!d.accepted) continue;
    any = true;
    std::string name = d.type;
    // The installed list is searched by a name with the "64" suffix: a 64-bit "engine" becomes
    // "engine64", while "engine64" stays as it is.
    if (d.is64 && (name.size() < 2 || name.compare(name.size() - 2, 2, "64") != 0)) name += "64";
    const int e = upd_installed_index(name.c_str(), installed->GetData(), installed->Count());
    if (e >= 0) (*installed)[e].version = static_cast<u64>(d.build);
  }
  return any ? 0 : INSTALL_NONE_ACCEPTED;
}

int PackageInstaller::InstallPackages(UpdateContext *run, CListBase *update,
                                      CListBase *continuous, int skip_signature,
                                      CInstalledList *installed, int *engine_error,
                                      int loader_first, int skip_cleanup, int direct) {
  if (!run || !update || !continuous || !installed) return INSTALL_NO_RUN;
  // Clears a cancellation left from an earlier run, so a Cancel made before this point has no
  // effect.
  cancelled_.store(false);
  const std::string work = run->update_dir;
  upd_make_dirs((work + "temp").c_str());
  upd_make_dirs((work + "oldfiles").c_str());
  upd_make_dirs((work + "base_nonzups").c_str());
  // A cut earlier install or restore is settled while its old files are
  // still kept; while they are not back, neither they nor the module
  // folder are touched.
  if (!module_set_settled(run->module_dir, module_set_kept_folders(data_folder_of(work)),
                          "Update not installed"))
    return INSTALL_COPY_FAILED;
  if (!skip_cleanup) {
    upd_delete_files((work + "oldfiles").c_str(), nullptr);
    upd_delete_files((work + "temp").c_str(), "*.dat");
  }
  descriptors_.clear();
  // An earlier run may have left the engine loaded from "temp" after installing a loader, so it is
  // dropped when the directory differs.
  if (engine_dir_ != run->module_dir) Unload();
  engine_dir_ = run->module_dir;

  bool loader_installed = false;
  // The loader goes first so that the remaining packages are applied by the engine it brings. It
  // is staged in "temp" even when direct is set, because the engine is then loaded from there.
  if (loader_first) {
    for (int e = 0; e < installed->Count(); ++e) {
      _INSTALLED_COMPONENT_INFO &entry = (*installed)[e];
      if (!not_done(entry) || strcmp(entry.name, "loader64") != 0) continue;
      const int rc = InstallChain(run, entry.name, *update, skip_signature, engine_error,
                                  false, nullptr);
      if (rc != 0) return rc;
      entry.flags |= kDone;
      loader_installed = true;
      // The engine now comes from the new loader lying in "temp".
      Unload();
      engine_dir_ = work + "temp/";
    }
  }
  int pending = 0;
  for (int e = 0; e < installed->Count(); ++e) pending += not_done((*installed)[e]);
  // With nothing left to do, the reverse base files are still refreshed. A loader installed just
  // above keeps the run going, as it still has to be committed.
  if (installed->Count() == 0 || (pending == 0 && !loader_installed)) {
    CreateBaseFiles(run, installed, skip_signature, engine_error);
    return INSTALL_NOTHING;
  }
  const UpdateOptions *options = run->options;
  notify(options, UPDATE_KIND_PROGRESS, 2, pending);
  int result = 0;
  bool installed_any = loader_installed;
  for (int e = 0; e < installed->Count() && result == 0; ++e) {
    _INSTALLED_COMPONENT_INFO &entry = (*installed)[e];
    if (!not_done(entry)) continue;
    // Cancellation is checked between entries, so a chain that has started runs to its end first.
    if (cancelled_.load()) {
      result = INSTALL_CANCELLED;
      break;
    }
    if (entry.flags & INSTALLED_PACKAGE_CHOSEN) {
      // The index comes from the installed entry and is checked against the list before use.
      if (entry.index < 0 || entry.index >= continuous->Count()) {
        result = INSTALL_NO_LEVEL0;
        break;
      }
      result = InstallSingle(run, (*continuous)[entry.index],
                             !(entry.flags & INSTALLED_BASE_IS_MODULE_FILE), skip_signature,
                             engine_error, direct, nullptr);
    } else {
      result = InstallChain(run, entry.name, *update, skip_signature, engine_error, direct,
                            nullptr);
    }
    if (result == 0) {
      entry.flags |= kDone;
      installed_any = true;
      notify(options, UPDATE_KIND_INSTALL_PROGRESS, 2, 1);
    }
  }
  // Before anything is committed, wanted modules must have a descriptor with their newest build.
  // Direct installs leave no descriptors, so they skip this and the commit.
  if (result == 0 && !direct && installed_any) {
    for (const CListBase *list : {static_cast<const CListBase *>(update),
                                  static_cast<const CListBase *>(continuous)}) {
      for (int i = 0; i < list->Count() && result == 0; ++i) {
        const _COMPONENT_INFO &r = (*list)[i];
        // In the update list a chain is represented by its level 0 record, so its increments are
        // not checked on their own. Superseded records and other categories are skipped in both
        // lists.
        if (!(r.flags & COMPONENT_TO_INSTALL) || (r.flags & COMPONENT_SUPERSEDED) ||
            r.category != COMPONENT_CATEGORY_MODULE || (list == update && r.level != 0))
          continue;
        const i64 newest = static_cast<i64>(upd_final_build(*update, r.type, nullptr));
        bool found = false;
        for (const TemporaryFileDescriptor &d : descriptors_) {
          std::string name = d.type;
          if (d.is64 && (name.size() < 2 || name.compare(name.size() - 2, 2, "64") != 0))
            name += "64";
          found |= name == r.type && d.build == newest;
        }
        if (!found) result = INSTALL_INCOMPLETE;
      }
    }
    if (result == 0) {
      EngineCheck(run, installed);
      if (!cancelled_.load()) result = Commit(run, installed);
    }
  }
  // Reached after failed and cancelled installs too, so the base files do not depend on result.
  CreateBaseFiles(run, installed, skip_signature, engine_error);
  _COMPONENT_INFO product;
  if (options) {
    upd_product_record(run, options, &product);
    const int own = update->FindByName(product.name, 1, 0);
    if (own >= 0 && ((*update)[own].flags & COMPONENT_TO_INSTALL)) {
      const int pcu = run->pcu.Install(run, update, false, product, false, false);
      // The two results share one int: an installer result of 0 and a manager answer of 3 give 3
      // << 16, which is 196608. A caller must split the value before comparing it with the INSTALL
      // codes.
      result = (result & 0xFFFF) | (pcu << 16);
    }
  }
  return result;
}
