/*
 * Works out how much of a board's powered time ended up as video on its card, and what the missing
 * parts were lost to. The run log becomes a history of power intervals, boots, cuts and clock
 * offsets, and the card's recordings become spans on the board's clock. The measuring step needs
 * both: it moves the spans to the PC's clock through the logged offsets, then sets them against
 * the power intervals. The text functions only format that result. The functions share no state,
 * so a log holding several runs has to be trimmed to the last one before it is parsed.
 */
#include "sim/coverage.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "sim/scenario.h"
#include "tools/duration_text.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// Rounds towards minus infinity, where plain division rounds towards zero: floor_div(-1, 1000) is
// -1, not 0. The millisecond remainder is then never negative, even for moments before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

long utc_offset_s(std::int64_t epoch_s) {
  const auto t = static_cast<std::time_t>(epoch_s);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

// The recorder's start-time box holds the board's UTC time plus the local
// offset of that moment; this undoes it.
std::int64_t board_utc_ms(std::int64_t local_ms) {
  // The offset depends on the UTC moment being sought, so it is looked up twice. Say summer time
  // starts at 01:00 UTC (+1 h to +2 h) and the box says 01:30: read as UTC that gives +2 h, which
  // leads to 23:30 UTC, where +1 h holds, so the answer is 00:30 UTC.
  const long guess = utc_offset_s(floor_div(local_ms, 1000));
  return local_ms - 1000LL * utc_offset_s(floor_div(local_ms - 1000LL * guess, 1000));
}

// A moment of the board's clock on the PC's, by the offset in force then.
// When the board's clock was set back, one board time may stand for two
// moments: the one the unit was powered at wins, else one before the log's
// end (nothing is recorded after it), else the first.
std::int64_t host_ms(const BoardHistory& h, std::int64_t board_ms) {
  // An offset is board time minus PC time and holds from its from_ms until the next entry's; the
  // first one also covers all time before it. With offset 0 at first and -500 from 5000 on, board
  // time 4800 fits both 4800 and 5300.
  const auto& o = h.clock_offsets;
  if (o.empty()) return board_ms;
  std::vector<std::int64_t> candidates;
  for (std::size_t i = 0; i < o.size(); ++i) {
    const std::int64_t at = board_ms - o[i].offset_ms;
    if ((i == 0 || at >= o[i].from_ms) && (i + 1 == o.size() || at < o[i + 1].from_ms)) candidates.push_back(at);
  }
  // A clock set forward skips some board times. With offset 0 and then +1000 from 5000 on, board
  // time 5500 fits neither entry, and the first offset is used.
  if (candidates.empty()) return board_ms - o.front().offset_ms;
  for (const std::int64_t at : candidates) {
    for (const PoweredInterval& p : h.powered) {
      if (at >= p.from_ms && at <= p.to_ms) return at;
    }
  }
  for (const std::int64_t at : candidates) {
    if (at <= h.end_ms) return at;
  }
  return candidates.front();
}

// "2024-01-31 12:00:00.250 " at the start of a line: the PC's local time.
bool line_time(const std::string& line, std::int64_t* ms) {
  // The 24 characters are the stamp and the blank after it. The log parser relies on this minimum
  // when it cuts the message off at position 24.
  int y = 0, mo = 0, d = 0, hh = 0, mm = 0, ss = 0, frac = 0;
  if (line.size() < 24 || std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d", &y, &mo, &d, &hh, &mm, &ss, &frac) != 7) {
    return false;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // -1 makes mktime find out itself whether summer time holds on that date; 0 would move summer
  // stamps by an hour.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *ms = static_cast<std::int64_t>(t) * 1000 + frac;
  return true;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "12:00:00.250" of a moment on the PC's clock.
std::string clock_of(std::int64_t ms) {
  const auto t = static_cast<std::time_t>(floor_div(ms, 1000));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms - floor_div(ms, 1000) * 1000));
  return buf;
}

std::string seconds(std::int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(ms) / 1000.0);
  return buf;
}

