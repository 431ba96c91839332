/*
 * Turns the cards' SD logs and the recordings' own time spans into a picture of a day: what was
 * recorded, and what explains the time between. read_sd_logs collects entries through parse_sd_log
 * into one SdLogFacts; day_timeline sets the recordings against those facts and yields gaps and an
 * axis; timeline_html draws the result as HTML. Logs have to be read before the gaps are worked
 * out, or the reasons for them are lost. All moments are milliseconds of the camera's local clock
 * as if UTC, so log and video times compare directly. DayTimeline holds pointers to the caller's
 * recordings, which must outlive it.
 */
#include "tools/export_timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "tools/duration_text.h"
#include "tools/export_report.h"

namespace fs = std::filesystem;

namespace {

// A day's log is a few kilobytes; anything far larger is not read whole.
constexpr std::uintmax_t kMaxLogBytes = 16u * 1024u * 1024u;
// An entry's time is its second: moments from the log and from the
// recordings are compared with this much room.
constexpr std::int64_t kLogSlackMs = 1500;
// Before a day's first recording, a power on this long before it still
// belongs to it (a start-up takes seconds; one that hangs, a few minutes).
constexpr std::int64_t kStartingLookBackMs = 15 * 60 * 1000;

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

std::string num(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// "12:00:06" of a local time as if UTC.
std::string hms(std::int64_t local_ms) { return clock_text(local_ms); }

// Codes come straight from the log text, so an unlisted one, or the 0 that atoi gives for text
// that is no number, ends at the fallback wording.
const char* end_reason(int r) {
  switch (r) {
    case 1: return "an orderly shutdown";
    case 2: return "a storage fault";
    case 3: return "a card check";
    case 4: return "a card too slow";
    case 5: return "a full card";
    case 6: return "a card error";
    case 7:
    case 8: return "a card format";
    case 9:
    case 10: return "a camera fault";
    case 11:
    case 12: return "the clock set";
  }
  return "an unknown reason";
}

// The latest entry in (lo, hi].
template <typename T, typename F>
const T* last_in(const std::vector<T>& v, std::int64_t lo, std::int64_t hi, F at) {
  // The entries need not be sorted: the whole list is looked through, and of two with equal times
  // the later in the list wins. The result points into v, so it holds only while v is unchanged;
  // null means that nothing lies in the range.
  const T* found = nullptr;
  for (const T& x : v) {
    if (at(x) > lo && at(x) <= hi && (found == nullptr || at(x) >= at(*found))) found = &x;
  }
  return found;
}

// Two spans overlap when each begins before the other ends; the slack widens both ends. A stall
// ending at 12:00:05 therefore still matches a gap beginning at 12:00:06. The first match in log
// order is returned, not the longest.
const SdLogFacts::Stall* stall_over(const SdLogFacts& logs, std::int64_t from, std::int64_t to) {
  for (const SdLogFacts::Stall& s : logs.stalls) {
    if (s.from <= to + kLogSlackMs && s.to + kLogSlackMs >= from) return &s;
  }
  return nullptr;
}

std::string stall_words(const SdLogFacts::Stall& s) {
  return "the card took no writes for " + num(static_cast<double>(s.to - s.from) / 1000.0, 1) + " s; " +
         std::to_string(s.video) + " video and " + std::to_string(s.audio) + " audio frames given back";
}

// The ticks of an axis: a round step giving at most `most` of them.
std::int64_t tick_step(std::int64_t span, int most) {
  // Steps must stay in ascending order, since the first that fits is taken. For a span of 65
  // minutes and at most 5 ticks, 10 minutes gives 6 and is refused, 15 minutes gives 4 and is
  // chosen. Each step divides a day evenly, which keeps ticks on round clock times.
  static const std::int64_t kSteps[] = {1000,    2000,    5000,    10000,    15000,    30000,   60000,
                                        120000,  300000,  600000,  900000,   1800000,  3600000, 7200000,
                                        10800000, 21600000, 43200000};
  for (const std::int64_t s : kSteps) {
    if (span / s <= most) return s;
  }
  return 86400000;
}

// Clamping keeps a mark inside the track even when its moment lies outside the axis, such as an
// event timed past the end of the video.
std::string pct(double v) { return num(std::clamp(v, 0.0, 100.0), 3) + "%"; }

}  // namespace

// These words become CSS classes in the markup, so they must agree with the page's styles;
// gap_name holds the wording for the reader.
const char* gap_class(GapKind k) {
  switch (k) {
    case GapKind::Starting: return "starting";
    case GapKind::Cut: return "cut";
    case GapKind::Off: return "off";
    case GapKind::Stall: return "stall";
    case GapKind::Idle: return "idle";
    case GapKind::Missing: return "missing";
  }
  return "other";
}

const char* gap_name(GapKind k) {
  switch (k) {
    case GapKind::Starting: return "starting";
    case GapKind::Cut: return "power cut";
    case GapKind::Off: return "unit off";
    case GapKind::Stall: return "card stall";
    case GapKind::Idle: return "not recording";
    case GapKind::Missing: return "pictures missing";
  }
  return "gap";
}

// Appends to what out already holds, so several days and cards can share one SdLogFacts. Lines
// without a leading [hh:mm:ss] and entries of other kinds are passed over.
void parse_sd_log(const std::string& text, int year, int month, int day, SdLogFacts* out) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // timegm applies no time zone or daylight saving, which gives the "local time as if UTC" that
  // the recordings' spans use; mktime would shift the entries by the zone of the computer.
  const std::int64_t midnight = static_cast<std::int64_t>(timegm(&tm)) * 1000;
  for (std::size_t from = 0; from < text.size();) {
    // A last line without a newline makes find return npos; min turns that into the end of the
    // text, and the step past it then ends the loop.
    const std::size_t end = std::min(text.find('\n', from), text.size());
    // A damaged log may hold a huge stretch without a newline; only its first 4096 bytes are
    // looked at, but the next search still starts after the whole line.
    std::string line = text.substr(from, std::min<std::size_t>(end - from, 4096));
    from = end + 1;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    int h = 0, m = 0, s = 0;
    if (line.size() < 10 || line[0] != '[' || line[9] != ']' ||
        std::sscanf(line.c_str(), "[%2d:%2d:%2d]", &h, &m, &s) != 3 || h > 23 || m > 59 || s > 60) {
      continue;
    }
    // For [12:00:06] this is (12 * 60 + 0) * 60 + 6 = 43206 seconds, so 43206000 ms after
    // midnight.
    const std::int64_t at = midnight + ((h * 60LL + m) * 60 + s) * 1000;
    const std::string entry = line.substr(10);
    if (entry == "Start_System") {
      out->started.push_back(at);
    } else if (starts_with(entry, "End System - ")) {
      // 13 is the length of "End System - "; the reason's number starts there.
      out->ends.push_back(SdLogFacts::End{at, std::atoi(entry.c_str() + 13)});
    } else if (starts_with(entry, "[main:") && entry.size() > 10 && entry.compare(entry.size() - 10, 10, "] power on") == 0) {
      out->power_on.push_back(at);
    } else if (const std::size_t f = entry.find("] frame buffer full for "); f != std::string::npos) {
      // The 24 below is the length of the text searched for, so scanning starts at the
      // milliseconds. The entry's time is taken as the end of the stall: 2500 ms logged at
      // 12:00:06 gives a stall from 12:00:03.5 to 12:00:06. An entry lacking one of the three
      // numbers, or claiming a day or more, is dropped.
      unsigned long long ms = 0, video = 0, audio = 0;
      if (std::sscanf(entry.c_str() + f + 24, "%llu ms: %llu video and %llu audio frames given back", &ms, &video,
                      &audio) == 3 &&
          ms < 86400000ULL) {
        out->stalls.push_back(SdLogFacts::Stall{at - static_cast<std::int64_t>(ms), at, video, audio});
      }
    } else if (const std::size_t c = entry.find("cut-off recording completed: "); c != std::string::npos) {
      // Skips the 29 characters of the phrase, cuts off a remark starting with " (", and keeps
      // just the file name after the last slash, extension included.
      std::string path = entry.substr(c + 29);
      path = path.substr(0, path.find(" ("));
      const std::size_t slash = path.rfind('/');
      out->completed.insert(slash == std::string::npos ? path : path.substr(slash + 1));
    }
  }
}

