// Feeds arbitrary command documents through the command processing with
// recording machines and a reply side that writes every reply as the XML
// the agents read. The first byte chooses between the
// raw text and the text inside a document's command array, which reaches
// the command table sooner.
#include <cstdint>
#include <string>

#include "daemon/mgmt/mdm_commands.h"
#include "daemon/mgmt/mdm_machines_testutil.h"
#include "daemon/mgmt/plist/plist_writer.h"

namespace {

class CheckedReplies : public MdmCommandReplies {
 public:
  void Reply(PListNode **results) override {
    if (*results) plist_to_xml(**results, false);
  }
  void Fail() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool wrapped = data[0] & 1;
  const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string text =
      wrapped ? "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + body + "</array></plist>"
              : body;
  RecordingMachine local(false);
  RecordingMachine guests(true);
  local.answer = data[0] >> 1 & 3;
  guests.answer = data[0] >> 3 & 3;
  if (data[0] & 0x20) local.throw_on = "Scan";
  mdm_machines_replace(&local, &guests);
  CheckedReplies replies;
  mdm_run_commands(text.c_str(), 0x2000700, &replies);
  mdm_machines_replace(nullptr, nullptr);
  return 0;
}
