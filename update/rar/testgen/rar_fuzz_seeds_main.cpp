// Writes generated archives of every kind the reader takes into a
// directory, as the starting corpus of the reader's fuzz target.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "update/rar/testgen/rar_writer.h"
#include "update/rar/testgen/unar_oracle.h"

namespace {

// Builds small RAR archives in memory and writes them as label.rar into the directory given on the
// command line. entry fills a spec from sample bytes, the single lambda turns one spec into a
// one-entry archive, and main collects label and bytes pairs in seeds. The writing loop at the end
// stops with exit code 1 at the first file that fails.
std::vector<u8> sample(size_t size, u32 step) {
  std::vector<u8> out;
  // The 18-character line repeats, shifted by step after each 97 bytes: with step 1, byte 97 is
  // the space at index 7 plus 1, or '!'. Step 0 keeps plain text.
  for (size_t i = 0; i < size; ++i) out.push_back(static_cast<u8>("version file line\n"[i % 18] + (i / 97) * step));
  return out;
}

RarEntrySpec entry(const char *name, std::vector<u8> data, RarMethod method, u8 version = 20,
                   bool sealed = false, int channels = 1) {
  RarEntrySpec e;
  e.name = name;
  e.data = std::move(data);
  e.method = method;
  e.unpack_version = version;
  e.encrypted = sealed;
  e.audio_channels = channels;
  return e;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // The result is not checked, so an existing directory is reused; if none could be made, the
  // first write fails.
  mkdir(dir.c_str(), 0755);
  std::vector<std::pair<std::string, std::vector<u8>>> seeds;
  const auto single = [&](const char *label, const RarEntrySpec &e) {
    RarWriter writer;
    writer.Add(e);
    seeds.push_back({label, writer.Bytes()});
  };
  single("store", entry("a.ver", sample(300, 0), RarMethod::kStore));
  single("lz", entry("a.ver", sample(900, 1), RarMethod::kRar20));
  single("audio", entry("a.ver", sample(600, 3), RarMethod::kRar20Audio, 20, false, 2));
  single("sealed20", entry("a.ver", sample(200, 1), RarMethod::kRar20, 20, true));
  single("sealed15", entry("a.ver", sample(100, 0), RarMethod::kStore, 15, true));
  single("sealed13", entry("a.ver", sample(100, 0), RarMethod::kStore, 13, true));
  single("lz15", entry("a.ver", sample(900, 1), RarMethod::kRar15, 15));
  single("sealed15lz", entry("a.ver", sample(300, 2), RarMethod::kRar15, 15, true));
  for (const RarMethod method : {RarMethod::kRar15, RarMethod::kRar20}) {
    RarWriter solid(true);
    const u8 version = method == RarMethod::kRar15 ? 15 : 20;
    solid.Add(entry("one.txt", sample(300, 2), method, version));
    solid.Add(entry("two.txt", sample(300, 3), method, version));
    seeds.push_back({method == RarMethod::kRar15 ? "solid15" : "solid20", solid.Bytes()});
  }
  RarWriter several;
  several.Add(entry("one.txt", sample(200, 2), RarMethod::kRar20));
  several.AddCommentBlock("comment");
  several.Add(entry("two.txt", sample(200, 5), RarMethod::kStore));
  seeds.push_back({"several", several.Bytes()});
  // Only the first volume is kept: 150 of 400 bytes, flagged as continuing in a next volume.
  seeds.push_back({"volume", rar_volume_pair("a.ver", sample(400, 1), 150)[0]});
  for (const auto &[label, bytes] : seeds)
    if (!write_bytes(dir + "/" + label + ".rar", bytes)) return 1;
  return 0;
}
