// The card report of dashcam-export: one self-contained HTML page (styles,
// charts, thumbnails and a small script inline; it loads nothing but the
// card's own videos) with the recordings by day and category, each with its
// thumbnail, length, completeness, its events (why it was recorded: when,
// where, a link into the video there), an accelerometer chart with the
// events marked, its GPS track drawn to scale, and the video itself (a
// relative link to the file on the card). While a video plays a cursor
// follows it on its chart and a dot on its track.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/mp4_recover.h"
#include "storage/side_file_reader.h"
#include "tools/export_card.h"
#include "tools/export_formats.h"
#include "tools/export_timeline.h"
#include "tools/recording_span.h"

// Why a recording was made, or something that happened in it.
enum class EventKind { Shock, OverSpeed, Motion, Button };

struct ReportEvent {
  EventKind kind = EventKind::Shock;
  double t_s = 0;    // seconds into the video
  std::string what;  // the reason in words, e.g. "shock 2.5 g on the x axis"
  bool has_clock = false;
  std::int64_t local_ms = 0;  // the camera's clock then, local time as if UTC
  bool has_position = false;
  double latitude = 0, longitude = 0;
};

struct ReportRecording {
  RecordingFiles files;

  // The video file, as the repair library's scan saw it.
  bool scanned = false;
  std::string scan_error;  // when it could not be read at all
  Mp4FileState state = Mp4FileState::Unrecoverable;
  std::string problem;      // Unrecoverable: why
  std::string chain_break;  // CutOff: where the recording was cut
  std::uint32_t duration_ms = 0, video_frames = 0, audio_frames = 0;
  std::uint16_t width = 0, height = 0;
  bool has_audio = false;
  std::uint64_t file_size = 0;
  // Where its pictures lie on the camera's clock (the same scan), for the
  // day's timeline; and whether it ended in a power cut: cut off, or
  // completed by the recorder after one (its SD log says so).
  RecordingSpan span;
  bool ended_in_cut = false;
  std::string thumbnail_jpeg;  // JPEG bytes, empty when none
  std::string thumbnail_note;  // why there is none
  std::string video_href;      // relative URL of a playable file, "" when none
  bool video_is_repaired = false;  // the video shown is dashcam-repair's copy of a cut-off file
  std::string mp4_href;  // relative URL of the recording itself
  // The length shown (duration_text): a player's length (the movie header)
  // of a complete file, what a repair recovers of a cut-off one.
  double length_s = 0;
  // When the video starts on the camera's clock (its start-time box, else
  // its name), local time as if UTC.
  bool has_start = false;
  std::int64_t start_local_ms = 0;

  // Side files.
  bool accel_read = false;
  Accel3gfFile accel;
  std::string accel_error;  // could not be read
  std::vector<Shock> shocks;
  bool gps_read = false;
  GpsFile gps;
  std::string gps_error;

  std::vector<ReportEvent> events;  // in time order (find_events)
  std::string recorded_for;         // why the camera made this file, in words

  std::vector<std::string> problems;  // shown with the recording and in the summary
  // The seal's check (dashcam-export --verify), empty when not checked:
  // the verdict word, "ok" or "bad" (or "unsealed"), and what it rests on.
  std::string seal_verdict, seal_class, seal_detail;
};

// The shocks, over-speeds and the motion or button that made the recording,
// from its side files and category by the card's rules: fills shocks,
// events and recorded_for. Needs accel, gps, has_start/start_local_ms and
// length_s filled.
void find_events(ReportRecording* r, const CardRules& rules, double counts_per_g);
// The class of an event's marks ("shock", "overspeed", "motion", "button").
const char* event_class_name(EventKind k);
// "12:00:06" for a time of the camera's clock.
std::string clock_text(std::int64_t local_ms);

struct ReportInput {
  std::string card;     // what was examined, as the user named it
  std::string made_at;  // when the report was made (local time text)
  double counts_per_g = kDefaultCountsPerG;
  std::vector<ReportRecording> recordings;  // in time order
  std::vector<std::string> notes;           // about the whole card
  SdLogFacts logs;                          // the cards' SD logs, for the timelines
  // What the chain of seals shows between the recordings (--verify): each
  // after the recording named (empty: before the first), alarm for a
  // removal or a break.
  struct SealChainItem {
    std::string after;
    std::string text;
    bool alarm = false;
  };
  bool seals_checked = false;
  std::vector<SealChainItem> seal_chain;
};

std::string render_report(const ReportInput& in);

// The accelerometer chart and the track on their own (the report's parts).
// The chart maps 0..duration_s (or the samples' span when longer) across its
// width and marks the events; the track is drawn north up at
// metres_per_px, centred, with a scale bar and the events marked.
std::string accel_chart_svg(const Accel3gfFile& f, const std::vector<ReportEvent>& events, double counts_per_g,
                            double duration_s);
std::string track_svg(const ReportRecording& r, double metres_per_px);
// The size of the track's box in metres (east-west, north-south), 0 when
// it has no fix.
void track_extent_m(const GpsFile& f, double* width_m, double* height_m);
// One scale for every track of a report, so that lengths compare: the
// largest track fills its box; never finer than 100 m across the box.
double map_scale(const std::vector<ReportRecording>& recordings);

// A URL path from a folder to a file, both as local paths, each segment
// percent-encoded.
std::string relative_href(const std::string& from_dir, const std::string& target);
std::string html_escape(const std::string& s);
std::string base64(const std::string& bytes);
