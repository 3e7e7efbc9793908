// Pinned-companion table: rows in the order given, digests of the files'
// current bytes.
#include "tools/modpack/pin_table.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "modules/loader/pin_table.h"
#include "transport/crypto/sha256.h"

namespace modpack {
namespace {

// Writes and prints a table made of one PinTableHeader followed by fixed-size PinRow records,
// copied as raw struct bytes. build_pin_table checks the limits, then handles one pin at a time:
// duplicate kind, name, file, digest. plain_so_name admits only visible ASCII names that end in
// .so, do not start with a dot and leave room for a closing zero. describe_pin_table goes the
// other way and reads rows only after the header and the total size agree.
bool plain_so_name(const std::string &name) {
  if (name.size() <= 3 || name.size() >= PIN_NAME_SIZE || name[0] == '.' ||
      name.compare(name.size() - 3, 3, ".so") != 0) {
    return false;
  }
  for (char c : name) {
    if (c <= ' ' || c > '~' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool build_pin_table(const std::vector<Pin> &pins, std::vector<u8> *table, std::string *error,
                     const PinnedImage &image) {
  if (pins.size() > PIN_MAX_ROWS) {
    *error = "too many pinned companions";
    return false;
  }
  if (image.version_text.size() >= PIN_IMAGE_VERSION_SIZE) {
    *error = "version text longer than " + std::to_string(PIN_IMAGE_VERSION_SIZE - 1) +
             " characters";
    return false;
  }
  // Zeroed so that the text copied in below, which comes without a terminator, is followed by
  // zeros.
  PinTableHeader header{};
  header.magic = PIN_TABLE_MAGIC;
  header.version = PIN_TABLE_VERSION;
  header.row_count = static_cast<u32>(pins.size());
  header.row_size = sizeof(PinRow);
  header.image_build = image.build;
  memcpy(header.image_version, image.version_text.data(), image.version_text.size());
  // Replaces whatever the caller's vector held. A later failure leaves the rows added so far, so
  // the table is usable only when the result is true.
  table->assign(reinterpret_cast<const u8 *>(&header),
                reinterpret_cast<const u8 *>(&header) + sizeof header);
  for (size_t i = 0; i < pins.size(); i++) {
    const Pin &pin = pins[i];
    for (size_t j = 0; j < i; j++) {
      if (pins[j].kind == pin.kind) {
        *error = "kind " + std::to_string(pin.kind) + " pinned twice";
        return false;
      }
    }
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name;
    // "mods/a.so" gives "a.so".
    std::string name = pin.path.substr(pin.path.rfind('/') + 1);
    if (!plain_so_name(name)) {
      *error = "companion name \"" + name + "\" is not a plain name ending in .so";
      return false;
    }
    std::ifstream in(pin.path, std::ios::binary);
    std::vector<u8> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // is_open tells a file that could not be opened from an empty one, which is accepted and gets
    // the digest of no bytes.
    if (!in.is_open() || in.bad()) {
      *error = "cannot read " + pin.path;
      return false;
    }
    PinRow row{};
    row.kind = pin.kind;
    memcpy(row.name, name.data(), name.size());
    sha256(bytes.data(), bytes.size(), row.sha256, sizeof row.sha256);
    table->insert(table->end(), reinterpret_cast<const u8 *>(&row),
                  reinterpret_cast<const u8 *>(&row) + sizeof row);
  }
  return true;
}

std::string describe_pin_table(const std::vector<u8> &table) {
  PinTableHeader header;
  if (table.size() < sizeof header) return "";
  memcpy(&header, table.data(), sizeof header);
  // row_count is bounded before it is multiplied, so a huge count cannot overflow the size. The
  // exact comparison refuses both cut-off tables and trailing bytes.
  if (header.magic != PIN_TABLE_MAGIC || header.row_size != sizeof(PinRow) ||
      header.row_count > PIN_MAX_ROWS ||
      table.size() != sizeof header + header.row_count * sizeof(PinRow)) {
    return "";
  }
  char line[128];
  snprintf(line, sizeof line, "  image build %u, version \"%.*s\"\n", header.image_build,
           PIN_IMAGE_VERSION_SIZE, header.image_version);
  std::string text = line;
  for (u32 i = 0; i < header.row_count; i++) {
    PinRow row;
    // Copied out because the bytes in the vector need not be aligned for a PinRow.
    memcpy(&row, table.data() + sizeof header + i * sizeof row, sizeof row);
    // The precision stops the print at the end of the field even if the name has no closing zero.
    snprintf(line, sizeof line, "  kind %u  %.*s  ", row.kind, PIN_NAME_SIZE, row.name);
    text += line;
    for (u8 b : row.sha256) {
      snprintf(line, sizeof line, "%02x", b);
      text += line;
    }
    text += "\n";
  }
  return text;
}

}  // namespace modpack
