// The directory walk: a descriptor with hooks, and a level-by-level walk
// that reads each directory once, hands its files to the scan hook before
// it enters its subdirectories, skips directories it has walked already
// (through the directory tree) and reports progress from 0 to 100.
#pragma once

#include "daemon/scan/walk/directory_tree.h"
#include "platform/types.h"

// Walk flags.
enum : u32 {
  kDirectoryWalkRecurse = 1,       // descend into subdirectories
  kDirectoryWalkNamedStreams = 2,  // scan the named streams of directories
  kDirectoryWalkSkipLinks = 4,     // leave out entries that are symbolic links
};

struct DirectoryWalk;

// A directory is about to be read.
using DirectoryWalkEnterFn = void (*)(DirectoryWalk *walk, const char *display_path);
using DirectoryWalkProgressFn = void (*)(DirectoryWalk *walk, i32 value);
// True stops the walk.
using DirectoryWalkCancelFn = bool (*)(DirectoryWalk *walk);
// Scans a file (streams false) or a directory's named streams (true).
using DirectoryWalkScanFn = bool (*)(DirectoryWalk *walk, const char *path,
                                     const char *display_path, bool streams);
// True leaves the directory or file out.
using DirectoryWalkFilterFn = bool (*)(DirectoryWalk *walk, const char *path, bool is_file);

struct DirectoryWalk {
  const char *path;
  // Carried and normalised, but every entry passes them.
  char *include_masks;
  // Patterns separated by "|"; an entry whose name matches one is skipped.
  char *exclude_masks;
  u32 flags;
  i32 depth_limit;  // 0: none; the start directory is level 1
  DirectoryWalkEnterFn enter;
  DirectoryWalkProgressFn progress;
  DirectoryWalkCancelFn cancel;
  DirectoryWalkScanFn scan;
  DirectoryWalkFilterFn filter;
  void *context;
  i32 last_progress;  // -1 at the start of a walk
};

// Entry types of the entry blocks.
enum : u8 {
  kWalkEntryFile = 0,
  kWalkEntryDirectory = 1,
  kWalkEntryThroughLink = 16,
};

constexpr u32 kWalkEntryBlockData = 819600;

// One block of the chain that holds the entries of every directory on the
// current path: a type byte, the name and its terminator per entry.
struct DirectoryWalkEntryBlock {
  u32 used;
  char data[kWalkEntryBlockData];
  DirectoryWalkEntryBlock *next;
  char *resolve_area;  // the walk's one canonical-name area, shared by the chain
};

// Walks the descriptor's path: a file (or a path whose type cannot be
// read) goes to the scan hook, a directory is walked. Progress ends with
// -1. False for a bad descriptor or path, an unusable target, or a walk
// that was cancelled or failed.
bool DirectoryWalkRun(DirectoryWalk *walk);

// One directory level: display_path as shown, path as opened, the block
// behind whose entries this level records its own (none: the start level),
// and the share [base, base + span) of the progress range, in millionths
// of a percent.
bool DirectoryWalkLevel(DirectoryWalk *walk, const char *display_path, const char *path,
                        DirectoryWalkEntryBlock *block, u32 base, u32 span,
                        struct_directory_tree *tree);
