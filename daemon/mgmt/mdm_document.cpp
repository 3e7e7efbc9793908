// The builders of the documents sent to the management agents.
#include "daemon/mgmt/mdm_document.h"

#include <atomic>
#include <cstdlib>

#include "engine/translate/translator.h"
#include "platform/language_table.h"

namespace {

// Builds the property lists that go to the agents. The result and announce builders reach their
// array through root_array, which creates the root on first use, so a caller can start with an
// empty holder and append in any order. The announce overloads all end in one function that skips
// unused pairs. The product entries are separate: they go into an array the caller passes and take
// their English text from the translator.
constexpr u32 kEnglishLcid = 0x409;

// Holds the pointer only, not a copy of the text. It is read when a root is created, so a later
// change does not affect documents already begun.
std::atomic<const char *> svm_uuid{""};

// The root's array under key, replacing a value of another kind.
PListArray &root_array(PListNode **holder, const char *key) {
  mdm_plist_root(holder);
  PListNode &member = (*holder)->dict[key];
  // A default-built PListNode serves as the empty array, since no type is set afterwards. If that
  // default became another kind, each call would throw away the entries added before.
  if (member.type != PLIST_ARRAY) member = PListNode();
  return member.array;
}

// Null identities are left out, but empty ones are written, as "" names the appliance. The
// reference points into "Results", so callers must finish the entry before anything else is
// appended.
PListDict &add_result(PListNode **holder, const mdm_command_t *cmd, const char *status) {
  PListDict &entry = plist_array_add_new_dict(root_array(holder, "Results"));
  if (cmd->agent_uuid) plist_dict_set_string(entry, "AgentUUID", cmd->agent_uuid);
  if (cmd->command_uuid) plist_dict_set_string(entry, "CommandUUID", cmd->command_uuid);
  plist_dict_set_string(entry, "Status", status);
  return entry;
}

// Falls back to the fixed identifier when the language table has no row for "en".
u32 english_lcid() {
  const language_row *row = LangFindByLocale("en");
  return row ? LangGetLcid(row) : kEnglishLcid;
}

}  // namespace

// Null becomes "", so the pointer loaded for a new root is never null.
void mdm_set_svm_uuid(const char *text) { svm_uuid.store(text ? text : ""); }

void mdm_plist_root(PListNode **holder) {
  // Makes the call harmless for a document already begun: the root and its "SVMUUID" stay as they
  // are. A new root is allocated here and belongs to whoever owns the holder.
  if (*holder) return;
  PListNode *root = new PListNode;
  root->type = PLIST_DICT;
  plist_dict_set_string(root->dict, "SVMUUID", svm_uuid.load());
  *holder = root;
}

int mdm_add_result_ack(PListNode **holder, const mdm_command_t *cmd) {
  add_result(holder, cmd, "Acknowledged");
  return 0;
}

// Both name and value must be given; unlike the announce pairs, they are used unchecked.
int mdm_add_result_member(PListNode **holder, const mdm_command_t *cmd, const char *name,
                          const PListNode *value) {
  PListDict &entry = add_result(holder, cmd, "Acknowledged");
  plist_dict_set(entry, name, *value);
  return 0;
}

// With code 0 and no description the chain still gets its one dictionary, left empty, so an error
// result never lacks an "ErrorChain".
int mdm_add_result_error(PListNode **holder, const mdm_command_t *cmd, u32 error_code,
                         const char *description) {
  PListDict &entry = add_result(holder, cmd, "Error");
  PListDict &error = plist_array_add_new_dict(plist_dict_child_array(entry, "ErrorChain"));
  if (error_code) plist_dict_set_integer(error, "ErrorCode", error_code);
  if (description) plist_dict_set_string(error, "USEnglishDescription", description);
  return 0;
}

PListNode *mdm_add_announce(PListNode **holder, const char *agent_uuid, const char *type) {
  PListArray &announces = root_array(holder, "Announces");
  PListDict &entry = plist_array_add_new_dict(announces);
  if (agent_uuid) plist_dict_set_string(entry, "AgentUUID", agent_uuid);
  if (type) plist_dict_set_string(entry, "AnnounceType", type);
  return &announces.back();
}

