// Files the update client makes and tends beside its packages: data
// sections of an update.ver decoded to files, files under fresh unique
// names, sections cut out of version files, server addresses and file
// names resolved against them, and the package directories' clean-up.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Joins the values of "data0000", "data0001", ... of section in the INI file
// ver_path, decodes them from Base64 and writes the bytes to out_path (mode
// 0644, through a temporary name). 0, 4121 not Base64, 4118 the file cannot
// be written, 12545 no memory.
int ini_data_section_to_file(const char *section, const char *out_path, const char *ver_path);
// The same held to max_bytes decoded: a longer section writes nothing and
// fails with 4114.
int ini_data_section_to_bounded_file(const char *section, const char *out_path,
                                     const char *ver_path, u64 max_bytes);

// Creates a new file named by pattern with a random 16-bit number (as
// "upd%04X.ver"), its directories included; up to 32 tries. True with the
// name in out.
bool CreateUniqueFileFromPattern(const char *pattern, char *out, size_t size);

// Removes the section (name cut to 61 characters, case ignored) from the
// INI file at path: its header line up to the next section header or the
// end of the file. 0 (also when there is no such section), 4113 when the
// file cannot be opened, read or rewritten.
int ini_remove_section(const char *section, const char *path);

// Resolves a file name of update.ver against the server: backslashes become
// slashes; a name with ":" or starting "//" stays; a relative name is
// appended to base; a name with one leading "/" to root (stays without a
// root). False, name unchanged, when the result does not fit in size.
bool upd_resolve_file(char *name, size_t size, const char *base, const char *root);
// Backslashes become slashes, root_out (root_size bytes; may be none) gets
// the address up to its path ("//host/share" kept whole for "FILE:" and
// "//" addresses), and a "/" is appended when the address lacks one.
void upd_address_root(char *address, size_t size, char *root_out, size_t root_size);

bool upd_make_dirs(const char *path);
// Copies from to to, creating to's directory; replace overwrites an
// existing file, else the copy fails when to exists.
bool upd_copy_file(const char *from, const char *to, int replace);
bool upd_file_exists(const char *path);
bool upd_dir_exists(const char *path);
// Entries of dir matching pattern ("*.*" or none: all) but "." and "..".
int upd_count_entries(const char *dir, const char *pattern);
// Deletes the entries of dir matching pattern ("*.*" or none: all) that are
// not directories; links are removed, never followed.
void upd_delete_files(const char *dir, const char *pattern);
// Deletes dir with everything under it, depth first, never following a
// link -> 0 or the errno of the first failure.
int upd_remove_tree(const char *dir);

// The package sets under an update directory: the "*.zup" files of the
// directory and of its "continuous", "preliminary", "reverse" and
// "base_nonzups" subdirectories. Copies them (replacing) to the same places
// under subdir, or back from there with from_subdir -> 0.
int upd_copy_package_sets(const char *update_dir, bool from_subdir, const char *subdir);
// Deletes them, in update_dir or its subdirectory subdir (may be none).
void upd_delete_package_sets(const char *update_dir, const char *subdir);
// Deletes "*.dat" in update_dir's "temp" subdirectory.
void upd_delete_temp(const char *update_dir);
// Deletes every file of update_dir's "oldfiles" subdirectory.
void upd_clear_oldfiles(const char *update_dir);
