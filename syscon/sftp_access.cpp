// The system tool runs behind "Access system logs".
#include "syscon/sftp_access.h"

#include <cstring>
#include <vector>

#include "platform/proc/run_cmd.h"

namespace {

// Switches SFTP log access on and off by running system tools, and reads the fingerprint of an SSH
// key. Each switch is a list of steps that run in order and stop at the first failure; steps
// already done are not undone. The fingerprint path captures the tool's output and hands it to a
// separate parser that does no input or output, so the parser can be tested alone.
constexpr const char kPasswd[] = "/usr/bin/passwd";
constexpr const char kSshd[] = "/etc/init.d/sshd";
constexpr const char kChkconfig[] = "/sbin/chkconfig";
constexpr const char kKeygen[] = "/usr/bin/ssh-keygen";
constexpr size_t kFingerprintLimit = 255;

struct Step {
  std::vector<std::string> argv;
  // Null means no standard input. The text is borrowed and must live until the steps have run.
  const char *input;
  int failure;  // the result a failure gives; 0: the run's own
};

int run_step(const Step &step, std::string *error) {
  // Copied because run_cmd takes writable char pointers. They point into these strings, so argv
  // must not change until the run is over.
  std::vector<std::string> argv = step.argv;
  std::vector<char *> args;
  for (std::string &arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  buffer *input = nullptr;
  if (step.input) {
    input = BufferNew(strlen(step.input) + 1);
    if (!input || !BufferAppendString(input, step.input)) abort();
  }
  buffer *err = nullptr;
  int result = run_cmd(args.data(), input, nullptr, &err, 0, nullptr, nullptr);
  if (input) {
    // The input may be the account's password, so it is cleared before the memory is given back.
    explicit_bzero(BufferData(input), BufferLength(input));
    BufferFree(input);
  }
  if (result != 0) {
    // When the tool printed nothing, *error keeps whatever the caller had in it.
    if (error && err && BufferLength(err) > 0)
      *error = step.argv[0] + ": " + std::string(BufferData(err), BufferLength(err));
    if (step.failure) result = step.failure;
  }
  BufferFree(err);
  return result;
}

int run_steps(const std::vector<Step> &steps, std::string *error) {
  for (const Step &step : steps)
    if (int result = run_step(step, error)) return result;
  return 0;
}

bool hex_or_colon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
}

}  // namespace

int sftp_enable(const char *password, std::string *error) {
  return run_steps({{{kPasswd, "--stdin", "logs"}, password, 0},
                    {{kSshd, "start"}, nullptr, 0},
                    {{kChkconfig, "sshd", "on"}, nullptr, 0}},
                   error);
}

// The account is locked first, so it stays locked even if stopping sshd then fails.
int sftp_disable(std::string *error) {
  return run_steps({{{kPasswd, "-l", "logs"}, nullptr, 0},
                    {{kSshd, "stop"}, nullptr, 1},
                    {{kChkconfig, "sshd", "off"}, nullptr, 0}},
                   error);
}

// In "2048 3a:4f /key" the digits and one blank are skipped and the scan stops at the next blank,
// giving "3a:4f". The leading digits may be missing, and *fingerprint is untouched when the result
// is false.
bool keygen_fingerprint(const char *output, std::string *fingerprint) {
  const char *at = output;
  while (*at >= '0' && *at <= '9') ++at;
  if (*at != ' ') return false;
  const char *start = ++at;
  while (hex_or_colon(*at)) ++at;
  if (at == start || *at != ' ') return false;
  fingerprint->assign(start, static_cast<size_t>(at - start));
  if (fingerprint->size() > kFingerprintLimit) fingerprint->resize(kFingerprintLimit);
  return true;
}

int ssh_key_fingerprint(const char *pubkey_path, std::string *fingerprint) {
  std::string path = pubkey_path;
  std::vector<std::string> argv = {kKeygen, "-l", "-f", path};
  std::vector<char *> args;
  for (std::string &arg : argv) args.push_back(&arg[0]);
  args.push_back(nullptr);
  buffer *out = nullptr;
  const int result = run_cmd(args.data(), nullptr, &out, nullptr, 0, nullptr, nullptr);
  // Cleared up front so that a failed run or unreadable output leaves an empty text.
  fingerprint->clear();
  int status = result;
  if (result == 0) {
    const std::string text = out ? std::string(BufferData(out), BufferLength(out)) : "";
    status = keygen_fingerprint(text.c_str(), fingerprint) ? 0 : -1;
  }
  BufferFree(out);
  return status;
}