// An unbroken stretch of video on the PC's clock, up to but not including to; file is its index in
// the measurement's files.
struct Piece {
  std::int64_t from = 0, to = 0;
  std::size_t file = 0;
};

}  // namespace

// The run starts at the last line that contains " sim: board " and ends in " ready". When there is
// no such line, or it is the log's first, at stays npos and the whole log is returned.
std::string last_run_of(const std::string& log) {
  std::size_t at = std::string::npos;
  for (std::size_t from = 0;;) {
    const std::size_t found = log.find(" sim: board ", from);
    if (found == std::string::npos) break;
    const std::size_t end = log.find('\n', found);
    const std::string line = log.substr(found, (end == std::string::npos ? log.size() : end) - found);
    if (line.size() >= 6 && line.compare(line.size() - 6, 6, " ready") == 0) at = log.rfind('\n', found);
    from = found + 1;
  }
  return at == std::string::npos ? log : log.substr(at + 1);
}

// Lines are taken in log order, and those without a time stamp are skipped. False means that not
// one line had a stamp.
bool parse_board_history(const std::string& log, BoardHistory* out) {
  *out = BoardHistory{};
  bool any = false, on = false;
  // The first cause wins: an "end" logged after a "cut" finds the supply already off and leaves
  // the reason "cut", which decides later where the lost time is counted.
  auto supply_off = [&](std::int64_t at, const char* why) {
    if (!on) return;
    on = false;
    out->powered.back().to_ms = at;
    out->powered.back().ended_by = why;
  };
  for (std::size_t from = 0; from < log.size();) {
    const std::size_t end = std::min(log.find('\n', from), log.size());
    const std::string line = log.substr(from, end - from);
    from = end + 1;
    std::int64_t at = 0;
    if (!line_time(line, &at)) continue;
    if (!any) out->begin_ms = at;
    any = true;
    out->end_ms = at;
    const std::string text = line.substr(24);
    if (text == "sim: scenario: power on" || text == "sim: supply back after the dip") {
      // Opened with no length; the end and the reason are filled in when the supply goes. A second
      // power on while the supply is on opens nothing.
      if (!on) out->powered.push_back(PoweredInterval{at, at, ""});
      on = true;
    } else if (text == "sim: scenario: power off") {
      supply_off(at, "power off");
    } else if (starts_with(text, "sim: scenario: power dip ")) {
      supply_off(at, "power dip");
    } else if (starts_with(text, "sim: scenario: end")) {
      supply_off(at, "end");
    } else if (text == "sim: scenario: cut") {
      supply_off(at, "cut");
      out->cuts.push_back(at);
    } else if (starts_with(text, "sim: boot ")) {
      const int n = std::atoi(text.c_str() + 10);
      if (text.find(": recorder started") != std::string::npos) out->boots.push_back(BoardHistory::Boot{n, at});
    } else if (starts_with(text, "sim: board clock offset ")) {
      out->clock_offsets.push_back(BoardHistory::Offset{at, std::strtoll(text.c_str() + 24, nullptr, 10)});
    } else if (starts_with(text, "sim: scenario: clock ")) {
      char dir[16] = {0}, d[32] = {0};
      std::int64_t s = 0;
      if (std::sscanf(text.c_str() + 21, "%15s %31s", dir, d) == 2 && parse_clock_offset(dir, d, &s)) {
        // Each clock entry replaces the offset before it and is not added to it. The scenario
        // gives seconds, the other two log lines milliseconds.
        out->clock_offsets.push_back(BoardHistory::Offset{at, s * 1000});
      }
    } else if (starts_with(text, "recorder: clock set to ")) {
      const std::size_t o = text.find("(offset ");
      if (o != std::string::npos) {
        out->clock_offsets.push_back(BoardHistory::Offset{at, std::strtoll(text.c_str() + o + 8, nullptr, 10)});
      }
    }
  }
  // A log that stops while the board is powered closes the interval at its last stamped line, with
  // no reason. Lost time at its end then counts as power off, not as a cut.
  if (on) out->powered.back().to_ms = out->end_ms;
  return any;
}

