/*
 * Turns a scenario text into a Scenario of settings, timed events and expectations, or into a list
 * of errors with line numbers. parse_scenario picks a branch by the first word of a line and
 * leaves the finer checks to small helpers that return false or a reason, empty when the words are
 * fine. Rules that span lines are checked after the loop, since lines may come in nearly any
 * order. Events timed from the recording stay relative after parsing; place_recording_times makes
 * them absolute, and scenario_length_ms gives no length until that has happened.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>

#include "core/config.h"
#include "platform/host_card_read_error.h"
#include "sim/card.h"

namespace sim {

// Reads number and unit pairs from left to right and adds them up: for "1m30s" the first pair
// gives 60000 and the second 30000, so *ms becomes 90000. Zero, as in "0s", is accepted, and
// callers that need a real length test for it themselves. *ms is left alone on failure.
bool parse_duration_ms(const std::string& text, std::uint64_t* ms) {
  // Parts from the largest unit down ("1m30s", "1h5m", "2.5s", "500ms"), each
  // unit at most once: "5", "5s5s", "30s1m" and "1.2.3s" are typing slips.
  static const struct {
    const char* name;
    double factor;
  } kUnits[] = {{"h", 3600000}, {"m", 60000}, {"s", 1000}, {"ms", 1}};
  if (text.empty()) return false;
  double total = 0;
  size_t i = 0;
  size_t next_unit = 0;  // the first unit still allowed
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    if (j == i) return false;
    if (j < text.size() && text[j] == '.') {
      const size_t frac = ++j;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j == frac) return false;
    }
    const double value = std::strtod(text.substr(i, j - i).c_str(), nullptr);
    size_t k = j;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    const std::string unit = text.substr(j, k - j);
    // Starting at the first unit still allowed enforces the order: after "30s" next_unit is 3, so
    // a following "1m" finds no match. A missing unit is an empty string and matches none either.
    // The cap of 1e7 on each number keeps even hours at 3.6e13 ms, far inside 64 bits.
    size_t u = next_unit;
    while (u < std::size(kUnits) && unit != kUnits[u].name) ++u;
    if (u == std::size(kUnits) || value > 1e7) return false;
    total += value * kUnits[u].factor;
    next_unit = u + 1;
    i = k;
  }
  *ms = static_cast<std::uint64_t>(total + 0.5);
  return true;
}

bool parse_clock_offset(const std::string& dir, const std::string& d, std::int64_t* seconds) {
  std::uint64_t ms = 0;
  if ((dir != "behind" && dir != "ahead") || !parse_duration_ms(d, &ms)) return false;
  // The offset is cut to whole seconds: "behind 1.5s" gives -1 and "ahead 500ms" gives 0.
  const auto s = static_cast<std::int64_t>(ms / 1000);
  *seconds = dir == "behind" ? -s : s;
  return true;
}

namespace {
// Whole-word decimal degrees within range.
bool parse_degrees(const std::string& w, double limit, double* out) {
  char* end = nullptr;
  const double v = std::strtod(w.c_str(), &end);
  // strtod stops at the first character it cannot use, so end must reach the end of the word. The
  // range is written as a negated inside test because strtod also reads "nan", which fails both
  // comparisons and is thereby refused.
  if (w.empty() || end != w.c_str() + w.size() || !(v >= -limit && v <= limit)) return false;
  *out = v;
  return true;
}

bool parse_position(const std::string& lat, const std::string& lon, double* la, double* lo) {
  return parse_degrees(lat, 90, la) && parse_degrees(lon, 180, lo);
}

// A plain decimal number: digits, at most one point with digits after it; no
// sign, exponent, comma or unit.
bool parse_plain_number(const std::string& w, double* out) {
  // strtod alone would also take "1e3" or "-5", so the shape is checked by hand and the conversion
  // runs on a word that passed. "5." and ".5" are refused, "2.50" is accepted.
  size_t i = 0;
  while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i;
  if (i == 0) return false;
  if (i < w.size() && w[i] == '.') {
    const size_t frac = ++i;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i;
    if (i == frac) return false;
  }
  if (i != w.size()) return false;
  *out = std::strtod(w.c_str(), nullptr);
  return true;
}

// Nine digits at most, so the largest count is 999999999, which fits a 32-bit int.
bool parse_count(const std::string& w) {
  return !w.empty() && w.size() <= 9 &&
         std::all_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Each word here needs its own branch in event_problem: one without a branch would fall through to
// the empty result there and be accepted with whatever arguments follow it.
const std::set<std::string> kActions = {"power", "drive", "shock", "park", "motion", "button", "avout", "cut",
                                        "card", "sensor", "fix", "clock", "gps", "camera", "end"};
const std::set<std::string> kOperators = {">=", "<=", "==", ">", "<", "!="};

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance, letters compared without case.
size_t distance(std::string_view a, std::string_view b) {
  const std::string x = lower(a), y = lower(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[y.size()];
}

// Why the recorder would not take a config.ini line as meant, or "".
std::string config_line_problem(const std::string& line) {
  // The recorder reads config.ini in pieces of 99 characters.
  if (line.size() > 98) return "config line longer than the 98 characters the recorder reads as one";
  std::string_view key, value;
  config_split(line, &key, &value);
  if (line.find('=') == std::string::npos || key.empty()) return "config needs KEY=VALUE";
  const std::string first(key);
  // Looks at the text up to the first blank: for "KEY = 1" that is "KEY", which holds no '=',
  // while "KEY=a b" passes because its blank comes after the sign.
  if (line.substr(0, line.find_first_of(" \t")).find('=') == std::string::npos) {
    return "config KEY=VALUE has no blanks around '=' (the recorder would read '" + first + "' without a value)";
  }
  const char* known = config_key_of(key);
  if (known == nullptr) {
    std::string_view nearest;
    size_t best = SIZE_MAX;
    for (std::string_view k : config_keys()) {
      const size_t d = distance(key, k);
      if (d < best) {
        best = d;
        nearest = k;
      }
    }
    return "config key '" + first + "' is none the recorder reads; the nearest known key is " + std::string(nearest);
  }
  if (value.empty()) return "config " + std::string(known) + " needs a value after '='";
  // Only the user's text is words; every other key is read as a whole number.
  if (std::string_view(known) != "userString") {
    // value[0] exists because an empty value was refused above. A lone "-" starts the scan at its
    // end, and since all_of is true for an empty range, the i < value.size() test is what refuses
    // it.
    size_t i = value[0] == '-' ? 1 : 0;
    const bool whole = i < value.size() && std::all_of(value.begin() + static_cast<std::ptrdiff_t>(i), value.end(),
                                                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!whole) {
      return "config " + std::string(known) + " takes a whole number, e.g. " + known + "=1 (the recorder would read '" +
             std::string(value) + "' as " + std::to_string(std::atoi(std::string(value).c_str())) + ")";
    }
  }
  return "";
}

// Why the words after "expect" are no expectation the summary can check, or "".
std::string expectation_problem(const std::vector<std::string>& w) {
  const std::string& what = w[0];
  if (what == "recordings") {
    static const std::set<std::string> kCategories = {"N", "E", "P", "M", "all"};
    if (w.size() != 4 || !kCategories.count(w[1]) || !kOperators.count(w[2]) || !parse_count(w[3])) {
      return "expect recordings N|E|P|M|all OP COUNT (OP one of >= <= == > < !=, COUNT a whole number), e.g. "
             "expect recordings E >= 1";
    }
  } else if (what == "complete") {
    if (w.size() != 2 || w[1] != "all") return "expect complete all";
  } else if (what == "reboots" || what == "boots" || what == "resets") {
    if (w.size() != 3 || !kOperators.count(w[1]) || !parse_count(w[2])) {
      return "expect " + what + " OP COUNT (OP one of >= <= == > < !=, COUNT a whole number), e.g. expect " + what +
             " == 1";
    }
  } else if (what == "board" || what == "console") {
    if (w.size() < 2) return "expect " + what + " TEXT";
  } else {
    return "expect what? one of recordings, complete, reboots, boots, resets, board, console (not '" + what + "')";
  }
  return "";
}

std::string words_after(const std::vector<std::string>& a) {
  std::string out;
  for (const auto& w : a) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The card's folders "at T card remove FOLDER" may take away.
bool card_folder_removable(const std::string& name) {
  return name == "Record" || name == "System" || name == "Config";
}

// Why the words after "at T ACTION" are not what the action takes, or "".
std::string event_problem(const std::string& action, const std::vector<std::string>& a) {
  auto one_of = [&](const char* x, const char* y) { return a.size() == 1 && (a[0] == x || a[0] == y); };
  std::uint64_t d = 0;
  double v = 0;
  if (action == "power") {
    if (!a.empty() && a[0] == "dip") {
      if (a.size() != 2 || !parse_duration_ms(a[1], &d) || d == 0) return "power dip needs a duration, e.g. power dip 1.5s";
    } else if (!one_of("on", "off")) {
      return "power on|off";
    }
  } else if (action == "drive") {
    // The tests run left to right, so v is compared only after it was read. "50.0" equals its
    // floor and passes, "50.5" does not, and a minus sign already fails in parse_plain_number.
    if (a.size() != 1 || !parse_plain_number(a[0], &v) || v != std::floor(v) || v > 300) {
      return "drive needs one speed in whole km/h (0 to 300), e.g. drive 50" +
             (a.empty() ? std::string() : " (not '" + words_after(a) + "')");
    }
  } else if (action == "shock") {
    if (a.size() != 1 || !parse_plain_number(a[0], &v) || v <= 0 || v > 16) {
      return "shock needs one strength in g above 0 and at most 16, with a decimal point, e.g. shock 2.5" +
             (a.empty() ? std::string() : " (not '" + words_after(a) + "')");
    }
  } else if (action == "park" || action == "cut" || action == "end") {
    if (!a.empty()) return action + " takes nothing after it (not '" + words_after(a) + "')";
  } else if (action == "sensor") {
    if (!one_of("fail", "ok")) return "sensor fail|ok";
  } else if (action == "avout") {
    if (!one_of("on", "off")) return "avout on|off";
  } else if (action == "motion" || action == "button") {
    if (a.size() != 1 || !parse_duration_ms(a[0], &d)) return action + " needs a duration";
  } else if (action == "card") {
    if (!a.empty() && a[0] == "stall") {
      if (a.size() != 2 || !parse_duration_ms(a[1], &d) || d == 0) return "card stall needs a duration, e.g. card stall 3s";
    } else if (!a.empty() && a[0] == "read") {
      // A thread name the recorder gives: letters, digits and '-', at most 15.
      const bool reader = a.size() >= 3 && !a[2].empty() && a[2].size() <= platform::kCardReadErrorReaderMax &&
                          std::all_of(a[2].begin(), a[2].end(), [](char c) {
                            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
                          });
      // The tail is either absent (3 words) or complete (5 words): "read error cut-complete after
      // 300" has "after" in a[3] and the count in a[4], while four words fail. The size tests come
      // first, here and in reader, which keeps the indexes in range.
      const bool after = a.size() == 3 || (a.size() == 5 && a[3] == "after" && parse_count(a[4]));
      if (a.size() < 3 || a[1] != "error" || !reader || !after) {
        return "card read error READER [after N]: READER a thread of the recorder (at most 15 letters, digits, "
               "'-'), N a whole number of its reads, e.g. card read error cut-complete after 300";
      }
    } else if (!a.empty() && a[0] == "remove") {
      if (a.size() != 2 || !card_folder_removable(a[1])) return "card remove Record|System|Config";
    } else if (!one_of("readonly", "writable")) {
      return "card readonly|writable";
    }
  } else if (action == "gps") {
    if (a.size() != 1 || a[0] != "garble") return "at T gps garble";
  } else if (action == "fix") {
    if (!one_of("lost", "ok")) return "fix lost|ok";
  } else if (action == "camera") {
    if (a.size() != 1 || a[0] != "dies") return "camera dies (a camera that never starts: the line 'camera absent')";
  } else if (action == "clock") {
    std::int64_t s = 0;
    if (a.size() != 2 || !parse_clock_offset(a[0], a[1], &s)) return "clock behind|ahead DURATION";
  }
  return "";
}
}  // namespace

// Turns events timed from the recording into absolute ones, beginning at index from: with at_ms
// 4000, an event at rec+5s moves from 5000 to 9000. Clearing after_recording keeps a second call
// from adding the offset again. Events before from keep their places, even when one behind them
// now has a smaller time.
void place_recording_times(std::vector<Event>* events, std::size_t from, std::uint64_t at_ms) {
  for (std::size_t i = from; i < events->size(); ++i) {
    Event& e = (*events)[i];
    if (!e.after_recording) continue;
    e.after_recording = false;
    e.at_ms += at_ms;
  }
  // from may lie past the end, and min then gives an empty range instead of an invalid iterator.
  std::stable_sort(events->begin() + static_cast<std::ptrdiff_t>(std::min(from, events->size())), events->end(),
                   [](const Event& a, const Event& b) { return a.at_ms < b.at_ms; });
}

// Takes the largest time instead of the last element, so the events need not be sorted. An empty
// list gives 0 and true; an event still relative to the recording gives false and leaves *ms
// alone, because its absolute time is not known yet.
bool scenario_length_ms(const std::vector<Event>& events, std::uint64_t* ms) {
  std::uint64_t last = 0;
  for (const Event& e : events) {
    if (e.after_recording) return false;
    last = std::max(last, e.at_ms);
  }
  *ms = last;
  return true;
}

// Compares the first three characters, with case, so a longer word beginning with "Eng" finds ENG
// too; parse_scenario checks the exact length itself. The returned text is static and must not be
// freed, and nullptr means the code has no entry.
const char* language_folder(const std::string& code) {
  static const char* const kMap[][2] = {{"Kor", "KOR"}, {"Eng", "ENG"}, {"Tai", "TWN"}, {"Chi", "CHN"},
                                        {"Rus", "RUS"}, {"Jap", "JPN"}, {"Ger", "GER"}, {"Spa", "SPN"},
                                        {"Fre", "FRE"}, {"Ita", "ITA"}};
  for (const auto& m : kMap) {
    if (code.compare(0, 3, m[0]) == 0) return m[1];
  }
  return nullptr;
}

// Fills *out as lines are accepted and appends to its lists, so the caller should pass a fresh
// Scenario and ignore it when the result is false. *error is written on failure only, with one
// problem per text line.
bool parse_scenario(const std::string& text, Scenario* out, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int n = 0;
  std::vector<std::string> errors;
  // Every line is checked, so that one look at the errors shows them all.
  auto fail = [&](const std::string& why) { errors.push_back("line " + std::to_string(n) + ": " + why); };
  int end_line = 0;
  int fresh_line = 0;
  while (std::getline(in, raw)) {
    ++n;
    // '#' starts a comment anywhere, so neither a config value nor an expectation text can contain
    // one. Stripping '\r' below lets files with Windows line ends parse the same way.
    std::string line = raw.substr(0, raw.find('#'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    const auto words = words_of(line);
    if (words.empty()) continue;
    const std::string& head = words[0];
    if (head == "config") {
      const size_t start = line.find("config") + 6;
      // The rest is cut from the line instead of joined from words, so that runs of blanks inside
      // a value survive.
      std::string rest = line.substr(start);
      rest.erase(0, rest.find_first_not_of(" \t"));
      const std::string problem = words.size() < 2 ? "config needs KEY=VALUE" : config_line_problem(rest);
      if (!problem.empty()) {
        fail(problem);
        continue;
      }
      out->config_lines.push_back(rest);
    } else if (head == "language") {
      if (words.size() != 2 || words[1].size() != 3 || language_folder(words[1]) == nullptr) {
        fail("language needs one code the recorder knows: Kor Eng Tai Chi Rus Jap Ger Spa Fre Ita");
        continue;
      }
      out->language = words[1];
    } else if (head == "gps" && words.size() >= 2 && words[1] == "at") {
      if (words.size() != 4 || !parse_position(words[2], words[3], &out->gps_lat, &out->gps_lon)) {
        fail("gps at LAT LON, degrees (-90..90, -180..180)");
        continue;
      }
      out->gps_start_set = true;
    } else if (head == "gps") {
      if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
        fail("gps on|off");
        continue;
      }
      out->gps = words[1] == "on";
    } else if (head == "card" && words.size() >= 2 && words[1] == "stray") {
      CardStray stray;
      // Refusing '/', "." and ".." keeps the stray a single plain name. Its size is parsed when
      // there is a fourth word, and exactly 1 << 30 bytes still passes.
      const bool named = words.size() >= 3 && !words[2].empty() && words[2].size() <= 64 &&
                         words[2].find('/') == std::string::npos && words[2] != "." && words[2] != "..";
      if (!named || words.size() > 4 || (words.size() == 4 && !parse_byte_count(words[3], &stray.bytes)) ||
          stray.bytes > (std::uint64_t{1} << 30)) {
        fail("card stray NAME [SIZE]: a name without '/', at most 1GB");
        continue;
      }
      stray.name = words[2];
      out->card_strays.push_back(stray);
    } else if (head == "card" && words.size() >= 2 && words[1] == "fresh") {
      if (words.size() != 2) {
        fail("card fresh takes nothing after it");
        continue;
      }
      out->card_fresh = true;
      fresh_line = n;
    } else if (head == "card") {
      if (words.size() != 2 || !parse_card_size(words[1], &out->card_bytes)) {
        fail("card SIZE, e.g. card 80MB (1MB to 64GB)");
      }
    } else if (head == "clock") {
      // An 'at' line that was refused is not in events and so does not count as the first.
      if (!out->events.empty()) {
        fail("clock before the first 'at' (later: at T clock ...)");
      } else if (words.size() != 3 || !parse_clock_offset(words[1], words[2], &out->clock_offset_s)) {
        fail("clock behind|ahead DURATION");
      } else {
        out->clock_set = true;
      }
    } else if (head == "speaker") {
      if (words.size() != 2 || (words[1] != "codec" && words[1] != "any")) {
        fail("speaker codec|any");
        continue;
      }
      out->speaker_codec = words[1] == "codec";
    } else if (head == "prompts") {
      if (words.size() != 2 || words[1] != "damaged") {
        fail("prompts damaged");
        continue;
      }
      out->prompts_damaged = true;
    } else if (head == "camera") {
      if (words.size() != 2 || words[1] != "absent") {
        fail("camera absent (later: at T camera dies)");
        continue;
      }
      out->camera_absent = true;
    } else if (head == "factory") {
      if (words.size() != 2 || words[1] != "test") {
        fail("factory test");
        continue;
      }
      out->factory_test = true;
    } else if (head == "watchdog") {
      // The recorder feeds every 10 s: a shorter timeout would reset a healthy unit.
      std::uint64_t t = 0;
      if (words.size() != 2 || !parse_duration_ms(words[1], &t) || t <= 10000) {
        fail("watchdog needs a timeout longer than 10s, e.g. 30s");
        continue;
      }
      out->watchdog_timeout_ms = t;
    } else if (head == "holdup") {
      std::uint64_t t = 0;
      if (words.size() != 2 || !parse_duration_ms(words[1], &t) || t == 0) {
        fail("holdup needs the reserve's length, e.g. holdup 20s");
        continue;
      }
      out->holdup_ms = t;
    } else if (head == "at") {
      if (words.size() < 3) {
        fail("at TIME ACTION ...");
        continue;
      }
      Event e;
      std::string when = words[1];
      // "rec+5s" loses its prefix here and is stored as 5000 ms with after_recording set.
      if (when.rfind("rec+", 0) == 0) {
        e.after_recording = true;
        when.erase(0, 4);
      }
      e.action = words[2];
      e.args.assign(words.begin() + 3, words.end());
      e.line = n;
      if (!parse_duration_ms(when, &e.at_ms)) {
        double bare = 0;
        fail("bad time '" + words[1] + "'" +
             (parse_plain_number(when, &bare) ? " (a time needs its unit: " + when + "s, " + when + "m, " + when + "ms)" : ""));
      } else if (!kActions.count(e.action)) {
        fail("unknown action '" + e.action + "'");
      } else if (const std::string problem = event_problem(e.action, e.args); !problem.empty()) {
        fail(problem);
      } else if (e.action == "end" && end_line != 0) {
        fail("a second 'end' (the first is on line " + std::to_string(end_line) + ")");
      } else {
        if (e.action == "end") end_line = n;
        out->events.push_back(e);
      }
    } else if (head == "expect") {
      if (words.size() < 2) {
        fail("expect what? one of recordings, complete, reboots, boots, resets, board, console");
        continue;
      }
      Expectation x;
      x.text = line;
      x.words.assign(words.begin() + 1, words.end());
      x.line = n;
      if (const std::string problem = expectation_problem(x.words); !problem.empty()) {
        fail(problem);
        continue;
      }
      out->expectations.push_back(x);
    } else {
      fail("unknown word '" + head + "'");
    }
  }
  // This runs after the loop, so it holds whichever line comes first. Config or stray lines that
  // were refused themselves are not in the lists and do not add this error. Setting n back makes
  // fail name the 'card fresh' line.
  if (fresh_line != 0 && (!out->config_lines.empty() || !out->card_strays.empty())) {
    n = fresh_line;
    fail("card fresh is an empty card: it has no config.ini for config lines and no Record folder for strays");
  }
  // This too waits for the end of the loop, since the 'card SIZE' line may stand below the events.
  // args[0] exists because event_problem refuses a card action without arguments. The actions left
  // to complain about are readonly and writable.
  for (const Event& e : out->events) {
    // A stall holds the recorder's writes, a read error fails its read and a
    // folder goes, whatever the card is made of.
    if (e.action == "card" && e.args[0] != "stall" && e.args[0] != "read" && e.args[0] != "remove" &&
        out->card_bytes == 0) {
      n = e.line;
      fail("at T card needs the card to be a file system: add a 'card SIZE' line");
    }
  }
  std::stable_sort(errors.begin(), errors.end(), [](const std::string& a, const std::string& b) {
    return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
  });
  if (!errors.empty()) {
    error->clear();
    for (const std::string& e : errors) *error += (error->empty() ? "" : "\n") + e;
    return false;
  }
  // Absolute events come first and those relative to the recording last, since their times have no
  // common zero: 10s, rec+1s, 5s becomes 5s, 10s, rec+1s. Within each group, events at equal times
  // keep the order of their lines.
  std::stable_sort(out->events.begin(), out->events.end(), [](const Event& a, const Event& b) {
    if (a.after_recording != b.after_recording) return b.after_recording;
    return a.at_ms < b.at_ms;
  });
  return true;
}

}  // namespace sim