// A folder that is missing or cannot be listed sets ec and adds nothing, without an exception. A
// log that cannot be opened is noted in problems and the others are still read.
void read_sd_logs(const std::string& system_dir, SdLogFacts* out) {
  std::error_code ec;
  std::vector<fs::path> logs;
  for (fs::directory_iterator it(system_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // Eight digits and ".log" make the twelve characters; the digits are later split into year,
    // month and day.
    if (name.size() == 12 && name.compare(8, 4, ".log") == 0 &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }) &&
        it->is_regular_file(type_ec)) {
      logs.push_back(it->path());
    }
  }
  // Directory order is arbitrary. Names beginning with the year sort by date, so entries are
  // appended day by day.
  std::sort(logs.begin(), logs.end());
  for (const fs::path& p : logs) {
    const std::string name = p.filename().string();
    const int year = std::atoi(name.substr(0, 4).c_str()), month = std::atoi(name.substr(4, 2).c_str()),
              day = std::atoi(name.substr(6, 2).c_str());
    if (month < 1 || month > 12 || day < 1 || day > 31) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      out->problems.push_back("the SD log " + name + " cannot be read");
      continue;
    }
    // If the size cannot be had, file_size returns the largest value and the cap applies. The
    // resize after the read trims the text to the bytes that really arrived, so no zero padding
    // reaches the parser.
    std::string text(static_cast<std::size_t>(std::min<std::uintmax_t>(fs::file_size(p, ec), kMaxLogBytes)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    parse_sd_log(text, year, month, day, out);
  }
}