PListNode *mdm_plist_add_announce(PListNode **holder, const char *agent_uuid, const char *type,
                                  const char *name1, const PListNode *value1, const char *name2,
                                  const PListNode *value2, const char *name3,
                                  const PListNode *value3, const char *name4,
                                  const PListNode *value4, const char *name5,
                                  const PListNode *value5, const char *name6,
                                  const PListNode *value6) {
  PListNode *entry = mdm_add_announce(holder, agent_uuid, type);
  const struct {
    const char *name;
    const PListNode *value;
  } pairs[] = {{name1, value1}, {name2, value2}, {name3, value3},
               {name4, value4}, {name5, value5}, {name6, value6}};
  // A pair counts only when both its name and its value are there. Callers use this to drop an
  // optional member by passing a null name, without a separate call.
  for (const auto &pair : pairs)
    if (pair.name && pair.value) plist_dict_set(entry->dict, pair.name, *pair.value);
  return entry;
}

// This and the four overloads below fill the unused pairs with null, which the loop above skips.
// An announce with six members calls mdm_plist_add_announce directly.
PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1) {
  return mdm_plist_add_announce(holder, agent_uuid, type, name1, value1, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
}

PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1, const char *name2,
                               const PListNode *value2) {
  return mdm_plist_add_announce(holder, agent_uuid, type, name1, value1, name2, value2, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1, const char *name2,
                               const PListNode *value2, const char *name3,
                               const PListNode *value3) {
  return mdm_plist_add_announce(holder, agent_uuid, type, name1, value1, name2, value2, name3,
                                value3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1, const char *name2,
                               const PListNode *value2, const char *name3,
                               const PListNode *value3, const char *name4,
                               const PListNode *value4) {
  return mdm_plist_add_announce(holder, agent_uuid, type, name1, value1, name2, value2, name3,
                                value3, name4, value4, nullptr, nullptr, nullptr, nullptr);
}

PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1, const char *name2,
                               const PListNode *value2, const char *name3,
                               const PListNode *value3, const char *name4,
                               const PListNode *value4, const char *name5,
                               const PListNode *value5) {
  return mdm_plist_add_announce(holder, agent_uuid, type, name1, value1, name2, value2, name3,
                                value3, name4, value4, name5, value5, nullptr, nullptr);
}

// The chain is passed every time, but its name is null for code 0, so the empty array is not
// stored. Status 2 with code 5 gives "TaskStatus" 2 and "ErrorChain" [{"ErrorCode": 5}]; status 1
// with code 0 gives no chain.
void mdm_add_task_status(PListNode **holder, const mdm_command_t *cmd, u32 status,
                         u32 error_code) {
  const PListNode command = plist_string(cmd->command_uuid);
  const PListNode task_status = plist_integer(status);
  PListNode chain;
  if (error_code) plist_dict_set_integer(plist_array_add_new_dict(chain.array), "ErrorCode",
                                         error_code);
  mdm_plist_add_entry(holder, cmd->agent_uuid, "TaskStatus", "CommandUUID", &command,
                      "TaskStatus", &task_status, error_code ? "ErrorChain" : nullptr, &chain);
}

// Several status codes share one product: 0x12000003 and 0x12000016 both give 0x17000003. An
// unlisted code still gets an id that the translator can be asked for.
u32 mdm_product_text_id(u32 code) {
  switch (code) {
    case 0x12000003:
    case 0x12000016:
    case 0x12000017:
    case 0x12000018:
      return 0x17000003;
    case 0x1200000A:
    case 0x1200000B:
    case 0x12000014:
    case 0x1410001C:
      return 0x1700000C;
    case 0x12000011:
      return 0x17000006;
    case 0x1200001C:
    case 0x1200001D:
      return 0x17000001;
    default:
      return 0x17000000;
  }
}

// "Ids" receives the status code itself, not the text id: for 0x12000011 the name is looked up
// under 0x17000006, but the entry says 0x12000011. The translator's text belongs to this function
// and is freed once the entry has been filled; freeing null does nothing.
void mdm_build_product_info(PListNode *array, u32 status, u32 code) {
  char *text = translator_get_text_lang(mdm_product_text_id(code), english_lcid());
  PListDict &entry = plist_array_add_new_dict(array->array);
  plist_dict_set_string(entry, "SubProduct", text ? text : "Other");
  plist_dict_set_integer(entry, "Status", status);
  plist_dict_set_integer(entry, "Ids", code);
  free(text);
}
