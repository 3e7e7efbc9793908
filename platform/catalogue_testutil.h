// Writes gettext message catalogues (.mo) for tests of translated texts.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace catalogue_test {

// A catalogue at file holding the given (id, translation) rows.
inline void write_catalogue(const std::filesystem::path &file,
                            std::vector<std::pair<std::string, std::string>> rows) {
  // The translation of the empty id is the catalogue's header entry, from which gettext learns the
  // charset.
  rows.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
  // gettext may search the ids by bisection, so they must be in ascending order. The empty id
  // sorts first.
  std::sort(rows.begin(), rows.end());
  const u32 n = static_cast<u32>(rows.size());
  // Seven header words take 28 bytes, and two tables of n rows with 8 bytes each take 16n. With n
  // = 2 the strings start at 60.
  const u32 strings_at = 28 + 16 * n;
  std::vector<u32> words = {0x950412de, 0, n, 28, 28 + 8 * n, 0, strings_at};
  std::string strings;
  // The first pass fills the table of ids, the second that of translations, matching the offsets
  // 28 and 28 + 8n.
  for (int translated = 0; translated < 2; ++translated)
    for (const auto &row : rows) {
      const std::string &s = translated ? row.second : row.first;
      // The stored length leaves out the NUL that is written behind each string.
      words.push_back(static_cast<u32>(s.size()));
      words.push_back(strings_at + static_cast<u32>(strings.size()));
      strings += s;
      strings += '\0';
    }
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char *>(words.data()),
            static_cast<std::streamsize>(words.size() * sizeof(u32)));
  out << strings;
}

}  // namespace catalogue_test
