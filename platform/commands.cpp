#include "platform/commands.h"

#include <charconv>
#include <vector>

namespace platform {

namespace {

std::vector<std::string_view> words_of(std::string_view cmd) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < cmd.size() && cmd[j] != ' ' && cmd[j] != '\t') ++j;
    if (j > i) words.push_back(cmd.substr(i, j - i));
    i = j;
  }
  return words;
}

// A word any shell takes literally.
bool plain_word(std::string_view w) {
  if (w.empty()) return false;
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool parse_simple_killall(std::string_view cmd, int* sig, std::string* name) {
  const std::vector<std::string_view> w = words_of(cmd);
  if (w.size() < 3 || w[0] != "killall" || w[1].size() < 2 || w[1][0] != '-') return false;
  int s = 0;
  const std::string_view num = w[1].substr(1);
  const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), s);
  if (ec != std::errc() || ptr != num.data() + num.size() || s < 1 || s > 64) return false;
  if (!plain_word(w[2]) || w[2][0] == '-') return false;
  // Only output thrown away may follow.
  for (std::size_t i = 3; i < w.size(); ++i) {
    if (w[i] == ">/dev/null" || w[i] == "1>/dev/null" || w[i] == "2>/dev/null" || w[i] == "2>&1") continue;
    if ((w[i] == ">" || w[i] == "1>" || w[i] == "2>") && i + 1 < w.size() && w[i + 1] == "/dev/null") {
      ++i;
      continue;
    }
    return false;
  }
  *sig = s;
  *name = std::string(w[2]);
  return true;
}

std::string_view comm_of_stat(std::string_view stat) {
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  return stat.substr(open + 1, close - open - 1);
}

}  // namespace platform
