// Feeds arbitrary documents to the parse entry and writes what it reads. A
// document that starts like one of the two forms goes in as it is; for any
// other input the first byte picks an XML property list around the rest, or
// a binary document whose offset table and trailer are made consistent so
// the object reader itself is reached. Seed documents of both forms come
// from fuzz_seeds/.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "daemon/mgmt/plist/plist_parser.h"
#include "daemon/mgmt/plist/plist_writer.h"

namespace {

void PutBig(std::string *out, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out->push_back(static_cast<char>(value >> (8 * i)));
}

// Layout: reference size, object count k, top index, then the objects'
// bytes whose last k bytes are the one-byte offsets.
std::string BinaryDocument(const uint8_t *data, size_t size) {
  if (size < 3) return std::string();
  const size_t ref_size = 1 + data[0] % 2;
  const size_t count = 1 + data[1] % 32;
  const size_t top = data[2] % count;
  std::string body(reinterpret_cast<const char *>(data + 3), size - 3);
  if (body.size() < count) return std::string();
  std::string offsets = body.substr(body.size() - count);
  body.resize(body.size() - count);
  std::string doc = "bplist00" + body;
  if (doc.size() > 255) return std::string();
  const size_t table = doc.size();
  for (char offset : offsets)
    doc.push_back(static_cast<char>(8 + static_cast<uint8_t>(offset) % (table - 7)));
  doc.append(6, '\0');
  doc.push_back(1);
  doc.push_back(static_cast<char>(ref_size));
  PutBig(&doc, count, 8);
  PutBig(&doc, top, 8);
  PutBig(&doc, table, 8);
  return doc;
}

void ParseAndWrite(const std::string &text) {
  try {
    PListNode value = PListParser::parse(text);
    plist_to_json(value);
    plist_to_xml(value, false);
  } catch (const std::exception &) {
  } catch (const char *) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  static std::vector<char *> args(*argv, *argv + *argc);
  static std::string seeds = "-seed_inputs=" PLIST_FUZZ_SEEDS "/command.xml," PLIST_FUZZ_SEEDS
                             "/command.bplist," PLIST_FUZZ_SEEDS "/shared.bplist";
  args.push_back(&seeds[0]);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  const std::string whole(reinterpret_cast<const char *>(data), size);
  if (whole.compare(0, 4, "<?xm") == 0 || whole.compare(0, 4, "bpli") == 0) {
    ParseAndWrite(whole);
    return 0;
  }
  const std::string rest = whole.substr(1);
  switch (data[0] % 2) {
    case 0:
      ParseAndWrite("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>k</key>" +
                    rest + "</dict></plist>");
      break;
    default:
      ParseAndWrite(BinaryDocument(data + 1, size - 1));
      break;
  }
  return 0;
}
