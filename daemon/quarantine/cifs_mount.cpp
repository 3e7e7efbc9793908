// cifs_mount and cifs_umount (see cifs_mount.h).
#include "daemon/quarantine/cifs_mount.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/buffer.h"
#include "platform/event_log.h"
#include "platform/proc/run_cmd.h"

namespace {

// Builds the command lines for mount and umount as argument vectors, runs them on a terminal of
// their own and logs what fails. A mount goes through the text checks, then makes its temporary
// directory, then runs; during the run cifs_password_feed looks through the collected output and
// types the password. The run and the feed share the prompt record and the output buffer, and both
// hold the password, so both are wiped once the run is over. An unmount takes the directory a
// mount left and removes it afterwards.
constexpr unsigned kEventNoMountPoint = 0x15100041;
constexpr unsigned kEventRemoveFailed = 0x15100042;
constexpr unsigned kEventProgramFailed = 0x1510002b;
constexpr char kSudo[] = "/usr/bin/sudo";
constexpr char kMount[] = "/bin/mount";
constexpr char kUmount[] = "/bin/umount";
constexpr char kPrompt[] = "Password";
// What mount prints fits without the buffer growing.
constexpr size_t kOutputRoom = 64 * 1024;

// A comma would start another mount option.
bool plain_text(const std::string &text) {
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they would be
  // negative and fall under 0x20.
  for (const unsigned char c : text)
    if (c == ',' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// The set covers host names and bracketed IPv6 addresses. A slash is outside it, so the server
// text cannot add a path part to the address.
bool host_text(const char *text) {
  if (!text || !*text) return false;
  for (const char *p = text; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr(".-_:[]", *p)) return false;
  return true;
}

// One path part only: "up$" passes and "a/b" does not. A space needs no quoting, since the address
// travels as a single argument.
bool share_text(const char *text) {
  if (!text || !*text) return false;
  for (const char *p = text; *p; ++p)
    if (!isalnum(static_cast<unsigned char>(*p)) && !strchr(".-_$ ", *p)) return false;
  return true;
}

// rmdir takes only an empty directory that is not in use, so a share still mounted there keeps its
// files and the failure is logged.
void remove_mount_point(const char *dir) {
  if (rmdir(dir) == 0) return;
  EventLogArgErrno reason("Reason", errno);
  EventLogArg where("Dir", dir);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventRemoveFailed, &reason, &where);
}

// For log lines only: nothing is quoted, so an argument with a space looks like two.
std::string join(const std::vector<std::string> &args) {
  std::string text;
  for (const std::string &a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// args is a copy because argv needs writable characters; its strings must stay in place until Run
// returns. Without a prompt no feed is set and nothing is typed.
int run_in_terminal(std::vector<std::string> args, buffer **out, CifsPrompt *prompt) {
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  RunCmdSyncC run;
  run.argv = argv.data();
  run.pty = true;
  run.kill_with_term = true;
  run.out = out;
  if (prompt) {
    run.feed = cifs_password_feed;
    run.feed_arg = prompt;
  }
  return run.Run();
}

// The real uid decides here, while the uid and gid mount options come from the effective ids. The
// "--" ends sudo's own options.
std::vector<std::string> privileged(std::vector<std::string> args) {
  if (getuid() != 0) args.insert(args.begin(), {kSudo, "--"});
  return args;
}

// The collected output without any copy of the password, for "Reason".
std::string scrubbed_output(buffer *out, const char *password) {
  std::string text = out ? std::string(BufferData(out), BufferLength(out)) : std::string();
  // Each search starts again at the front, because an erase can join two sides into a new copy:
  // with password "ab", "aabb" becomes "ab" and then nothing. An empty password would match
  // forever, hence the test before the loop.
  if (password && *password)
    for (size_t at; (at = text.find(password)) != std::string::npos;) text.erase(at, strlen(password));
  // Erasing moves the rest forward; what it leaves behind the end may still
  // hold parts of the password.
  explicit_bzero(text.data() + text.size(), text.capacity() - text.size());
  return text;
}

// The volatile stores stay even though the string is not read again; plain ones could be optimised
// away.
void wipe(std::string &text) {
  for (char &c : text) *static_cast<volatile char *>(&c) = 0;
}

}  // namespace

bool cifs_mount_options(const char *user, unsigned uid, unsigned gid, char *out, size_t size) {
  const std::string text = user ? user : "";
  const size_t slash = text.find('\\');
  std::string domain, name = text;
  if (slash != std::string::npos) {
    domain = text.substr(0, slash).substr(0, 255);
    name = text.substr(slash + 1);
  }
  // Checked after the split and the 255-byte cut, so the test covers exactly the text that enters
  // the options.
  if (!plain_text(domain) || !plain_text(name)) return false;
  int n;
  // The backslash decides, not the name: "CORP\" gives an empty user= and not the guest form.
  if (slash != std::string::npos)
    n = snprintf(out, size, "domain=%s,user=%s,sec=ntlmssp,uid=%u,gid=%u", domain.c_str(),
                 name.c_str(), uid, gid);
  else if (!name.empty())
    n = snprintf(out, size, "user=%s,sec=ntlmssp,uid=%u,gid=%u", name.c_str(), uid, gid);
  else
    n = snprintf(out, size, "guest,sec=ntlmssp,uid=%u,gid=%u", uid, gid);
  // snprintf returns the length the full text needs, so n equal to size already means a cut text.
  // With 256 bytes, 255 characters are the most accepted.
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool cifs_share_address(const char *server, const char *share, char *out, size_t size) {
  if (!host_text(server) || !share_text(share)) return false;
  const int n = snprintf(out, size, "//%s/%s", server, share);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Keeps no position in the output: each call counts the prompts from the start, so one that
// arrived in two pieces is found once it is complete. With two found and one answered, one answer
// is written.
void cifs_password_feed(int input_fd, RunCmdSyncC *run) {
  auto *prompt = static_cast<CifsPrompt *>(run->feed_arg);
  if (input_fd < 0 || !prompt || !run->out || !*run->out) return;
  // Counted where the output lies: the terminal may have echoed the
  // password into it, and a copy would be one more to wipe.
  const char *at = BufferData(*run->out);
  const char *const end = at + BufferLength(*run->out);
  size_t prompts = 0;
  while ((at = static_cast<const char *>(memmem(at, static_cast<size_t>(end - at), kPrompt,
                                                sizeof kPrompt - 1)))) {
    ++prompts;
    at += sizeof kPrompt - 1;
  }
  for (; prompt->answered < prompts; ++prompt->answered)
    if (write(input_fd, prompt->input, prompt->length) != static_cast<ssize_t>(prompt->length)) return;
}

int cifs_mount(const char *server, const char *share, const char *user, const char *password,
               char *mount_point, size_t size) {
  char address[256], options[256];
  // Comes before the directory is made, so a refusal has nothing to remove and leaves mount_point
  // untouched.
  if (!cifs_share_address(server, share, address, sizeof address) ||
      !cifs_mount_options(user, static_cast<unsigned>(geteuid()), static_cast<unsigned>(getegid()),
                          options, sizeof options))
    return CIFS_E_FAILED;

  // mkdtemp replaces the X characters in place, which is how the path reaches the caller. The
  // template takes 24 bytes with its null.
  snprintf(mount_point, size, "%s", "/tmp/MOUNT_POINT_XXXXXX");
  if (size < sizeof "/tmp/MOUNT_POINT_XXXXXX" || !mkdtemp(mount_point)) {
    EventLogArgErrno reason("Reason", errno);
    EventLogArg where("Dir", mount_point);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNoMountPoint, &reason, &where);
    return CIFS_E_MOUNT_POINT;
  }

  const std::vector<std::string> args =
      privileged({kMount, "-t", "cifs", address, mount_point, "-o", options});
  // Sized once: a string that grew would leave the password behind in the
  // block it outgrew.
  const char *secret = password ? password : "";
  std::string input;
  input.reserve(strlen(secret) + 2);
  input.append(secret).append("\n\x04");
  // Points into input, which must not change or go away before the run ends.
  CifsPrompt prompt{input.data(), input.size(), 0};
  // The output too: the terminal echoes the password when it comes before
  // the program has turned echo off. Without room made here the run makes
  // its own.
  buffer *out = BufferNew(kOutputRoom);
  const int status = run_in_terminal(args, &out, &prompt);
  wipe(input);
  // Must be taken before the output is wiped below.
  std::string reason_text = status == 0 ? std::string() : scrubbed_output(out, password);
  if (out) {
    explicit_bzero(BufferData(out), BufferLength(out));
    BufferFree(out);
  }
  if (status == 0) return CIFS_OK;
  remove_mount_point(mount_point);
  // A negative status is logged as its number even when there is output; a positive one gives the
  // program's output, or its number when that is empty.
  if (status <= 0 || reason_text.empty()) reason_text = std::to_string(status);
  const std::string command = join(args);
  EventLogArg reason("Reason", reason_text.c_str());
  EventLogArg cmd("Cmd", command.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventProgramFailed, &reason, &cmd);
  return CIFS_E_FAILED;
}

int cifs_umount(const char *mount_point) {
  if (!mount_point || !*mount_point) return CIFS_OK;
  const std::vector<std::string> args = privileged({kUmount, mount_point});
  const int status = run_in_terminal(args, nullptr, nullptr);
  // On failure the directory is kept, as the share may still be mounted on it.
  if (status != 0) {
    const std::string number = std::to_string(status), command = join(args);
    EventLogArg reason("Reason", number.c_str());
    EventLogArg cmd("Cmd", command.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventProgramFailed, &reason, &cmd);
    return CIFS_E_FAILED;
  }
  remove_mount_point(mount_point);
  return CIFS_OK;
}
