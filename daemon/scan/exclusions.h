// Exclusions: the engine's table of paths not to scan, kept in step with
// "daemon.settings.excludes", the question the scan path asks before it
// scans a file, and the import of exclusions from an engine module's XML
// settings document.
#pragma once

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

// Texts of the table are cut to this many UTF-16 units, terminator included.
constexpr u32 kExclusionTextUnits = 4096;

// The immutable snapshot of "daemon.settings.excludes" and the table built
// from it: count records of 16 bytes {0, 0, offset of the path, offset of
// the infiltration name} (offsets from the record's first byte), then for
// each entry in order its normalised path and its infiltration name as
// UTF-16LE with a zero unit. A path's leading directories (everything
// before the '/' in front of the first wildcard) are resolved through
// symbolic links as far as they exist. No table (none, 0, 0) when the list
// is disabled or empty.
class CEExcludes : public CEJsonPathObserver {
 public:
  explicit CEExcludes(const char *path);
  // Over a value the caller has (tests and imports).
  explicit CEExcludes(json_t *value);

  const u8 *Table() const { return table_; }
  u32 TableSize() const { return table_size_; }
  u32 Count() const { return count_; }

 protected:
  ~CEExcludes() override;

 private:
  void Build();

  u8 *table_ = nullptr;
  u32 table_size_ = 0;
  u32 count_ = 0;
};

// The observer of "daemon.settings.excludes"; none outside its life.
extern CERefCounter<CEExcludes> *ce_excludes_observer;

// Creates the observer, which hands its first table to the engine at once;
// the teardown deletes it.
void excludes_observer_create();
void excludes_observer_destroy();

// The observer's change callback: hands now's table to the engine (4049).
// A refusal writes event 0x151000CF with the engine's reason and the table
// in force stays the engine's business. Always 0.
int excludes_apply(void *user_data, CEExcludes *now, CEExcludes *before);

// Whether the engine excludes path (4050). No path, an empty one, no engine
// or an engine failure: false.
bool is_path_excluded(const char *path);

// Appends the exclusions of an engine module's XML settings document to
// "daemon.settings.excludes.files" (the first argument is not used). 0 when
// done or when the document has none; -1 for text that is not XML (event
// 0x15100080) or when the configuration engine cannot give or take the
// list (event 0x1510017C).
int excludes_import_xml_settings(unsigned ignored, const char *text, unsigned length);

class DaemonCon;
struct IpcMessageHeader;

// Request 85: {28, 85, handle, 0, 0, 0} with byte 24 = 1 when the path at
// the offset in word 6 is excluded. A request shorter than 28 bytes or
// whose path is not ended inside it gets the error reply.
void handle_is_path_excluded(DaemonCon *con, const IpcMessageHeader *msg);