std::vector<RecordingSpan> card_spans(const std::string& record_dir, std::vector<std::string>* problems) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (fs::directory_iterator it(record_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The type check has an error code of its own, because a failure in ec would end the loop and
    // drop the remaining files.
    if (it->path().extension() == ".mp4" && it->is_regular_file(type_ec)) paths.push_back(it->path().string());
  }
  // Directory order is arbitrary; sorting by path makes the result repeatable.
  std::sort(paths.begin(), paths.end());
  std::vector<RecordingSpan> out;
  for (const std::string& p : paths) {
    RecordingSpan s;
    std::string error;
    if (recording_span(p, &s, &error)) {
      out.push_back(std::move(s));
    } else if (problems != nullptr) {
      problems->push_back(error);
    }
  }
  return out;
}

Measurement measure(const BoardHistory& h, const std::vector<RecordingSpan>& spans) {
  Measurement m;
  for (const RecordingSpan& s : spans) {
    if (s.state == Mp4FileState::Unrecoverable) {
      m.problems.push_back(s.name + ": " + s.problem);
      continue;
    }
    if (!s.has_video()) continue;
    FileTimes f;
    f.span = s;
    // The offset is looked up once, for the file's start, and the tracks are laid out from there,
    // so a clock change during a recording does not stretch or shift it.
    const std::int64_t base = host_ms(h, board_utc_ms(s.start_local_ms));
    f.video_begin_ms = base + s.video.first_ms;
    f.video_end_ms = base + s.video.end_ms;
    f.has_audio = s.audio.samples > 0;
    f.audio_begin_ms = base + s.audio.first_ms;
    f.audio_end_ms = base + s.audio.end_ms;
    for (const auto& b : h.boots) {
      // Boots are in log order, so the last match is the latest boot at or before the first
      // picture.
      if (b.at_ms <= f.video_begin_ms) f.boot = b.number;
    }
    m.files.push_back(std::move(f));
  }
  // The steps below need time order: the first file found for a boot must be its earliest, and
  // neighbours in the list must be neighbours in time.
  std::stable_sort(m.files.begin(), m.files.end(),
                   [](const FileTimes& a, const FileTimes& b) { return a.video_begin_ms < b.video_begin_ms; });

  // The first picture of each boot, from its power on.
  for (std::size_t i = 0; i < h.boots.size(); ++i) {
    const auto& b = h.boots[i];
    StartUp s;
    s.boot = b.number;
    s.boot_ms = b.at_ms;
    s.power_on_ms = b.at_ms;
    for (const PoweredInterval& p : h.powered) {
      if (b.at_ms < p.from_ms || b.at_ms > p.to_ms) continue;
      // Only the first boot in a power interval is timed from power on. With power on at 0 and
      // boots at 2000 and 60000, the second is timed from 60000 and marked as a restart.
      const bool first = std::none_of(h.boots.begin(), h.boots.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const BoardHistory::Boot& e) { return e.at_ms >= p.from_ms; });
      if (first) {
        s.power_on_ms = p.from_ms;
      } else {
        s.after_restart = true;
      }
      break;
    }
    for (const FileTimes& f : m.files) {
      if (f.boot != b.number) continue;
      s.has_video = true;
      s.first_frame_ms = f.video_begin_ms;
      s.file = f.span.name;
      break;
    }
    m.startups.push_back(s);
  }

  // Files of one boot one after the other, track by track.
  for (std::size_t i = 1; i < m.files.size(); ++i) {
    const FileTimes& a = m.files[i - 1];
    const FileTimes& b = m.files[i];
    // A pair split by a restart is no boundary; the coverage below counts that time. Boot 0 stands
    // for a file that no logged boot precedes.
    if (a.boot != b.boot || a.boot == 0) continue;
    Boundary x;
    x.from = a.span.name;
    x.to = b.span.name;
    // Negative when the two files overlap.
    x.video_gap_ms = b.video_begin_ms - a.video_end_ms;
    x.video_step_ms = a.span.video.step_ms;
    x.has_audio = a.has_audio && b.has_audio;
    if (x.has_audio) {
      x.audio_gap_ms = b.audio_begin_ms - a.audio_end_ms;
      x.audio_frame_ms = aac_frame_ms(a.span.audio_rate);
    }
    m.boundaries.push_back(x);
  }

  // What each cut cost: from the end of the last picture kept.
  for (const std::int64_t cut : h.cuts) {
    CutLoss c;
    c.cut_ms = cut;
    for (const FileTimes& f : m.files) {
      // Keeps the file that started before the cut and whose video ends last; on a tie the earlier
      // one stays.
      if (f.video_begin_ms >= cut || (c.has_frame && f.video_end_ms <= c.last_end_ms)) continue;
      c.has_frame = true;
      c.last_end_ms = f.video_end_ms;
      // Taking first_ms off the first picture's time gives the file's zero on the PC's clock, to
      // which last_ms is then added.
      c.last_frame_ms = f.video_begin_ms - f.span.video.first_ms + f.span.video.last_ms;
      c.file = f.span.name;
      c.file_cut_off = f.span.state == Mp4FileState::CutOff;
    }
    m.cuts.push_back(c);
  }

  // The pictures against the powered time.
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const FileTimes& f = m.files[i];
    const std::int64_t base = f.video_begin_ms - f.span.video.first_ms;
    std::int64_t from = f.video_begin_ms;
    // A hole splits the file: video from 0 to 60000 with a hole from 20000 to 21000 gives the
    // pieces 0 to 20000 and 21000 to 60000.
    for (const SpanHole& hole : f.span.video.holes) {
      pieces.push_back(Piece{from, base + hole.from_ms, i});
      from = base + hole.to_ms;
    }
    pieces.push_back(Piece{from, f.video_end_ms, i});
  }
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
  Coverage& c = m.coverage;
  c.boots = static_cast<int>(h.boots.size());
  for (const PoweredInterval& p : h.powered) {
    const std::int64_t p0 = p.from_ms, p1 = p.to_ms;
    if (p1 <= p0) continue;
    c.powered_ms += p1 - p0;
    // The gaps between what the pictures cover, each with the file at its
    // ends (none at the interval's ends).
    struct Gap {
      std::int64_t from, to;
      long left, right;
    };
    std::vector<Gap> gaps;
    // The cursor marks how far the interval is accounted for, so overlaps count once. In an
    // interval from 0 to 100, pieces 10 to 50 and 40 to 90 add 40 and 40, leaving gaps of 10 at
    // either end. This needs the pieces sorted by start.
    std::int64_t cursor = p0;
    long left = -1;
    for (const Piece& x : pieces) {
      const std::int64_t from = std::max(x.from, p0), to = std::min(x.to, p1);
      if (to <= from) continue;
      if (from > cursor) {
        gaps.push_back(Gap{cursor, from, left, static_cast<long>(x.file)});
      }
      if (to > cursor) {
        c.covered_ms += to - std::max(from, cursor);
        cursor = to;
        left = static_cast<long>(x.file);
      }
    }
    if (cursor < p1) gaps.push_back(Gap{cursor, p1, left, -1});
    for (const Gap& g : gaps) {
      std::int64_t boot = -1;
      for (const auto& b : h.boots) {
        if (b.at_ms >= g.from && b.at_ms < g.to) boot = b.at_ms;
      }
      // The order of these cases matters. A gap with a boot is split there, even if it reaches the
      // interval's end: after a file, a gap from 10000 to 25000 with a boot at 18000 gives 8000 to
      // restarts and 7000 to start-up. With no file before it, all of it is start-up.
      if (boot >= 0) {
        (g.left < 0 ? c.startup_ms : c.restart_ms) += boot - g.from;
        c.startup_ms += g.to - boot;
      } else if (g.right < 0) {
        (p.ended_by == "cut" ? c.cut_ms : c.power_off_ms) += g.to - g.from;
      } else if (g.left < 0) {
        c.startup_ms += g.to - g.from;
      } else if (g.left == g.right) {
        // The same file on both sides means one of its own holes.
        c.inside_ms += g.to - g.from;
      } else {
        c.between_ms += g.to - g.from;
      }
    }
  }
  return m;
}

