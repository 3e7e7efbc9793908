// The policy and certificate commands: the guests' policy assignments and
// policy data handed to the machine, and the certificates and revocation
// list stored in the connector's settings for the management agent.
#include <jansson.h>

#include <exception>
#include <string>

#include "daemon/mgmt/ce_mdm.h"
#include "daemon/mgmt/mdm_command_readers.h"
#include "daemon/mgmt/mdm_commands.h"
#include "daemon/mgmt/mdm_send.h"
#include "daemon/mgmt/plist/plist_base64.h"
#include "daemon/mgmt/plist/plist_parser.h"
#include "ipc/config_rpc.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/oom.h"

namespace {

// A settings write the configuration engine refused.
constexpr u32 kSettingsRefusedEvent = 0x15100166;

// Runs a handler's body: an exception is logged (when it has a text) and
// gives an "Error" result.
template <typename Body>
int guarded(Body body) {
  try {
    return body();
  } catch (const std::exception &e) {
    // The text goes through "%s", so percent signs in it are not taken as formatting.
    event_log_printf(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, "error", "%s", e.what());
  } catch (...) {
    // The property-list code also throws plain texts.
  }
  return MDM_CMD_FAILED;
}

// Leaves the readers by exception, which guarded turns into MDM_CMD_FAILED. Whoever holds a json_t
// reference must release it before calling this, or it leaks.
[[noreturn]] void malformed(const char *what) { throw PListParser::parse_exception(what); }

// Takes over the reference to value. A null value means that building it failed, so callers can
// pass the result of json_pack or json_string unchecked.
void append(json_t *array, json_t *value) {
  if (!value || json_array_append_new(array, value) != 0) qor_out_of_memory();
}

json_t *new_array() {
  json_t *array = json_array();
  if (!array) qor_out_of_memory();
  return array;
}

// The elements of key's array; a value of another kind holds none.
const PListArray &elements(const PListDict &command, const char *key) {
  // Static, because the function returns a reference that has to stay valid after it ends. Only a
  // missing key is malformed.
  static const PListArray kNone;
  const auto found = command.find(key);
  if (found == command.end()) malformed(key);
  return found->second.type == PLIST_ARRAY ? found->second.array : kNone;
}

std::string base64(const std::string &bytes) { return base64_encode_string(bytes); }

// One issuer's object, or none when it revokes nothing.
json_t *issuer_object(const PListDict &issuer) {
  std::string issuer_bytes;
  const bool has_issuer = mdm_read_data(issuer, "Issuer", &issuer_bytes);
  const auto data = issuer.find("Data");
  const bool has_data = data != issuer.end() && data->second.type == PLIST_ARRAY;
  // With neither field there is nothing to build; read_certificates turns the null into a
  // malformed command.
  if (!has_issuer && !has_data) return nullptr;
  json_t *revoked = new_array();
  if (has_data) {
    for (const PListNode &entry : data->second.array) {
      if (entry.type != PLIST_DICT) {
        // Nobody else owns the array yet, so it is released before the exception leaves.
        json_decref(revoked);
        malformed("revoked certificate");
      }
      i64 date = 0;
      std::string serial;
      const bool has_date = mdm_read_i64(entry.dict, "RevocationDate", &date);
      const bool has_serial = mdm_read_data(entry.dict, "SerialNumber", &serial);
      // Only an entry lacking both fields is skipped; one with just a date or just a serial number
      // is still listed.
      if (!has_date && !has_serial) continue;
      append(revoked, json_pack("{s:s, s:I}", "serial_number", base64(serial).c_str(),
                                "revocation_date", static_cast<json_int_t>(date)));
    }
  }
  // Two entries without date and serial number, for example, leave the array empty; the null
  // returned then fails the whole command.
  if (json_array_size(revoked) == 0) {
    json_decref(revoked);
    return nullptr;
  }
  // The o format hands revoked over to the object, so it is not released here.
  json_t *object = json_pack("{s:s, s:o}", "issuer", base64(issuer_bytes).c_str(), "data", revoked);
  if (!object) qor_out_of_memory();
  return object;
}

// Both arrays, or an exception for a malformed command.
void read_certificates(const PListDict &command, json_t *certificates, json_t *crl) {
  // An exception can leave both arrays partly filled; the caller owns them and stores them only
  // after a normal return.
  for (const PListNode &certificate : elements(command, "Certificates")) {
    if (certificate.type != PLIST_DATA) malformed("certificate");
    append(certificates, json_string(base64(certificate.text).c_str()));
  }
  for (const PListNode &issuer : elements(command, "CertificateRevocationList")) {
    if (issuer.type != PLIST_DICT) malformed("revocation list");
    json_t *object = issuer_object(issuer.dict);
    if (!object) malformed("issuer without revoked certificates");
    append(crl, object);
  }
}

}  // namespace