// Walks the recordings in order of their first picture and explains the time before each one from
// the logs, then the holes inside it. Recordings without video have no place on the clock and are
// left out; with none remaining, the timeline comes back empty and timeline_html draws nothing.
DayTimeline day_timeline(const std::vector<const ReportRecording*>& recordings, const SdLogFacts& logs) {
  DayTimeline t;
  for (const ReportRecording* r : recordings) {
    if (r->span.has_video()) t.recordings.push_back(r);
  }
  std::stable_sort(t.recordings.begin(), t.recordings.end(), [](const ReportRecording* a, const ReportRecording* b) {
    return a->span.video_begin_local_ms() < b->span.video_begin_local_ms();
  });
  if (t.recordings.empty()) return t;
  // The minimum length also discards reversed spans, so callers may pass a from later than to, as
  // overlapping recordings produce.
  const auto add = [&](GapKind kind, std::int64_t from, std::int64_t to, std::string why) {
    if (to - from >= kTimelineMinGapMs) t.gaps.push_back(TimelineGap{kind, from, to, std::move(why)});
  };
  // The latest end so far: an event file overlaps the file before it.
  std::int64_t prev_end = 0;
  // The recording that reached prev_end; null before the first one, when prev_end has no meaning
  // yet.
  const ReportRecording* prev = nullptr;
  for (const ReportRecording* r : t.recordings) {
    const std::int64_t begin = r->span.video_begin_local_ms(), end = r->span.video_end_local_ms();
    // A power on may carry a time slightly before the previous video's end, because log times are
    // whole seconds; the slack still lets it count.
    const std::int64_t lo = prev != nullptr ? prev_end - kLogSlackMs : begin - kStartingLookBackMs;
    const auto at = [](std::int64_t x) { return x; };
    // The unit came up in between: its power on, else its camera link.
    const std::int64_t* up = last_in(logs.power_on, lo, begin, at);
    // The second list is consulted only when the first has nothing in the range, so a power on
    // wins even over a later start entry.
    if (up == nullptr) up = last_in(logs.started, lo, begin, at);
    if (up != nullptr) {
      // Never earlier than the previous end: with a video ending at 12:00:06.400 and a power on
      // logged at 12:00:06, the unit counts as up from 12:00:06.400. The off gap and the starting
      // gap meet at this moment.
      const std::int64_t on = std::max(*up, prev != nullptr ? prev_end : *up);
      if (prev != nullptr) {
        const SdLogFacts::End* e = last_in(logs.ends, prev_end - kLogSlackMs, on + kLogSlackMs,
                                           [](const SdLogFacts::End& x) { return x.at; });
        // A recording that ended in a power cut settles the matter, even if the log also has an
        // end entry nearby.
        if (prev->ended_in_cut) {
          add(GapKind::Cut, prev_end, on,
              "the unit lost its power in the middle of " + prev->files.base + " and was off until it came up again");
        } else {
          add(GapKind::Off, prev_end, on,
              e != nullptr ? std::string("the unit was off after ") + end_reason(e->reason) : std::string("the unit was off"));
        }
      }
      add(GapKind::Starting, on, begin, "the unit came up and had not begun recording yet");
    } else if (prev != nullptr && begin - prev_end >= kTimelineMinGapMs) {
      // No start was logged here, so the causes are tried from the most specific: a stall over the
      // gap, a power cut, a logged shutdown, and last plain idling.
      const SdLogFacts::End* e =
          last_in(logs.ends, prev_end - kLogSlackMs, begin, [](const SdLogFacts::End& x) { return x.at; });
      if (const SdLogFacts::Stall* s = stall_over(logs, prev_end, begin)) {
        add(GapKind::Stall, prev_end, begin, stall_words(*s));
      } else if (prev->ended_in_cut) {
        add(GapKind::Cut, prev_end, begin, "the unit lost its power in the middle of " + prev->files.base);
      } else if (e != nullptr) {
        add(GapKind::Off, prev_end, begin, std::string("the unit was off after ") + end_reason(e->reason));
      } else {
        add(GapKind::Idle, prev_end, begin, "the unit ran without a recording (parked, or recording off)");
      }
    }
    // Pictures missing inside the recording.
    const std::int64_t base = r->span.start_local_ms;
    // Hole times count from start_local_ms, which need not be the moment of the first picture.
    for (const SpanHole& h : r->span.video.holes) {
      const std::int64_t from = base + h.from_ms, to = base + h.to_ms;
      if (const SdLogFacts::Stall* s = stall_over(logs, from, to)) {
        add(GapKind::Stall, from, to, stall_words(*s) + ", inside " + r->files.base);
      } else {
        add(GapKind::Missing, from, to, "inside " + r->files.base);
      }
    }
    // An event file lying within a longer recording must not pull the end back. With one file from
    // 12:00 to 12:03 and another from 12:01 to 12:02, prev stays the first, and the next file is
    // measured from 12:03.
    if (prev == nullptr || end > prev_end) {
      prev_end = end;
      prev = r;
    }
  }
  // Gaps were added recording by recording, and overlapping recordings can put a hole of one after
  // a later gap; the list on the page needs time order.
  std::stable_sort(t.gaps.begin(), t.gaps.end(), [](const TimelineGap& a, const TimelineGap& b) { return a.from < b.from; });
  std::int64_t from = t.recordings.front()->span.video_begin_local_ms(), to = prev_end;
  for (const TimelineGap& g : t.gaps) {
    from = std::min(from, g.from);
    to = std::max(to, g.to);
  }
  // A fortieth of the span on each side, at least a second: two hours get 3 minutes. The minimum
  // also keeps the axis longer than zero, which the division in timeline_html relies on.
  const std::int64_t pad = std::max<std::int64_t>((to - from) / 40, 1000);
  t.axis_from = from - pad;
  t.axis_to = to + pad;
  return t;
}

