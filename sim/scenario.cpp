#include "sim/scenario.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace sim {

bool parse_duration_ms(const std::string& text, std::uint64_t* ms) {
  if (text.empty()) return false;
  std::uint64_t total = 0;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    if (j == i) return false;
    const double value = std::strtod(text.substr(i, j - i).c_str(), nullptr);
    size_t k = j;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    const std::string unit = text.substr(j, k - j);
    double factor = 0;
    if (unit == "ms") {
      factor = 1;
    } else if (unit == "s" || unit.empty()) {
      factor = 1000;
    } else if (unit == "m") {
      factor = 60000;
    } else if (unit == "h") {
      factor = 3600000;
    } else {
      return false;
    }
    if (value < 0 || value > 1e7) return false;
    total += static_cast<std::uint64_t>(value * factor + 0.5);
    any = true;
    i = k;
  }
  *ms = total;
  return any;
}

namespace {
const std::set<std::string> kActions = {"power", "drive", "shock", "park", "motion", "button", "avout", "cut", "end"};

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}
}  // namespace

bool parse_scenario(const std::string& text, Scenario* out, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int n = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(n) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++n;
    std::string line = raw.substr(0, raw.find('#'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    const auto words = words_of(line);
    if (words.empty()) continue;
    const std::string& head = words[0];
    if (head == "config") {
      if (words.size() < 2 || line.find('=') == std::string::npos) return fail("config needs KEY=VALUE");
      const size_t start = line.find("config") + 6;
      std::string rest = line.substr(start);
      rest.erase(0, rest.find_first_not_of(" \t"));
      out->config_lines.push_back(rest);
    } else if (head == "language") {
      if (words.size() != 2) return fail("language needs one code, e.g. Eng");
      out->language = words[1];
    } else if (head == "gps") {
      if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return fail("gps on|off");
      out->gps = words[1] == "on";
    } else if (head == "watchdog") {
      // The recorder feeds every 10 s: a shorter timeout would reset a healthy unit.
      std::uint64_t t = 0;
      if (words.size() != 2 || !parse_duration_ms(words[1], &t) || t <= 10000) {
        return fail("watchdog needs a timeout longer than 10s, e.g. 30s");
      }
      out->watchdog_timeout_ms = t;
    } else if (head == "at") {
      if (words.size() < 3) return fail("at TIME ACTION ...");
      Event e;
      if (!parse_duration_ms(words[1], &e.at_ms)) return fail("bad time '" + words[1] + "'");
      e.action = words[2];
      if (!kActions.count(e.action)) return fail("unknown action '" + e.action + "'");
      e.args.assign(words.begin() + 3, words.end());
      e.line = n;
      if (e.action == "power" && (e.args.size() != 1 || (e.args[0] != "on" && e.args[0] != "off"))) {
        return fail("power on|off");
      }
      if ((e.action == "drive" || e.action == "shock") && e.args.size() != 1) return fail(e.action + " needs a value");
      if (e.action == "avout" && (e.args.size() != 1 || (e.args[0] != "on" && e.args[0] != "off"))) {
        return fail("avout on|off");
      }
      if ((e.action == "motion" || e.action == "button")) {
        std::uint64_t d = 0;
        if (e.args.size() != 1 || !parse_duration_ms(e.args[0], &d)) return fail(e.action + " needs a duration");
      }
      out->events.push_back(e);
    } else if (head == "expect") {
      if (words.size() < 2) return fail("expect what?");
      Expectation x;
      x.text = line;
      x.words.assign(words.begin() + 1, words.end());
      x.line = n;
      out->expectations.push_back(x);
    } else {
      return fail("unknown word '" + head + "'");
    }
  }
  std::stable_sort(out->events.begin(), out->events.end(),
                   [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
  return true;
}

}  // namespace sim