std::string coverage_line(const Coverage& c) {
  // Rounded down to a tenth, so that 99.96 % shows as 99.9 and 100.0 appears only for full
  // coverage. No powered time gives 0 instead of a division by zero.
  const double share = c.powered_ms > 0 ? std::floor(1000.0 * static_cast<double>(c.covered_ms) /
                                                     static_cast<double>(c.powered_ms)) /
                                              10.0
                                        : 0.0;
  char pct[32];
  std::snprintf(pct, sizeof pct, "%.1f %%", share);
  std::string o = "video on the card: " + duration_text(static_cast<double>(c.covered_ms) / 1000.0) + " of " +
                  duration_text(static_cast<double>(c.powered_ms) / 1000.0) + " powered (" + pct + "; start-up " +
                  seconds(c.startup_ms) + " in " + std::to_string(c.boots) + (c.boots == 1 ? " boot" : " boots") +
                  ", between files " + seconds(c.between_ms) + ", at the cut " + seconds(c.cut_ms);
  // These three appear only when there is something to report; start-up, between files and the cut
  // are shown even at zero.
  if (c.restart_ms != 0) o += ", at restarts " + seconds(c.restart_ms);
  if (c.power_off_ms != 0) o += ", at power off " + seconds(c.power_off_ms);
  if (c.inside_ms != 0) o += ", inside files " + seconds(c.inside_ms);
  return o + ")";
}