// The category letter becomes a CSS class, with X for a file whose name was not understood. The
// link's "rec-" plus base must match the id of the recording's article in the page. The title is
// repeated in a hidden span for screen readers.
std::string timeline_bar_html(const ReportRecording& r, double left_pct, double right_pct) {
  const char cat = r.files.named ? r.files.category : 'X';
  const std::int64_t from = r.span.video_begin_local_ms(), to = r.span.video_end_local_ms();
  std::string state = "complete";
  if (r.scanned && r.state == Mp4FileState::CutOff) state = r.video_is_repaired ? "repaired" : "cut off: no index";
  // Comes second on purpose: a file the recorder completed after a cut scans as complete, and this
  // replaces the plain word.
  if (r.ended_in_cut && r.state == Mp4FileState::Complete) state = "completed after a power cut";
  const std::string title = r.files.base + " " + hms(from) + "\xe2\x80\x93" + hms(to) + " (" +
                            duration_text(static_cast<double>(to - from) / 1000.0) + ", " + state + ")";
  return "<a class=\"tl-bar " + std::string(1, cat) + (r.ended_in_cut ? " ended-cut" : "") + "\" href=\"#" +
         html_escape("rec-" + r.files.base) + "\" style=\"left:" + pct(left_pct) + ";width:" +
         pct(right_pct - left_pct) + "\" title=\"" + html_escape(title) + "\"><span class=\"sr\">" +
         html_escape(title) + "</span></a>";
}

