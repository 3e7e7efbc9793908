// The independent check of generated archives: Debian's unar extracts them
// into a fresh directory, run as a black-box program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/types.h"

// Extracts archive_path (sealed entries with password, which may be empty) into a new directory
// under scratch_dir; *files gets each extracted file's name and bytes.
// False when unar fails or is not installed.
bool unar_extract(const std::string &archive_path, const std::string &password,
                  const std::string &scratch_dir, std::map<std::string, std::vector<u8>> *files);

// Extracts every entry to unar's standard output, discarded: the benchmark
// peer of the reader.
bool unar_extract_discarding(const std::string &archive_path);

bool write_bytes(const std::string &path, const std::vector<u8> &bytes);
std::vector<u8> read_bytes(const std::string &path);
