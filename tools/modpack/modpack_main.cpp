// modpack: packs the linked loader image into the engine module payload that
// the signer then signs, and shows what a signed module file holds.
//
//   modpack --elf IMAGE --out PAYLOAD [--pin KIND=COMPANION]... [--compress]
//           [--key N] [--version-text TEXT] [--build N]
//   modpack --dump MODULE_FILE
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/modpack/elf_layout.h"
#include "tools/modpack/image_format.h"
#include "tools/modpack/image_reader.h"
#include "tools/modpack/image_writer.h"
#include "tools/modpack/pin_table.h"
#include "transport/signed/root_key.h"
#include "transport/signed/verify_signed.h"

namespace {

using modpack::PackOptions;

// Command-line front end with two jobs, chosen in main. Packing reads the arguments, then runs
// read, layout, pin table, payload and write in that order; the output file is opened only once
// everything before it has succeeded. Dumping finds the payload inside a module file and prints
// its records even when a check fails, so a damaged file can still be inspected. usage returns 2,
// so argument errors can be returned straight through it, while other failures give 1.
int usage() {
  fprintf(stderr,
          "usage: modpack --elf IMAGE --out PAYLOAD [--pin KIND=COMPANION]... [--compress]\n"
          "               [--key N] [--version-text TEXT] [--build N]\n"
          "       modpack --dump MODULE_FILE\n");
  return 2;
}

// An empty file counts as success with no bytes, which is why dump tests for that case itself.
bool read_file(const std::string &path, std::vector<u8> *bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool write_file(const std::string &path, const std::vector<u8> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test brings out write errors that would otherwise show up only when the
  // stream closes; a failed open also ends here as false.
  return static_cast<bool>(out.flush());
}

// Base 0 lets the prefix choose the radix: "0x5A3" gives 1443 and "010" gives 8. *value is left
// alone on failure, so a default in it survives.
bool parse_number(const char *text, u32 *value) {
  char *end;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 0);
  // The tests refuse, in turn, a value out of range for 64 bits, text without digits, trailing
  // characters as in "12x", and anything beyond 32 bits. "-1" wraps to the largest 64-bit value
  // and so fails the last one.
  if (errno || end == text || *end || v > 0xFFFFFFFFu) return false;
  *value = static_cast<u32>(v);
  return true;
}

// The build date: SOURCE_DATE_EPOCH when set, so rebuilds are identical.
void set_date(PackOptions *options) {
  time_t now = time(nullptr);
  if (const char *epoch = getenv("SOURCE_DATE_EPOCH")) now = static_cast<time_t>(atoll(epoch));
  struct tm parts;
  // UTC keeps the date independent of the build machine's time zone. tm_mon counts from 0 and
  // tm_year from 1900, so January 2026 arrives as 0 and 126 and is stored as 1 and 2026.
  gmtime_r(&now, &parts);
  options->day = static_cast<u8>(parts.tm_mday);
  options->month = static_cast<u8>(parts.tm_mon + 1);
  options->year = static_cast<u16>(parts.tm_year + 1900);
}

// Defaults, including the build date, are set before the arguments are read so that options can
// override them. A repeated option replaces the earlier value, except --pin, which adds a row each
// time.
int pack(int argc, char **argv) {
  std::string elf_path, out_path;
  std::vector<modpack::Pin> pins;
  PackOptions options;
  options.version_text = "trov loader " TROV_VERSION;
  set_date(&options);
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--compress") {
      options.compress = true;
      continue;
    }
    // Every argument other than --compress takes a value, so one standing last is an error
    // whatever its name.
    if (i + 1 >= argc) return usage();
    const char *value = argv[++i];
    if (arg == "--elf") {
      elf_path = value;
    } else if (arg == "--out") {
      out_path = value;
    } else if (arg == "--pin") {
      // Splits at the first '=', so the path may contain more of them: "2=lib/a.so" gives kind 2
      // and path "lib/a.so".
      const char *equals = strchr(value, '=');
      u32 kind;
      if (!equals || !parse_number(std::string(value, equals).c_str(), &kind)) return usage();
      pins.push_back({kind, equals + 1});
    } else if (arg == "--key") {
      if (!parse_number(value, &options.scramble_key)) return usage();
    } else if (arg == "--build") {
      if (!parse_number(value, &options.build)) return usage();
    } else if (arg == "--version-text") {
      options.version_text = value;
    } else {
      return usage();
    }
  }
  if (elf_path.empty() || out_path.empty()) return usage();

  std::vector<u8> elf, table, payload;
  modpack::ImageLayout layout;
  std::string error;
  if (!read_file(elf_path, &elf)) {
    fprintf(stderr, "modpack: cannot read %s\n", elf_path.c_str());
    return 1;
  }
  if (!modpack::layout_elf(elf, &layout, &error)) {
    fprintf(stderr, "modpack: %s: %s\n", elf_path.c_str(), error.c_str());
    return 1;
  }
  // The table has to exist before pack_image stores it as the DATA chunk, and || stops at the
  // first failure so that error holds its reason. Build and version text go into both the table
  // and the info record, so the two agree; the table's limit on the text is the shorter one.
  if (!modpack::build_pin_table(pins, &table, &error, {options.build, options.version_text}) ||
      !modpack::pack_image(layout, table, options, &payload, &error)) {
    fprintf(stderr, "modpack: %s\n", error.c_str());
    return 1;
  }
  if (!write_file(out_path, payload)) {
    fprintf(stderr, "modpack: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}

// Verifies the file as the host does; when that fails, still locates the
// payload so that its records can be shown.
bool locate_payload(const std::vector<u8> &file, u64 *offset, u64 *length) {
  // The first pass verifies in full; the second runs only if that did not succeed and asks just
  // for the payload's place.
  for (int locate_only = 0; locate_only <= 1; locate_only++) {
    // Source and stream are built afresh in each pass, so the second reads from byte 0 and not
    // from where the first stopped.
    MemoryInputStream source;
    source.SetBuffer(file.data(), file.size(), 0);
    BinaryInputStream in;
    in.SetInputStream(&source);
    int code = verify_signed_data(&in, locate_only, signed_root_keys(), nullptr, nullptr,
                                  signer_name_module(), nullptr, offset, length, nullptr, nullptr);
    if (code == SIGNED_OK) {
      printf("signature: verified, certified by the root key as \"%.*s\"\n",
             static_cast<int>(signer_name_module()->length), signer_name_module()->data);
      return true;
    }
    if (!locate_only) printf("signature: NOT verified (verifier result %d)\n", code);
    // In the second pass SIGNED_UNVERIFIED means the payload was located: offset and length are
    // kept, but the result is still false. Other failures fall through to the zeros below, which
    // dump takes as a file that is all payload.
    if (locate_only && code == SIGNED_UNVERIFIED) return false;
  }
  printf("payload: no signed envelope found\n");
  *offset = *length = 0;
  return false;
}

int dump(const char *path) {
  std::vector<u8> file;
  if (!read_file(path, &file) || file.empty()) {
    fprintf(stderr, "modpack: cannot read %s\n", path);
    return 1;
  }
  u64 offset = 0, length = 0;
  bool verified = locate_payload(file, &offset, &length);
  if (length == 0) {
    length = file.size();  // an unsigned payload, as a build without signing keys leaves it
  }
  printf("payload: offset %llu, %llu bytes\n", static_cast<unsigned long long>(offset),
         static_cast<unsigned long long>(length));

  modpack::ImageView view;
  std::string error;
  // The result is kept, not acted on at once, so that the records are printed first; each carries
  // its own check flag, and the reason for a failure comes last.
  bool ok = modpack::read_image(file.data() + offset, length, &view, &error);
  printf("header: magic 0x%08x, format %u, scramble key 0x%x, kind 0x%x, %s\n", view.magic,
         view.version, view.key, view.kind, view.header_ok ? "CRC ok" : "BAD");
  const modpack::ImageInfo &info = view.info;
  printf("info: \"%s\" build %u of %04u-%02u-%02u, short name \"%s\", %s\n",
         info.version_text.c_str(), info.build, info.year, info.month, info.day,
         info.short_name.c_str(), view.info_ok ? "CRC ok" : "BAD");
  printf("      entry 0x%x; code 0x%x, read-only 0x%x, writable 0x%x bytes\n", info.entry,
         info.code_size, info.rodata_size, info.data_size);
  printf("chunks:\n  tag   offset      stored    unpacked  crc         zlib  check\n");
  for (const modpack::ChunkView &chunk : view.chunks) {
    printf("  %-4s  0x%08x  %8u  %8u  0x%08x  %-4s  %s\n", modpack::tag_text(chunk.tag).c_str(),
           chunk.offset, chunk.stored, chunk.unpacked, chunk.crc,
           chunk.compression == modpack::kCompressionZlib ? "yes" : "no",
           chunk.data_ok ? "ok" : "BAD");
    // The rows are decoded only when the chunk's own check passed; an empty description then means
    // that intact bytes do not form a pin table.
    if (chunk.tag == modpack::kTagData && chunk.data_ok) {
      std::string rows = modpack::describe_pin_table(chunk.data);
      printf("%s", rows.empty() ? "  (DATA is not a pin table)\n" : rows.c_str());
    }
  }
  if (!ok) printf("problem: %s\n", error.c_str());
  // Success needs both a readable image and a verified signature, so dumping an unsigned payload
  // exits with 1 even when its records are all intact.
  return ok && verified ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // --dump counts only with exactly one path. In other uses it reaches pack, which does not know
  // the option and prints the usage.
  if (argc == 3 && strcmp(argv[1], "--dump") == 0) return dump(argv[2]);
  return pack(argc, argv);
}