std::string timeline_html(const DayTimeline& t, const std::string& day_label, const std::vector<TimelineNote>& notes,
                          bool first_day) {
  if (t.recordings.empty()) return "";
  // Where each note of this day lies: at the end of its recording, or at the
  // beginning of the day's first for what comes before all of them.
  struct Placed {
    const TimelineNote* note;
    std::int64_t at;
  };
  std::vector<Placed> placed;
  for (const TimelineNote& n : notes) {
    // A note from before all recordings belongs to no file, so first_day keeps it from appearing
    // again on later days.
    if (n.after.empty()) {
      if (first_day) placed.push_back({&n, t.recordings.front()->span.video_begin_local_ms()});
      continue;
    }
    // Notes whose recording is not on this day match nothing and are skipped, so the same list can
    // be passed for each day.
    for (const ReportRecording* r : t.recordings) {
      if (r->files.base == n.after) {
        placed.push_back({&n, r->span.video_end_local_ms()});
        break;
      }
    }
  }
  const double span = static_cast<double>(t.axis_to - t.axis_from);
  const auto x = [&](std::int64_t ms) { return 100.0 * static_cast<double>(ms - t.axis_from) / span; };
  std::string o = "<section class=\"timeline\" aria-label=\"" + html_escape("timeline of " + day_label) +
                  "\"><div class=\"tl-track\">";
  // Gaps behind the bars: shaded, their name on them where it fits.
  for (const TimelineGap& g : t.gaps) {
    const std::string title = hms(g.from) + "\xe2\x80\x93" + hms(g.to) + " (" +
                              duration_text(static_cast<double>(g.to - g.from) / 1000.0) + ") " + gap_name(g.kind) + ": " + g.why;
    o += "<div class=\"tl-gap " + std::string(gap_class(g.kind)) + "\" style=\"left:" + pct(x(g.from)) +
         ";width:" + pct(x(g.to) - x(g.from)) + "\" title=\"" + html_escape(title) + "\"><span>" +
         gap_name(g.kind) + "</span></div>";
  }
  for (const ReportRecording* r : t.recordings) o += timeline_bar_html(*r, x(r->span.video_begin_local_ms()),
                                                                       x(r->span.video_end_local_ms()));
  // The events, each a link into its video there.
  for (const ReportRecording* r : t.recordings) {
    for (const ReportEvent& e : r->events) {
      // Event times count from the start of the video, so 12.34 s becomes 12340 ms after
      // start_local_ms.
      const std::int64_t at = r->span.start_local_ms + static_cast<std::int64_t>(std::llround(e.t_s * 1000));
      const std::string title = hms(at) + " " + e.what;
      const std::string left = "left:" + pct(x(at));
      // Without a playable file there is nowhere to jump to, so the mark is a plain span that
      // keeps its tooltip.
      if (r->video_href.empty()) {
        o += "<span class=\"tl-event " + std::string(event_class_name(e.kind)) + "\" style=\"" + left + "\" title=\"" +
             html_escape(title) + "\"></span>";
      } else {
        // The same rounded second goes into the #t= fragment, which browsers understand by
        // themselves, and into data-t for the page's script.
        const std::string ts = num(e.t_s, 1);
        o += "<a class=\"tl-event seek " + std::string(event_class_name(e.kind)) + "\" style=\"" + left +
             "\" href=\"" + html_escape(r->video_href) + "#t=" + ts + "\" data-t=\"" + ts + "\" data-article=\"" +
             html_escape("rec-" + r->files.base) + "\" title=\"" + html_escape(title) + "\"></a>";
      }
    }
  }
  // The chain of seals: a line where it breaks or moves on.
  for (const Placed& p : placed) {
    o += "<span class=\"tl-chain " + std::string(p.note->alarm ? "alarm" : "info") + "\" style=\"left:" + pct(x(p.at)) +
         "\" title=\"" + html_escape(hms(p.at) + " seals: " + p.note->text) + "\"></span>";
  }
  o += "</div><div class=\"tl-axis\">";
  const std::int64_t step = tick_step(t.axis_to - t.axis_from, 5);
  // Starts at the first multiple of the step after the left edge: with 15 minutes and an axis from
  // 11:57, that is 12:00.
  for (std::int64_t tick = (t.axis_from / step + 1) * step; tick < t.axis_to; tick += step) {
    std::string label = hms(tick);
    // Steps of whole minutes make the seconds always 00, so "12:15:00" is shortened to "12:15".
    if (step % 60000 == 0) label = label.substr(0, 5);
    // Centred on its tick; none so near an end that it would stand across
    // the edge.
    const double at = x(tick);
    if (at < 7 || at > 93) continue;
    o += "<span style=\"left:" + pct(at) + ";transform:translateX(-50%)\">" + label + "</span>";
  }
  o += "</div>";
  // The list gives as text what the marks above show only as tooltips; a day without gaps or notes
  // gets no empty list.
  if (!t.gaps.empty() || !placed.empty()) {
    o += "<ul class=\"tl-gaps\">";
    for (const TimelineGap& g : t.gaps) {
      o += "<li class=\"" + std::string(gap_class(g.kind)) + "\"><span class=\"swatch\"></span><span class=\"when\">" +
           hms(g.from) + "\xe2\x80\x93" + hms(g.to) + "</span> <strong>" + gap_name(g.kind) + "</strong> " +
           duration_text(static_cast<double>(g.to - g.from) / 1000.0) + " &middot; <span class=\"why\">" +
           html_escape(g.why) + "</span></li>";
    }
    for (const Placed& p : placed) {
      o += "<li class=\"chain " + std::string(p.note->alarm ? "alarm" : "info") +
           "\"><span class=\"swatch\"></span><span class=\"when\">" + hms(p.at) + "</span> <strong>seals</strong> " +
           html_escape(p.note->text) + "</li>";
    }
    o += "</ul>";
  }
  o += "</section>\n";
  return o;
}
