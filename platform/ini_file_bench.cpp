// Section lookups in a parsed file of 10 000 sections, as in a large
// version file read during an update selection.
#include "platform/ini_file.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kSections = 10000;

std::string section_name(int i) { return "Module" + std::to_string(i) + "_Level"; }

// The file in a new temporary directory; removed by the caller.
std::string write_sections(char *dir) {
  // mkdtemp writes the generated name over the X's in dir, so after this call the caller's array
  // names the directory that it must later empty and remove.
  if (!mkdtemp(dir)) abort();
  const std::string path = std::string(dir) + "/update.ver";
  FILE *f = fopen(path.c_str(), "w");
  if (!f) abort();
  for (int i = 0; i < kSections; ++i)
    fprintf(f, "[%s]\nversion=%d\nfile=m%d.bin\n", section_name(i).c_str(), i, i);
  fclose(f);
  return path;
}

}  // namespace

static void BM_IniFindEverySection(benchmark::State &state) {
  char dir[] = "/tmp/ini-bench-XXXXXX";
  const std::string path = write_sections(dir);
  IniFile *file = IniFile::Open(path.c_str());
  if (!file->IsLoaded()) abort();
  std::vector<std::string> names(kSections);
  // The names are built before the timed loop, so the measurement holds lookups and no string
  // formatting.
  for (int i = 0; i < kSections; ++i) names[i] = section_name(i);
  for (auto _ : state) {
    for (const std::string &name : names) benchmark::DoNotOptimize(file->FindSection(name.c_str()));
  }
  // One item is one lookup: 3 iterations count as 30 000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSections));
  delete file;
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_IniFindEverySection)->Unit(benchmark::kMillisecond);

static void BM_IniLoad(benchmark::State &state) {
  char dir[] = "/tmp/ini-bench-XXXXXX";
  const std::string path = write_sections(dir);
  for (auto _ : state) {
    // Each iteration constructs and destroys its own file, so freeing the parsed data is timed
    // along with the parse. Passing the count to DoNotOptimize keeps the result in use.
    IniFile file(path.c_str());
    benchmark::DoNotOptimize(file.SectionCount());
  }
  unlink(path.c_str());
  rmdir(dir);
}
BENCHMARK(BM_IniLoad)->Unit(benchmark::kMillisecond);
