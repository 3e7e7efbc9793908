// "Reset ZAL configuration" and the management agent's installation form:
// the agent's state from its status page, the reset through the VM
// settings script, and the answer to the agent's certificate question.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "syscon/agent_page.h"
#include "syscon/console_settings.h"
#include "syscon/screens/agent_install.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/form_layout.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/text_checks.h"
#include "syscon/vmset.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/reactions.h"
#include "syscon/widgets/text.h"

namespace {

// Shows the agent's state in the status pane and resets its settings through the VM settings
// script. agent_reset_action runs the script once; if the result is one of the two VMSET_ASK
// codes, it passes the same output and error buffers to agent_install_dialog, which collects the
// server and credentials and runs the script again. During that second run agent_install_feed
// watches the output and answers the certificate question, keeping its state in an
// agent_install_ctx on the dialog's stack. Any nonzero final result ends in report_reset_failure,
// and the action frees both buffers.
constexpr u32 kEventScriptFailed = 0x15100185;
constexpr int kDefaultAgentPort = 2222;
constexpr int kInstallTimeoutSeconds = 180;
constexpr const char kCertificateDetails[] = "Received Server certificate details:";
constexpr const char kCertificateQuestion[] = "Do you accept server certificate";
constexpr const char *kCertificatePrefixes[] = {"Subject:", "Issuer:", "Fingerprint:"};

enum : int { CERTIFICATE_ACCEPTED = 0, CERTIFICATE_REFUSED = 2 };

// A missing buffer reads as empty text, so callers need no null check of their own.
std::string text_of(const buffer *output) {
  return output ? std::string(BufferData(output), BufferLength(output)) : std::string();
}

// Control characters of a line from a remote server shown as '?'.
std::string printable(std::string line) {
  // Without the cast, a byte such as 0xC3 would be -61 where char is signed and would count as a
  // control character, turning UTF-8 letters into question marks.
  for (char &c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return line;
}

}  // namespace

// What agent_install_feed keeps between its calls during one run. lines gathers the certificate
// lines until the question is asked, and answer means something only once answered is true.
struct agent_install_ctx {
  MessageBox *notice;
  Screen *view;
  std::vector<std::string> lines;
  bool answered;
  int answer;
};

// The server of the run that asked for the form: "host:port" on the line
// "ZAL_HOST_PORT:"; the port is 2222 when missing or out of range.
void agent_server_from_output(const buffer *out, std::string *host, int *port) {
  // Both results get their defaults first, so each early return below leaves a defined pair: an
  // empty host, or a host with port 2222.
  host->clear();
  *port = kDefaultAgentPort;
  const std::string text = text_of(out);
  size_t length = 0;
  const char *value = text_line_value(text.c_str(), "ZAL_HOST_PORT:", &length);
  if (!value) return;
  const std::string line(value, length);
  // The first colon splits the line: "mgmt.example:port:8443" gives the host "mgmt.example" and
  // the digits "port:8443", which fail the check below and leave the port at 2222.
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return;
  *host = line.substr(0, colon);
  const std::string digits = line.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return;
  // With at most five digits the largest value is 99999, so atoi cannot overflow; 70000 gets this
  // far and is turned down by the range check.
  const int number = atoi(digits.c_str());
  if (number >= 1 && number <= 65535) *port = number;
}

// Looks at the whole output gathered so far on each call, so it copes with text arriving in
// pieces: it returns until both the details heading and the question are there. Once answered is
// set, further calls do nothing, and the administrator is asked only once per run.
void agent_install_feed(int input_fd, RunCmdSyncC *run) {
  auto *ctx = static_cast<agent_install_ctx *>(run->feed_arg);
  if (!run->out || !*run->out || ctx->answered) return;
  const std::string output = text_of(*run->out);
  if (output.find(kCertificateDetails) == std::string::npos) return;
  for (const char *prefix : kCertificatePrefixes) {
    bool collected = false;
    // The output is searched from its start each time, so a prefix already collected must be
    // skipped or its line would be added again on the next call.
    for (const std::string &line : ctx->lines)
      collected |= line.compare(0, strlen(prefix), prefix) == 0;
    const size_t at = output.find(prefix);
    if (collected || at == std::string::npos) continue;
    // The line ends at a carriage return or a newline, whichever comes first: "Subject:
    // CN=a\r\nIssuer: b" yields "Subject: CN=a". Without either, the rest of the output is taken.
    const size_t end = output.find_first_of("\r\n", at);
    ctx->lines.push_back(printable(output.substr(at, end == std::string::npos ? end : end - at)));
  }
  if (output.find(kCertificateQuestion) == std::string::npos) return;
  // The waiting notice makes room for the question and comes back afterwards, since the
  // installation is still running.
  if (ctx->notice) ctx->notice->Hide();
  MessageBox question;
  question.Init(ctx->view, "Zorv Overseer server certificate", "Do you accept this certificate?",
                (1u << BUTTON_NO) | (1u << BUTTON_YES), BUTTON_NO, ERROR_MBOX_ATTRS, 35, 60, true);
  for (const std::string &line : ctx->lines) question.AddText(line.c_str());
  // Any result other than the Yes button counts as a refusal.
  const bool accepted = question.Run() == BUTTON_YES;
  question.Destroy();
  if (ctx->notice) ctx->notice->Show();
  const char *answer = accepted ? "y\n" : "n\n";
  if (input_fd >= 0) {
    // A signal can interrupt the write before a byte is sent, so EINTR is retried; other errors
    // are not.
    while (write(input_fd, answer, 2) < 0 && errno == EINTR) {
    }
  }
  // Recorded even when input_fd is negative and nothing was written. agent_install_dialog reads
  // the answer after the run to tell a refusal from other failures.
  ctx->answered = true;
  ctx->answer = accepted ? CERTIFICATE_ACCEPTED : CERTIFICATE_REFUSED;
  ctx->lines.clear();
}

int agent_install_dialog(Screen *view, buffer **out, buffer **err, bool ask_server) {
  Dialog dialog;
  dialog.Init(view, "Zorv Overseer agent installation", (1u << BUTTON_CANCEL) | (1u << BUTTON_OK),
              BUTTON_OK, SET_DIALOG_ATTRS, 0);
  dialog.content->Add(new Text("Please enter information for Zorv Overseer installation",
                               SET_DIALOG_LABEL_ATTRS.enabled, 40, 0));
  dialog.content->Add(new Space(0, 1));
  // Both stay null when the server is not asked for; the checks and agent_args further down treat
  // null as "not given".
  EditBox *host = nullptr;
  NumBox *port = nullptr;
  WindowList *windows = &view->windows;
  if (ask_server) {
    std::string server;
    int server_port;
    // The earlier run's output has to be read here, before vmset_run appends the new run's output
    // to the same buffer.
    agent_server_from_output(out ? *out : nullptr, &server, &server_port);
    host = new EditBox(SET_DIALOG_EDITBOX_ATTRS, false, 30, server.c_str());
    port = new NumBox(SET_DIALOG_EDITBOX_ATTRS, 30, server_port, 1, 65535);
    dialog.content->Add(new Label("Connection to the server:", SET_DIALOG_LABEL_ATTRS));
    dialog.content->Add(new Space(0, 1));
    dialog.content->Add(form_columns(windows, {"Hostname:", "Port:"}, {host, port}));
    dialog.content->Add(new Space(0, 1));
  }
  auto *user = new EditBox(SET_DIALOG_EDITBOX_ATTRS, false, 30, "Administrator");
  auto *password = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 30, nullptr);
  auto *show =
      new CheckBox("Show password", false, SET_DIALOG_CBOX_ATTRS, react_show_typed_text, password);
  dialog.content->Add(new Label("Webconsole credentials:", SET_DIALOG_LABEL_ATTRS));
  dialog.content->Add(new Space(0, 1));
  dialog.content->Add(form_columns(windows, {"Username:", "Password:"}, {user, password, show}));
  // A failed check shows its box and runs the same dialog again; the loop is left only with a
  // non-empty username and, if asked for, a non-empty host.
  for (;;) {
    if (dialog.Run() != BUTTON_OK) {
      // Cancelling returns 0, which agent_reset_action takes as success, so no failure box
      // follows.
      password->Wipe();
      dialog.Destroy();
      return 0;
    }
    if (!*user->GetText())
      show_error_box(view, "Invalid username entered", "Please type a non-empty username");
    else if (host && !*host->GetText())
      show_error_box(view, "Invalid host entered", "Please enter a non-empty host name");
    else
      break;
  }
  // agent_args holds bare pointers into these strings, so they must outlive the vmset_run call.
  // The password is copied out and its box wiped at once; the copy is wiped as soon as the run is
  // over.
  const std::string host_text = host ? host->GetText() : "", port_text = port ? port->digits() : "";
  const std::string user_text = user->GetText();
  std::string secret = password->GetText();
  password->Wipe();
  const agent_args agent = {host ? host_text.c_str() : nullptr, port ? port_text.c_str() : nullptr,
                            user_text.c_str(), secret.c_str()};
  MessageBox notice;
  notice.Init(view, "Installing Zorv Overseer agent",
              "Please wait for Zorv Overseer agent to be installed", 0, -1, WAIT_MBOX_ATTRS, 40, 50,
              false);
  // Show returns without waiting for a key, unlike Run, so the notice stays up while vmset_run
  // blocks.
  notice.Show();
  agent_install_ctx ctx = {&notice, view, {}, false, CERTIFICATE_ACCEPTED};
  const int result = vmset_run(out, err, true, true, false, VMSET_APPLY, nullptr, &agent,
                               agent_install_feed, &ctx, kInstallTimeoutSeconds);
  wipe_string(&secret);
  notice.Hide();
  notice.Destroy();
  // After a refusal the script's own error text is replaced by a plain reason, which the caller
  // then displays. The buffer is created here if the run left none.
  if (result != 0 && ctx.answered && ctx.answer == CERTIFICATE_REFUSED && err) {
    if (!*err) *err = BufferNew(64);
    if (*err) {
      BufferClear(*err);
      static const char kRefused[] = "Server certificate was not accepted";
      BufferAppend(*err, kRefused, sizeof kRefused - 1);
    }
  }
  dialog.Destroy();
  return result;
}

