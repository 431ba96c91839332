/*
 * Turns a wrapper text into the leading words of an argument vector and appends the recorder to
 * it. The first word is replaced by the path of an executable file, so a missing program shows up
 * while parsing and not at launch.
 */
#include "sim/recorder_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace sim {
namespace {

// The regular file test is needed because directories usually pass X_OK too.
bool is_program(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_program(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element means the current directory: "/usr/bin::/bin" tries ./name second.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (is_program(candidate)) return candidate;
  }
  return "";
}

}  // namespace

// Leaves *words untouched on failure; error may be null.
bool parse_recorder_wrapper(const std::string& text, std::vector<std::string>* words, std::string* error) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  if (out.empty()) {
    if (error) *error = "the recorder wrapper is empty";
    return false;
  }
  const std::string program = find_in_path(out[0]);
  if (program.empty()) {
    if (error) *error = "the recorder wrapper's program " + out[0] + " is not found";
    return false;
  }
  out[0] = program;
  *words = std::move(out);
  return true;
}

std::vector<std::string> recorder_argv(const std::string& recorder, const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(recorder);
  return argv;
}

}  // namespace sim
