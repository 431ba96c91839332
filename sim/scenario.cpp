#include "sim/scenario.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "sim/card.h"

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

bool parse_clock_offset(const std::string& dir, const std::string& d, std::int64_t* seconds) {
  std::uint64_t ms = 0;
  if ((dir != "behind" && dir != "ahead") || !parse_duration_ms(d, &ms)) return false;
  const auto s = static_cast<std::int64_t>(ms / 1000);
  *seconds = dir == "behind" ? -s : s;
  return true;
}

namespace {
// Whole-word decimal degrees within range.
bool parse_degrees(const std::string& w, double limit, double* out) {
  char* end = nullptr;
  const double v = std::strtod(w.c_str(), &end);
  if (w.empty() || end != w.c_str() + w.size() || !(v >= -limit && v <= limit)) return false;
  *out = v;
  return true;
}

bool parse_position(const std::string& lat, const std::string& lon, double* la, double* lo) {
  return parse_degrees(lat, 90, la) && parse_degrees(lon, 180, lo);
}

const std::set<std::string> kActions = {"power", "drive", "shock", "park", "motion", "button", "avout", "cut",
                                        "card", "sensor", "fix", "clock", "gps", "end"};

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
    } else if (head == "gps" && words.size() >= 2 && words[1] == "at") {
      if (words.size() != 4 || !parse_position(words[2], words[3], &out->gps_lat, &out->gps_lon)) {
        return fail("gps at LAT LON, degrees (-90..90, -180..180)");
      }
      out->gps_start_set = true;
    } else if (head == "gps") {
      if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return fail("gps on|off");
      out->gps = words[1] == "on";
    } else if (head == "card" && words.size() >= 2 && words[1] == "stray") {
      CardStray stray;
      const bool named = words.size() >= 3 && !words[2].empty() && words[2].size() <= 64 &&
                         words[2].find('/') == std::string::npos && words[2] != "." && words[2] != "..";
      if (!named || words.size() > 4 || (words.size() == 4 && !parse_byte_count(words[3], &stray.bytes)) ||
          stray.bytes > (std::uint64_t{1} << 30)) {
        return fail("card stray NAME [SIZE]: a name without '/', at most 1GB");
      }
      stray.name = words[2];
      out->card_strays.push_back(stray);
    } else if (head == "card") {
      if (words.size() != 2 || !parse_card_size(words[1], &out->card_bytes)) {
        return fail("card SIZE, e.g. card 80MB (1MB to 64GB)");
      }
    } else if (head == "clock") {
      if (!out->events.empty()) return fail("clock before the first 'at' (later: at T clock ...)");
      if (words.size() != 3 || !parse_clock_offset(words[1], words[2], &out->clock_offset_s)) {
        return fail("clock behind|ahead DURATION");
      }
      out->clock_set = true;
    } else if (head == "speaker") {
      if (words.size() != 2 || (words[1] != "codec" && words[1] != "any")) return fail("speaker codec|any");
      out->speaker_codec = words[1] == "codec";
    } else if (head == "prompts") {
      if (words.size() != 2 || words[1] != "damaged") return fail("prompts damaged");
      out->prompts_damaged = true;
    } else if (head == "factory") {
      if (words.size() != 2 || words[1] != "test") return fail("factory test");
      out->factory_test = true;
    } else if (head == "watchdog") {
      // The recorder feeds every 10 s: a shorter timeout would reset a healthy unit.
      std::uint64_t t = 0;
      if (words.size() != 2 || !parse_duration_ms(words[1], &t) || t <= 10000) {
        return fail("watchdog needs a timeout longer than 10s, e.g. 30s");
      }
      out->watchdog_timeout_ms = t;
    } else if (head == "holdup") {
      std::uint64_t t = 0;
      if (words.size() != 2 || !parse_duration_ms(words[1], &t) || t == 0) {
        return fail("holdup needs the reserve's length, e.g. holdup 20s");
      }
      out->holdup_ms = t;
    } else if (head == "at") {
      if (words.size() < 3) return fail("at TIME ACTION ...");
      Event e;
      std::string when = words[1];
      if (when.rfind("rec+", 0) == 0) {
        e.after_recording = true;
        when.erase(0, 4);
      }
      if (!parse_duration_ms(when, &e.at_ms)) return fail("bad time '" + words[1] + "'");
      e.action = words[2];
      if (!kActions.count(e.action)) return fail("unknown action '" + e.action + "'");
      e.args.assign(words.begin() + 3, words.end());
      e.line = n;
      if (e.action == "power") {
        std::uint64_t d = 0;
        const bool on_off = e.args.size() == 1 && (e.args[0] == "on" || e.args[0] == "off");
        const bool dip = e.args.size() == 2 && e.args[0] == "dip" && parse_duration_ms(e.args[1], &d) && d > 0;
        if (!e.args.empty() && e.args[0] == "dip" && !dip) return fail("power dip needs a duration, e.g. power dip 1.5s");
        if (!on_off && !dip) return fail("power on|off");
      }
      if ((e.action == "drive" || e.action == "shock") && e.args.size() != 1) return fail(e.action + " needs a value");
      if (e.action == "sensor" && (e.args.size() != 1 || (e.args[0] != "fail" && e.args[0] != "ok"))) {
        return fail("sensor fail|ok");
      }
      if (e.action == "avout" && (e.args.size() != 1 || (e.args[0] != "on" && e.args[0] != "off"))) {
        return fail("avout on|off");
      }
      if ((e.action == "motion" || e.action == "button")) {
        std::uint64_t d = 0;
        if (e.args.size() != 1 || !parse_duration_ms(e.args[0], &d)) return fail(e.action + " needs a duration");
      }
      if (e.action == "card") {
        std::uint64_t d = 0;
        const bool mode = e.args.size() == 1 && (e.args[0] == "readonly" || e.args[0] == "writable");
        const bool stall = e.args.size() == 2 && e.args[0] == "stall" && parse_duration_ms(e.args[1], &d) && d > 0;
        if (!e.args.empty() && e.args[0] == "stall" && !stall) return fail("card stall needs a duration, e.g. card stall 3s");
        if (!mode && !stall) return fail("card readonly|writable");
      }
      if (e.action == "gps" && (e.args.size() != 1 || e.args[0] != "garble")) return fail("at T gps garble");
      if (e.action == "fix" && (e.args.size() != 1 || (e.args[0] != "lost" && e.args[0] != "ok"))) {
        return fail("fix lost|ok");
      }
      if (e.action == "clock") {
        std::int64_t s = 0;
        if (e.args.size() != 2 || !parse_clock_offset(e.args[0], e.args[1], &s)) {
          return fail("clock behind|ahead DURATION");
        }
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
  for (const Event& e : out->events) {
    // A stall holds the recorder's writes whatever the card is made of.
    if (e.action == "card" && e.args[0] != "stall" && out->card_bytes == 0) {
      n = e.line;
      return fail("at T card needs the card to be a file system: add a 'card SIZE' line");
    }
  }
  std::stable_sort(out->events.begin(), out->events.end(), [](const Event& a, const Event& b) {
    if (a.after_recording != b.after_recording) return b.after_recording;
    return a.at_ms < b.at_ms;
  });
  return true;
}

}  // namespace sim