std::vector<std::string> measurement_lines(const Measurement& m) {
  std::vector<std::string> out;
  for (const std::string& p : m.problems) out.push_back("unreadable: " + p);
  for (const StartUp& s : m.startups) {
    std::string line = "start-up: boot " + std::to_string(s.boot) + ": ";
    const std::string from = std::string(s.after_restart ? "the boot" : "power on") + " (" + clock_of(s.power_on_ms) + ")";
    if (s.has_video) {
      line += seconds(s.first_frame_ms - s.power_on_ms) + " from " + from + " to the first picture (" +
              clock_of(s.first_frame_ms) + ", " + s.file + ")";
    } else {
      line += "no picture after " + from;
    }
    out.push_back(line);
  }
  for (const Boundary& b : m.boundaries) {
    std::string line = "boundary: " + b.from + " -> " + b.to + ": video gap " + seconds(b.video_gap_ms) + " (pictures " +
                       std::to_string(b.video_step_ms) + " ms apart)";
    if (b.has_audio) {
      // Rounded to the nearest whole frame: a gap of 130 ms with frames of 64 ms gives (130 + 32)
      // / 64 = 2. An overlap or an unknown frame length counts as none missing.
      const std::int64_t missing =
          b.audio_frame_ms > 0 && b.audio_gap_ms > 0
              ? (b.audio_gap_ms + static_cast<std::int64_t>(b.audio_frame_ms) / 2) / b.audio_frame_ms
              : 0;
      line += ", sound gap " + seconds(b.audio_gap_ms) + " (" + std::to_string(missing) + " AAC frame" +
              (missing == 1 ? "" : "s") + " of " + std::to_string(b.audio_frame_ms) + " ms missing)";
    } else {
      line += ", no sound in both";
    }
    out.push_back(line);
  }
  for (const CutLoss& c : m.cuts) {
    std::string line = "cut: " + clock_of(c.cut_ms) + ": ";
    if (c.has_frame) {
      line += "the last picture kept was taken " + seconds(c.cut_ms - c.last_frame_ms) + " before it and ends " +
              seconds(c.cut_ms - c.last_end_ms) + " before it (" + c.file +
              (c.file_cut_off ? ", cut off: counted for what a repair recovers" : ", with its index") + ")";
    } else {
      line += "no picture before it";
    }
    out.push_back(line);
  }
  out.push_back(coverage_line(m.coverage));
  return out;
}

}  // namespace sim
