// Commands to a running daemon, one class per command-line option that asks
// for one. Each holds its arguments; Run sends its request as the "ctl"
// client (0x2000600), prints what the reply gives and returns the exit
// status. A command without a run of its own reports that and fails.
#pragma once

#include "platform/types.h"

class Command {
 public:
  virtual ~Command() = default;
  // The exit status of the one-shot run.
  virtual int Run(u8 wait_respond);
  // The class name, as the command's messages show it.
  virtual const char *Name() const = 0;
};

class Status : public Command {
 public:
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "Status"; }
};

struct buffer;
// Appends "KEY=TEXT\n" for a status item: KEY "SystemState" (severity 0),
// "WarningAlert" (1), "CriticalAlert" (2), else "UnknownAlert"; TEXT the
// English text of text_id. Nothing for an id without text.
void status_alert_line(buffer *lines, int severity, u32 text_id);
class Update : public Command {
 public:
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "Update"; }
};
class UpdateResume : public Command {
 public:
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "UpdateResume"; }
};
class UpdateIsBlocked : public Command {
 public:
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "UpdateIsBlocked"; }
};
class OSUpdatesAvailCmd : public Command {
 public:
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "OSUpdatesAvailCmd"; }
};
class OSUpdateCmd : public Command {
 public:
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "OSUpdateCmd"; }
};

// Switches a protection feature on or off.
class Antivirus : public Command {
 public:
  explicit Antivirus(bool enable) : enable(enable) {}
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "Antivirus"; }
  const bool enable;
};
class Rtp : public Command {
 public:
  explicit Rtp(bool enable) : enable(enable) {}
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "Rtp"; }
  const bool enable;
};

class UpdateRollback : public Command {
 public:
  explicit UpdateRollback(i64 deadline) : deadline(deadline) {}
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "UpdateRollback"; }
  const i64 deadline;  // seconds since the epoch
};

// A command with one owned text argument (a file name or a request).
class TextCommand : public Command {
 public:
  explicit TextCommand(const char *text);
  ~TextCommand() override;
  char *const text;
};
class ExportSettingsCmd : public TextCommand {
 public:
  using TextCommand::TextCommand;
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "ExportSettingsCmd"; }
};
class ImportSettingsCmd : public TextCommand {
 public:
  using TextCommand::TextCommand;
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "ImportSettingsCmd"; }
};
class MDM : public TextCommand {
 public:
  using TextCommand::TextCommand;
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "MDM"; }
};
// A JSON-RPC request to the configuration engine: through the daemon when
// one runs, else to the engine loaded in this process. Reads print their
// result; only root may send writes (others exit 69).
class JsonRpc : public TextCommand {
 public:
  using TextCommand::TextCommand;
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "JsonRpc"; }
  virtual const char *RequestText();
  virtual void PrintResult(const char *json);
};

class ListenerCmd : public Command {
 public:
  explicit ListenerCmd(u32 mask) : mask(mask) {}
  int Run(u8 wait_respond) override;
  const char *Name() const override { return "ListenerCmd"; }
  const u32 mask;
};

// Reads (query form) or sets the verbosity at a settings path (kept in
// text); the query prints the level as a decimal number.
class Verbose : public JsonRpc {
 public:
  Verbose(const char *path, bool set, u32 level) : JsonRpc(path), query(!set), level(level) {}
  ~Verbose() override;
  const char *RequestText() override;
  void PrintResult(const char *json) override;
  const bool query;
  const u32 level;

 private:
  char *request_ = nullptr;
};
class WebctlVerbose : public Verbose {
 public:
  WebctlVerbose(bool set, u32 level) : Verbose("plugins.webctl.verbose", set, level) {}
  const char *Name() const override { return "WebctlVerbose"; }
};
class DevctlVerbose : public Verbose {
 public:
  DevctlVerbose(bool set, u32 level) : Verbose("plugins.devctl.verbose", set, level) {}
  const char *Name() const override { return "DevctlVerbose"; }
};
class UrlctlVerbose : public Verbose {
 public:
  UrlctlVerbose(bool set, u32 level) : Verbose("plugins.proxy.verbose", set, level) {}
  const char *Name() const override { return "UrlctlVerbose"; }
};