namespace {

// One key's items of the status page, indented, without "OK" cells.
void add_status_section(CfgView *view, const char *page, const char *key, int max) {
  std::vector<std::string> items;
  // A key that is missing from the page or has no items leaves no label behind.
  if (!status_html_items(page, key, &items) || items.empty()) return;
  const AttrPair attrs = view->StatusAttrs();
  const std::string label = std::string(key) + ":";
  view->AddStatus(new Panel(&view->windows, AlignLeft, true,
                            {new Space(2, 1), new Label(label.c_str(), attrs)}));
  int taken = 0;
  for (const std::string &item : items) {
    // A max of 0 means no limit. "OK" cells count towards the limit although they are not shown:
    // with max 1 and the items "OK" and "late", only the label appears.
    if (max >= 1 && taken >= max) break;
    taken++;
    if (item == "OK") continue;
    // The width is reduced by the four columns of indentation in front of the text.
    auto *text = new Text(printable(item).c_str(), attrs.enabled, view->StatusWidth() - 4, 0);
    view->AddStatus(new Panel(&view->windows, AlignLeft, true, {new Space(4, 1), text}));
  }
}

void report_reset_failure(Screen *view, const buffer *err) {
  const std::string reason = text_of(err);
  if (err) {
    EventLogArg arg("Reason", reason.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventScriptFailed, &arg);
  }
  MessageBox box;
  box.Init(view, "Zorv Overseer agent settings reset failed",
           "Failed to reset Zorv Overseer agent settings.", 1u << BUTTON_OK, BUTTON_OK,
           ERROR_MBOX_ATTRS, 0, 60, false);
  box.AddBlank();
  const std::vector<std::string> lines = text_split_lines(reason.c_str());
  if (lines.empty()) box.AddText("unknown error.");
  for (const std::string &line : lines) box.AddText(line.c_str());
  box.Run();
  box.Destroy();
}

}  // namespace

