// A stand-in for the agent programs the daemon starts: it records how it
// was started, then waits, raises a signal or exits as its test asks.
//
// At start it appends one JSON line to the record file:
//   {"argv": [...], "pid": N, "ppid": N, "uid": [real, effective, saved],
//    "gid": [real, effective, saved], "groups": [...]}
//
// Settings, each from an argument or else from the environment; for the
// environment the name with "_<program name>" appended (for example
// FAKE_AGENT_EXIT_trov_scache) wins over the plain one, so one environment
// can give several agents different behaviour:
//   --record=PATH    FAKE_AGENT_RECORD   record file (/run/fake_agent.records)
//   --ignore=SIG     FAKE_AGENT_IGNORE   ignore that signal from the start
//   --delay=SECONDS  FAKE_AGENT_DELAY    wait first; below 0 until a signal ends it
//   --signal=SIG     FAKE_AGENT_SIGNAL   then raise it (a number or a name: TERM, SIGSEGV)
//   --exit=N         FAKE_AGENT_EXIT     else exit with N (0)
// Other arguments are only recorded.
#include <fcntl.h>
#include <grp.h>
#include <libgen.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::string program_name;

std::string json_string(const char *text) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", *p);
      out += escaped;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

template <typename T>
std::string json_numbers(const std::vector<T> &values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<long long>(values[i]));
  }
  return out + "]";
}

// The argument --name=VALUE, else the environment's setting, else NULL.
const char *setting(int argc, char **argv, const char *name, const char *env) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
  const std::string own = std::string(env) + "_" + program_name;
  if (const char *value = getenv(own.c_str())) return value;
  return getenv(env);
}

[[noreturn]] void fail(const char *what, const char *value) {
  fprintf(stderr, "fake_agent: %s: %s\n", what, value);
  exit(125);
}

int signal_number(const char *text) {
  char *end;
  const long number = strtol(text, &end, 10);
  if (*text && !*end) {
    if (number < 1 || number >= NSIG) fail("bad signal", text);
    return static_cast<int>(number);
  }
  if (strncmp(text, "SIG", 3) == 0) text += 3;
  for (int sig = 1; sig < NSIG; ++sig) {
    const char *abbrev = sigabbrev_np(sig);
    if (abbrev && strcmp(abbrev, text) == 0) return sig;
  }
  fail("bad signal", text);
}

void write_record(int argc, char **argv, const char *path) {
  std::string line = "{\"argv\": [";
  for (int i = 0; i < argc; ++i) line += (i ? ", " : "") + json_string(argv[i]);
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0)
    fail("ids", strerror(errno));
  const int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? count : 0);
  if (count > 0 && getgroups(count, groups.data()) != count) fail("groups", strerror(errno));
  line += "], \"pid\": " + std::to_string(getpid()) + ", \"ppid\": " + std::to_string(getppid());
  line += ", \"uid\": " + json_numbers(std::vector<uid_t>{ruid, euid, suid});
  line += ", \"gid\": " + json_numbers(std::vector<gid_t>{rgid, egid, sgid});
  line += ", \"groups\": " + json_numbers(groups) + "}\n";
  // One write on an appending descriptor keeps lines of agents started
  // together whole.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail(path, strerror(errno));
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    fail(path, strerror(errno));
  close(fd);
}

void wait_for(const char *text) {
  char *end;
  const double seconds = strtod(text, &end);
  if (*end || !std::isfinite(seconds)) fail("bad delay", text);
  if (seconds < 0) {
    for (;;) pause();
  }
  timespec left{static_cast<time_t>(seconds),
                static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string own_path = argv[0];
  program_name = basename(own_path.data());
  const char *record = setting(argc, argv, "record", "FAKE_AGENT_RECORD");
  if (const char *ignored = setting(argc, argv, "ignore", "FAKE_AGENT_IGNORE"))
    signal(signal_number(ignored), SIG_IGN);
  write_record(argc, argv, record ? record : "/run/fake_agent.records");
  if (const char *delay = setting(argc, argv, "delay", "FAKE_AGENT_DELAY")) wait_for(delay);
  if (const char *sig = setting(argc, argv, "signal", "FAKE_AGENT_SIGNAL")) {
    const int number = signal_number(sig);
    signal(number, SIG_DFL);
    raise(number);
  }
  const char *code = setting(argc, argv, "exit", "FAKE_AGENT_EXIT");
  return code ? atoi(code) : 0;
}
