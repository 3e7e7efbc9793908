// The usage text with a message catalogue: translated lines are printf
// formats only when they read what the default lines read.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/catalogue_testutil.h"
#include "platform/cmdline.h"
#include "platform/fresh_process_testutil.h"
#include "platform/translate.h"

namespace {

namespace fs = std::filesystem;

const cmdline_option kTable[] = {
    {'h', "help", nullptr, "show help and quit"},
    {0, nullptr, nullptr, nullptr},
};

// Writes a catalogue, makes it the active one and returns the usage text printed with it.
// Environment, locale and translation domain are changed for the whole process, so callers run
// this in a fresh one. A missing locale comes back as a message, which the line check then shows
// as the wrong first line.
std::string usage_with_catalogue(const std::vector<std::pair<std::string, std::string>> &rows) {
  // The process id keeps test processes running side by side out of each other's catalogues.
  const fs::path dir = fs::temp_directory_path() / ("usage_test." + std::to_string(getpid()));
  catalogue_test::write_catalogue(dir / "C.UTF-8" / "LC_MESSAGES" / "trov.mo", rows);
  // In gettext lookups LANGUAGE takes precedence over the locale's own language and could lead
  // past this catalogue.
  unsetenv("LANGUAGE");
  if (!setlocale(LC_ALL, "C.UTF-8")) return "no C.UTF-8 locale";
  translate_set_domain(dir.c_str(), nullptr, nullptr);
  char program[] = "/opt/bin/prog";
  char *argv[] = {program, nullptr};
  cmdline_context ctx{1, argv, kTable, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  char *text = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&text, &len);
  cmdline_print_usage(stream, &ctx);
  // Closing the stream settles text and len, so it has to precede the copy.
  fclose(stream);
  std::string out(text, len);
  free(text);
  fs::remove_all(dir);
  return out;
}

// Checks the usage line (the first) and the support line (the last).
std::string expect_lines(const std::string &usage, const std::string &first,
                         const std::string &last) {
  std::vector<std::string> lines;
  // The last line end does not add an empty line: at then equals the size and the loop stops, so
  // the support line is the last element.
  for (size_t at = 0, end; at < usage.size(); at = end + 1) {
    end = usage.find('\n', at);
    if (end == std::string::npos) end = usage.size();
    lines.push_back(usage.substr(at, end - at));
  }
  // front and back are undefined on an empty vector.
  if (lines.empty()) return "no usage text\n";
  std::string failure;
  if (lines.front() != first)
    failure += "first line \"" + lines.front() + "\", want \"" + first + "\"\n";
  if (lines.back() != last)
    failure += "last line \"" + lines.back() + "\", want \"" + last + "\"\n";
  // Empty when both lines match; otherwise it names the lines that differ.
  return failure;
}

TEST(CmdlineUsageCatalogue, TranslationsReadingTheSameArgumentsAreUsed) {
  fresh_process::in_fresh_process([] {
    const std::string usage =
        usage_with_catalogue({{"IDUS_USAGE_OPTS", "Aufruf: %s [OPTIONEN..]"},
                              {"IDUS_BUGREPORT", "Fehler bitte unter %s melden"}});
    return expect_lines(usage, "Aufruf: prog [OPTIONEN..]",
                        "Fehler bitte unter https://trov.example.org/support melden");
  });
}

// The first format asks for two arguments beyond the program name, and %n would even write through
// one; the second reads an int where a string is passed. Both lines must fall back to the default
// text.
TEST(CmdlineUsageCatalogue, TranslationsReadingOtherArgumentsAreNotFormats) {
  fresh_process::in_fresh_process([] {
    const std::string usage = usage_with_catalogue(
        {{"IDUS_USAGE_OPTS", "Aufruf: %s %s %n"}, {"IDUS_BUGREPORT", "Fehler: %d %s"}});
    return expect_lines(usage, "Usage: prog [OPTIONS..]",
                        "To report issues, please visit https://trov.example.org/support");
  });
}

}  // namespace
