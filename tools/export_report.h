// The card report of dashcam-export: one self-contained HTML page (styles,
// charts and thumbnails inline, no script) with the recordings by day and
// category, each with its thumbnail, duration, completeness, an
// accelerometer chart with its shocks marked, its GPS track, and the video
// itself (a relative link to the file on the card).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/mp4_recover.h"
#include "storage/side_file_reader.h"
#include "tools/export_card.h"
#include "tools/export_formats.h"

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
  std::string thumbnail_jpeg;  // JPEG bytes, empty when none
  std::string thumbnail_note;  // why there is none
  std::string video_href;      // relative URL of a playable file, "" when none
  bool video_is_repaired = false;
  std::string mp4_href;  // relative URL of the recording itself

  // Side files.
  bool accel_read = false;
  Accel3gfFile accel;
  std::string accel_error;  // could not be read
  std::vector<Shock> shocks;
  bool gps_read = false;
  GpsFile gps;
  std::string gps_error;

  std::vector<std::string> problems;  // shown with the recording and in the summary
};

struct ReportInput {
  std::string card;     // what was examined, as the user named it
  std::string made_at;  // when the report was made (local time text)
  double counts_per_g = kDefaultCountsPerG;
  std::vector<ReportRecording> recordings;  // in time order
  std::vector<std::string> notes;           // about the whole card
};

std::string render_report(const ReportInput& in);

// The accelerometer chart and the track on their own (the report's parts).
std::string accel_chart_svg(const Accel3gfFile& f, const std::vector<Shock>& shocks, double counts_per_g,
                            double duration_s);
std::string track_svg(const GpsFile& f);

// A URL path from a folder to a file, both as local paths, each segment
// percent-encoded.
std::string relative_href(const std::string& from_dir, const std::string& target);
std::string html_escape(const std::string& s);
std::string base64(const std::string& bytes);
