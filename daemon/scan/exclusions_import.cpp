// Exclusions an engine module hands over in an XML settings document,
// appended to "daemon.settings.excludes.files" through the configuration
// engine; the observer then follows the change.
#include <jansson.h>
#include <sysexits.h>

#include <cstdlib>
#include <mutex>

#include "daemon/scan/exclusions.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "transport/xml/xml_access.h"

namespace {

constexpr const char *kFilesPath = "daemon.settings.excludes.files";
constexpr const wchar_t *kExclusionsElement =
    L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN\\PROFILES\\NODE;TYPE=SUBNODE\\"
    L"NODE;NAME=\"Exclusions\";TYPE=SUBNODE";
constexpr size_t kPathBytes = 4096;
constexpr size_t kInfiltrationBytes = 1024;
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kNotXmlEvent = 0x15100080;
constexpr u32 kSettingsPathEvent = 0x1510017C;

std::mutex import_lock;

// The "VALUE" of the named value below entry, cut to size - 1 bytes; an
// unconvertible value reads as empty.
bool named_value(_XML_HANDLE *doc, _XML_NODE *entry, const wchar_t *path, char *out,
                 size_t size) {
  _XML_NODE *node = XML_FindElementByPath(doc, entry, path, XML_PATH_FIND);
  if (!node) return false;
  size_t length = size;
  return XML_GetAttributeString(doc, node, L"VALUE", out, &length) == 0;
}

// Appends the new entries to the list the engine has -> false when it could
// not be read or written.
bool append_to_settings(json_t *entries) {
  std::lock_guard<std::mutex> hold(import_lock);
  json_t *answer = rpc_api_screen_values_get(json_pack("[s]", kFilesPath), 0);
  json_t *files = json_object_get(answer, kFilesPath);
  bool done = json_is_array(files) && json_array_extend(files, entries) == 0;
  if (done) {
    json_t *error = rpc_api_screen_values_set_keep(answer, 0);
    done = error == nullptr;
    json_decref(error);
  }
  json_decref(answer);
  return done;
}

}  // namespace

int excludes_import_xml_settings(unsigned, const char *text, unsigned length) {
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    exit(EX_OSERR);
  }
  if (!text || XML_ParseBuffer(doc, text, length) != 0) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNotXmlEvent);
    XML_DestroyDocument(doc);
    return -1;
  }
  _XML_NODE *exclusions = XML_FindElementByPath(doc, nullptr, kExclusionsElement, XML_PATH_FIND);
  if (!exclusions) {
    XML_DestroyDocument(doc);
    return 0;
  }

  json_t *entries = json_array();
  u64 iterator = 0;
  while (_XML_NODE *entry = XML_FindChildElement(exclusions, L"NODE", &iterator)) {
    char path[kPathBytes], infiltration[kInfiltrationBytes];
    if (!named_value(doc, entry, L"NODE;NAME=\"FullPath\"", path, sizeof path) ||
        !named_value(doc, entry, L"NODE;NAME=\"Infiltration\"", infiltration,
                     sizeof infiltration)) {
      continue;
    }
    // Texts the settings cannot hold (not UTF-8) leave the entry out.
    json_t *object = json_pack("{s:s,s:s}", "path", path, "infiltration", infiltration);
    if (object && json_array_append_new(entries, object) != 0) abort();
  }
  int result = 0;
  if (!append_to_settings(entries)) {
    EventLogArg reason("Reason", kFilesPath);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingsPathEvent, &reason);
    result = -1;
  }
  json_decref(entries);
  XML_DestroyDocument(doc);
  return result;
}
