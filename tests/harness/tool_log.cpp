// Reads the tool recorders' JSON-lines log and writes their control files.
#include "tests/harness/tool_log.h"

#include <jansson.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// The recorder carries bytes as latin-1 code points.
std::string bytes_of(json_t *text) {
  // Code points up to U+00FF take at most two UTF-8 bytes, so a lead byte gives the top two bits
  // and its follower the low six: C3 A9 becomes (3 << 6) | 0x29 = E9. A value that is not a string
  // gives an empty result.
  std::string out;
  const char *utf8 = json_string_value(text);
  if (!utf8) return out;
  const size_t length = json_string_length(text);
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (i + 1 < length) {
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    }
  }
  return out;
}

std::string log_path() { return tool_recorders_root() + "/log"; }

}  // namespace

std::string tool_recorders_root() {
  const char *root = getenv("TROV_SANDBOX_TOOLS");
  return root ? root : "";
}

bool tool_recorder_set(const std::string &tool, const std::string &name, const std::string &text) {
  // No slash is put between root and tool, so tool must bring its own leading one.
  std::ofstream out(tool_recorders_root() + tool + "/" + name, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing before the test makes a failed write count, as well as a failed open.
  return static_cast<bool>(out.flush());
}

void tool_recorder_reset(const std::string &tool) {
  // A file that does not exist is no error here, since unlink's result is ignored.
  for (const char *name : {"mode", "stdout", "status", "input", "runs", "runs.count"})
    unlink((tool_recorders_root() + tool + "/" + name).c_str());
}

std::vector<RecordedRun> tool_log_runs() {
  std::vector<RecordedRun> runs;
  std::ifstream in(log_path(), std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    json_error_t error;
    // Without JSON_ALLOW_NUL, jansson rejects a line whose strings hold an escaped NUL byte.
    json_t *record = json_loadb(line.data(), line.size(), JSON_ALLOW_NUL, &error);
    if (!record) break;
    RecordedRun run;
    run.tool = bytes_of(json_object_get(record, "tool"));
    size_t index;
    json_t *value;
    json_array_foreach(json_object_get(record, "argv"), index, value) {
      run.argv.push_back(bytes_of(value));
    }
    const char *key;
    json_object_foreach(json_object_get(record, "env"), key, value) {
      run.env[key] = bytes_of(value);
    }
    json_t *input = json_object_get(record, "stdin");
    // Tells empty input (a string) from input that was not read; both leave input empty.
    run.input_read = json_is_string(input);
    run.input = bytes_of(input);
    run.input_ended = json_is_true(json_object_get(record, "input_ended"));
    // The values fetched above are borrowed from record, so it is released only after they are
    // copied.
    json_decref(record);
    runs.push_back(run);
  }
  return runs;
}

void tool_log_clear() { std::ofstream(log_path(), std::ios::trunc); }
