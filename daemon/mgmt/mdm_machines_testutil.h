// A machine for tests and fuzz targets that records every command
// operation it gets and answers a chosen code; an operation named in
// `throw_on` throws instead (a standard exception, or a plain text when
// `throw_text` is set).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/mgmt/mdm_machines.h"
#include "daemon/settings/sched_task.h"
#include "platform/btree.h"

// Stands in for a real machine and keeps what it was asked to do. The operations go through
// Record, which throws or appends a RecordedCall; the operation then fills in its own arguments
// and returns `answer`. RequiresTargets alone leaves no record and reports the constructor's
// value. Set `answer`, `throw_on` and `throw_text` before running the code under test, then read
// `calls` in order. Arguments are copied into strings and lists, so the records outlive the
// command that carried them.
struct RecordedCall {
  std::string operation;
  std::string agent_uuid;
  std::string command_uuid;
  std::vector<std::string> targets;
  std::vector<std::string> excludes;
  std::string profile;
  std::string user;
  i64 number = 0;  // readonly, clear cache, time or data length
  std::string text;  // the clock or the policy hash
  std::string data;
  MdmPolicyList policies;
};

class RecordingMachine : public MachineBase {
 public:
  explicit RecordingMachine(bool requires_targets) : requires_targets_(requires_targets) {}

  std::vector<RecordedCall> calls;
  int answer = 0;
  std::string throw_on;
  bool throw_text = false;

  void ReportQuarantine() override { Record("ReportQuarantine", nullptr); }
  int Upload(const char *, const char *, const char *, const char *, const char *, const char *,
             char *, size_t) override {
    Record("Upload", nullptr);
    return answer;
  }
  int Scan(PListNode **, const mdm_command_t *cmd, JsonUscanArgs *args, int) override {
    // The reference points into `calls` and the next recorded call may move the elements, so it is
    // filled in at once and never kept.
    RecordedCall &call = Record("Scan", cmd);
    call.targets.assign(args->targets.items, args->targets.items + args->targets.count);
    // Excludes are recorded in the tree's own order, which need not be the order they were added
    // in.
    for (btree_node *node = BtreeFirst(args->excludes); node; node = BtreeNext(node))
      call.excludes.emplace_back(static_cast<const char *>(node->data));
    // A null pointer is recorded as "(none)", so a test can tell it from an empty text.
    call.profile = args->profile ? args->profile : "(none)";
    call.user = args->log_user ? args->log_user : "(none)";
    call.number = args->readonly;
    return answer;
  }
  int Update(PListNode **, const mdm_command_t *cmd, u32 clear_cache) override {
    Record("Update", cmd).number = clear_cache;
    return answer;
  }
  int RollbackUpdate(PListNode **, const mdm_command_t *cmd, i64 time) override {
    Record("RollbackUpdate", cmd).number = time;
    return answer;
  }
  int ExportConfiguration(PListNode **, const mdm_command_t *cmd) override {
    Record("ExportConfiguration", cmd);
    return answer;
  }
  int SetPolicy(PListNode **, const mdm_command_t *cmd, const void *data, u32 length) override {
    RecordedCall &call = Record("SetPolicy", cmd);
    // Copies by length, not up to a NUL: a text handed over with its terminator is recorded one
    // byte longer than it reads.
    call.data.assign(static_cast<const char *>(data), length);
    call.number = length;
    return answer;
  }
  int SetPolicies(PListNode **, const mdm_command_t *cmd, const char *clock,
                  const MdmPolicyList &policies) override {
    RecordedCall &call = Record("SetPolicies", cmd);
    call.text = clock;
    call.policies = policies;
    return answer;
  }
  int SetPolicyData(PListNode **, const mdm_command_t *cmd, const char *hash, const void *data,
                    u32 length) override {
    RecordedCall &call = Record("SetPolicyData", cmd);
    call.text = hash;
    call.data.assign(static_cast<const char *>(data), length);
    call.number = length;
    return answer;
  }
  void AnnounceLog(const mdm_command_t *cmd, int log_kind, const char *path) override {
    RecordedCall &call = Record("AnnounceLog", cmd);
    call.number = log_kind;
    call.text = path ? path : "(none)";
  }
  void ReportStatus() override { Record("ReportStatus", nullptr); }
  bool RequiresTargets() override { return requires_targets_; }

 private:
  // The throw comes before the append, so an operation that throws leaves no entry in `calls`.
  RecordedCall &Record(const char *operation, const mdm_command_t *cmd) {
    // Compares texts, not pointers; the empty default matches no operation name, so nothing throws
    // unless a test asks for it.
    if (throw_on == operation) {
      if (throw_text) throw "a plain text";
      throw std::runtime_error(std::string(operation) + " broke");
    }
    RecordedCall call;
    call.operation = operation;
    if (cmd) {
      call.agent_uuid = cmd->agent_uuid ? cmd->agent_uuid : "(none)";
      call.command_uuid = cmd->command_uuid ? cmd->command_uuid : "(none)";
    }
    calls.push_back(std::move(call));
    return calls.back();
  }

  bool requires_targets_;
};
