// The report's timeline of a day: the recordings as bars on a clock axis,
// the gaps between them shaded and named by what the card tells about them,
// the events marked with a link into their video.
//
// What the card tells, besides the recordings' own times (tools/
// recording_span.h): the camera's SD logs (Torvanix/System/YYYYMMDD.log,
// entries "[HH:MM:SS]" + text, the camera's local time to the second):
//   "[main:N] power on"        the unit came up (the first thing it logs)
//   "Start_System"             its camera link is up (a unit that does not
//                              log the power on is taken to start here)
//   "End System - N"           it shut down, N the reason
//   "[video_get:N] frame buffer full for M ms: V video and A audio frames given back"
//                              the card took no writes for M ms, ending then
//   "cut-off recording completed: PATH (..."
//                              the recording at PATH had been cut off by a
//                              power loss; the recorder completed it since
// A gap is named:
//   starting      from a power on to the first recording after it
//   power cut     after a recording that ended in a cut (cut off, or
//                 completed after a cut), until the unit came up again
//   unit off      after a recording closed in order, until the unit came up
//   card stall    the card took no writes (frames given back): between two
//                 recordings of one run or as pictures missing inside one
//   not recording the unit ran (no power on between) without recording
//   pictures missing  inside a recording, with no stall logged
// Only gaps of at least kTimelineMinGapMs are drawn: shorter ones (the steps
// between two files) are no gap a driver looks for.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ReportRecording;

inline constexpr std::int64_t kTimelineMinGapMs = 1000;

struct SdLogFacts {
  std::vector<std::int64_t> power_on;  // local ms as if UTC
  std::vector<std::int64_t> started;   // Start_System
  struct End {
    std::int64_t at = 0;
    int reason = 0;
  };
  std::vector<End> ends;
  struct Stall {
    std::int64_t from = 0, to = 0;  // to: the second it was logged in
    unsigned long long video = 0, audio = 0;
  };
  std::vector<Stall> stalls;
  std::set<std::string> completed;  // file names of recordings completed after a cut
  std::vector<std::string> problems;  // logs that could not be read
};

// One SD log's text, of the day it is named after.
void parse_sd_log(const std::string& text, int year, int month, int day, SdLogFacts* out);
// Every SD log (YYYYMMDD.log) in the card's System folder; reads at most
// 16 MiB of each. A missing folder is no problem (a card without logs).
void read_sd_logs(const std::string& system_dir, SdLogFacts* out);

enum class GapKind { Starting, Cut, Off, Stall, Idle, Missing };
const char* gap_class(GapKind k);  // "starting", "cut", "off", "stall", "idle", "missing"
const char* gap_name(GapKind k);   // "starting", "power cut", "unit off", ...

struct TimelineGap {
  GapKind kind = GapKind::Off;
  std::int64_t from = 0, to = 0;  // local ms as if UTC
  std::string why;                // the reason in words
};

struct DayTimeline {
  std::vector<const ReportRecording*> recordings;  // with pictures, by their first picture
  std::vector<TimelineGap> gaps;                   // by time
  std::int64_t axis_from = 0, axis_to = 0;
};

// What the chain of seals shows between two recordings (a camera start, a
// new key, oldest-first deletions, a recording removed): marked on the
// timeline where it lies, after the recording named (by its base name; empty:
// before the first recording of all).
struct TimelineNote {
  std::string after;
  std::string text;
  bool alarm = false;
};

// The timeline of one day's recordings.
DayTimeline day_timeline(const std::vector<const ReportRecording*>& recordings, const SdLogFacts& logs);
// Its HTML: a section of class "timeline" that takes the page's width. The
// notes whose recording is on this day's timeline are marked and listed
// (with first_day, also those before the first recording).
std::string timeline_html(const DayTimeline& t, const std::string& day_label,
                          const std::vector<TimelineNote>& notes = {}, bool first_day = false);
// A recording's bar on the timeline, from left_pct to right_pct of the
// axis (a link to its entry on the page): the one place a bar is drawn.
std::string timeline_bar_html(const ReportRecording& r, double left_pct, double right_pct);
