// The documents sent to the management agents: one property list whose root
// holds the appliance's "SVMUUID", the "Results" of the commands just
// processed and the "Announces" the daemon starts on its own, with the
// builders that append to it. A document is owned by the thread that builds
// it; the builders only append.
#pragma once

#include "daemon/mgmt/plist/plist_node.h"
#include "platform/types.h"

// One management command as the daemon hands it around. The texts are
// borrowed from the request's document; whoever keeps a command beyond the
// request copies them.
struct mdm_command_t {
  const char *agent_uuid;    // empty for the appliance itself
  const char *command_uuid;  // none for announces of request 100
  u32 client_id;             // the kind that sent the command
};

// The all-zero machine UUID that names the appliance itself.
constexpr const char *kMdmLocalAgentUuid = "00000000-0000-0000-0000-000000000000";

// The appliance's machine UUID that every new document carries; the text
// must live as long as the process (empty until set).
void mdm_set_svm_uuid(const char *text);

// Creates the root dictionary with "SVMUUID" when the holder is empty.
void mdm_plist_root(PListNode **holder);

// Result entries {"AgentUUID", "CommandUUID", "Status", ...} appended to
// "Results"; each returns 0. The acknowledgement leaves out a null identity.
int mdm_add_result_ack(PListNode **holder, const mdm_command_t *cmd);
int mdm_add_result_member(PListNode **holder, const mdm_command_t *cmd, const char *name,
                          const PListNode *value);
// "ErrorChain" holds one dictionary with "ErrorCode" only when code is not 0
// and "USEnglishDescription" only when a description is given.
int mdm_add_result_error(PListNode **holder, const mdm_command_t *cmd, u32 error_code,
                         const char *description);

// Appends {"AgentUUID", "AnnounceType"} (each left out when null) to
// "Announces" -> the new entry (a dictionary), valid until the next append
// to the document.
PListNode *mdm_add_announce(PListNode **holder, const char *agent_uuid, const char *type);
// An announce with up to six members: each pair whose name is not null
// stores a copy of its value, later pairs replacing earlier ones of the
// same name -> the entry's node.
PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1);
PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1, const char *name2,
                               const PListNode *value2);
PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1, const char *name2,
                               const PListNode *value2, const char *name3,
                               const PListNode *value3);
PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1, const char *name2,
                               const PListNode *value2, const char *name3,
                               const PListNode *value3, const char *name4,
                               const PListNode *value4);
PListNode *mdm_plist_add_entry(PListNode **holder, const char *agent_uuid, const char *type,
                               const char *name1, const PListNode *value1, const char *name2,
                               const PListNode *value2, const char *name3,
                               const PListNode *value3, const char *name4,
                               const PListNode *value4, const char *name5,
                               const PListNode *value5);
PListNode *mdm_plist_add_announce(PListNode **holder, const char *agent_uuid, const char *type,
                                  const char *name1, const PListNode *value1, const char *name2,
                                  const PListNode *value2, const char *name3,
                                  const PListNode *value3, const char *name4,
                                  const PListNode *value4, const char *name5,
                                  const PListNode *value5, const char *name6,
                                  const PListNode *value6);

// The "TaskStatus" announce of cmd: "CommandUUID", "TaskStatus" and, when
// the code is not 0, "ErrorChain" [ {"ErrorCode": code} ].
void mdm_add_task_status(PListNode **holder, const mdm_command_t *cmd, u32 status,
                         u32 error_code);

// Task status values.
enum : u32 {
  MDM_TASK_RUNNING = 0,
  MDM_TASK_FINISHED = 1,
  MDM_TASK_FAILED = 2,
  MDM_TASK_GUEST_FINAL = 4,
};

// The product text id of a status code (0x17000000 for codes without one).
u32 mdm_product_text_id(u32 code);
// Appends {"SubProduct", "Status", "Ids"} to array: the English text of the
// code's product from the translator, "Other" when it has none.
void mdm_build_product_info(PListNode *array, u32 status, u32 code);