// The clock is required, the list is not: a missing or non-array "Policies" still reaches the
// machine as an empty list. Elements that are no dictionary or lack either text are dropped, so
// three entries of which one has no hash arrive as two.
int mdm_cmd_set_policies(const PListDict &command, const mdm_command_t *cmd, MachineBase *machine,
                         PListNode **results) {
  return guarded([&]() -> int {
    std::string clock;
    if (!mdm_read_string(command, "PolicyCatalogueClock", &clock)) return MDM_CMD_FAILED;
    MdmPolicyList policies;
    const auto listed = command.find("Policies");
    if (listed != command.end() && listed->second.type == PLIST_ARRAY) {
      for (const PListNode &element : listed->second.array) {
        if (element.type != PLIST_DICT) continue;
        std::string agent_uuid;
        std::string hash;
        if (mdm_read_string(element.dict, "AgentUUID", &agent_uuid) &&
            mdm_read_string(element.dict, "PolicyHash", &hash))
          policies.emplace_back(std::move(agent_uuid), std::move(hash));
      }
    }
    // The acknowledgement is added and broadcast before the machine starts on the policies. The
    // broadcast's result is ignored; the handler answers with the machine's code alone.
    mdm_add_result_ack(results, cmd);
    mdm_broadcast_plist(results, cmd->client_id, 0, 0);
    return machine->SetPolicies(results, cmd, clock.c_str(), policies);
  });
}

int mdm_cmd_set_policy_data(const PListDict &command, const mdm_command_t *cmd,
                            MachineBase *machine, PListNode **results) {
  return guarded([&]() -> int {
    std::string hash;
    std::string data;
    if (!mdm_read_string(command, "PolicyHash", &hash) ||
        !mdm_read_data(command, "PolicyData", &data))
      return MDM_CMD_FAILED;
    // The machine reads the data as a terminated text.
    if (!data.empty()) data.push_back('\0');
    // The length counts the added NUL: 10 bytes of data are passed as 11, empty data as 0. Both
    // buffers end with this call.
    return machine->SetPolicyData(results, cmd, hash.c_str(), data.data(),
                                  static_cast<u32>(data.size()));
  });
}

int mdm_cmd_set_certificates(const PListDict &command, const mdm_command_t *cmd, MachineBase *,
                             PListNode **results) {
  if (!itype_has_sva(1)) return MDM_CMD_UNSUPPORTED;
  return guarded([&]() -> int {
    json_t *certificates = new_array();
    json_t *crl = new_array();
    int code = MDM_CMD_FAILED;
    try {
      read_certificates(command, certificates, crl);
      // Just 0 means stored. Without a connector (1) or after a refusal (2) no acknowledgement is
      // added and the code stays MDM_CMD_FAILED.
      if (mdm_settings_store_certificates(certificates, crl) == 0) {
        mdm_add_result_ack(results, cmd);
        code = MDM_CMD_REPLY;
      }
    } catch (...) {
      // Releases the arrays, then passes the exception on so that guarded can log it.
      json_decref(certificates);
      json_decref(crl);
      throw;
    }
    json_decref(certificates);
    json_decref(crl);
    return code;
  });
}

// Returns 0 when stored, 1 without a connector and 2 when the engine refused the values. The
// caller keeps its references to both arrays, since the O format adds its own.
int mdm_settings_store_certificates(json_t *ca_certificates, json_t *crl) {
  if (!ce_mdm) return 1;
  // The two members by their own paths: the connector's other settings
  // stay as they are.
  json_t *values = json_pack("{s:O, s:O}", "plugins.mdm.settings.ca_certificates",
                             ca_certificates, "plugins.mdm.settings.certificate_revocation_list",
                             crl);
  if (!values) qor_out_of_memory();
  json_t *error = rpc_api_screen_values_set(values, 0);
  if (!error) return 0;
  // JSON_ENCODE_ANY also admits an error that is neither object nor array; json_dumps may still
  // return null, which is logged as an empty text.
  char *text = json_dumps(error, JSON_ENCODE_ANY | JSON_COMPACT);
  const EventLogArg param("Param", "plugins.mdm.settings");
  const EventLogArg reason("Reason", text ? text : "");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSettingsRefusedEvent, &param,
                  &reason);
  free(text);
  json_decref(error);
  return 2;
}