void agent_reset_status(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  const AttrPair attrs = view->StatusAttrs();
  view->ClearStatus();
  view->AddStatus(new Text(
      "Reset Zorv Overseer agent settings to the defaults specified in virtual machine parameters",
      attrs.enabled, view->StatusWidth(), 0));
  char page[4096];
  // If the status page cannot be read, the pane shows only the description above.
  if (agent_status_read(page, sizeof page)) {
    view->AddStatus(new Space(0, 1));
    view->AddStatus(new Label("Current agent status:", attrs));
    add_status_section(view, page, "Last successful replication", 1);
    add_status_section(view, page, "Last replication", 1);
    const bool certificate_ok = status_html_has_ok(page, "Peer certificate") >= 1;
    const std::string certificate =
        std::string("Peer certificate: ") + (certificate_ok ? "OK" : "ERROR");
    view->AddStatus(new Panel(&view->windows, AlignLeft, true,
                              {new Space(2, 1), new Label(certificate.c_str(), attrs)}));
    add_status_section(view, page, "Replication security", 0);
  }
  view->ShowStatus();
}

void agent_reset_action(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  MessageBox question;
  question.Init(view, "Reset settings of Zorv Overseer agent",
                "Do you want to reset Zorv Overseer agent settings to the VM defaults?",
                (1u << BUTTON_NO) | (1u << BUTTON_YES), BUTTON_NO, ZAL_MBOX_ATTRS, 35, 55, true);
  const bool yes = question.Run() == BUTTON_YES;
  question.Destroy();
  if (!yes) return;
  MessageBox notice;
  notice.Init(view, "Applying Zorv Overseer agent settings",
              "Please wait for Zorv Overseer agent settings to be applied", 0, -1, WAIT_MBOX_ATTRS,
              40, 50, false);
  notice.Show();
  // The first run's output is kept for the form, which finds the server in it; freeing has to wait
  // until the failure report has read err.
  buffer *out = nullptr, *err = nullptr;
  int result = vmset_run(&out, &err, true, true, false, VMSET_APPLY, nullptr, nullptr, nullptr,
                         nullptr, 0);
  notice.Hide();
  notice.Destroy();
  // These two results are requests for the form rather than failures, so the form's own result
  // replaces them before the check for an error.
  if (result == VMSET_ASK_AGENT_WITH_SERVER || result == VMSET_ASK_AGENT)
    result = agent_install_dialog(view, &out, &err, result == VMSET_ASK_AGENT_WITH_SERVER);
  if (result != 0) report_reset_failure(view, err);
  BufferFree(out);
  BufferFree(err);
}
