// Finding recordings for dashcam-export: one recording named by any of its
// files (or its path without extension), a Record folder, or a card (the
// folder that holds "Torvanix").
#pragma once

#include <string>
#include <vector>

struct RecordingFiles {
  std::string dir;   // the folder, as given
  std::string base;  // file name without extension, e.g. "20240131_120000_N"
  // From a name the camera gave (YYYYMMDD_HHMMSS_X); false for other names.
  bool named = false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char category = 0;  // 'N', 'P', 'M' or 'E' when named
  // Full paths of the files present, empty when absent.
  std::string mp4, accel, gps;
  std::string repaired;  // NAME.repaired.mp4 made by dashcam-repair, if present
  std::string seal;      // NAME.seal, the camera's seal, if present

  std::string date_text() const;  // "2024-01-31", "" when not named
  std::string time_text() const;  // "12:00:00"
  // Local wall-clock start as milliseconds "as if UTC", 0 when not named.
  long long start_local_ms() const;
};

// Parses a camera file name without extension ("20240131_120000_N").
bool parse_recording_name(const std::string& base, RecordingFiles* out);

struct CardScan {
  std::string folder;  // the folder the recordings were found in
  std::string card;    // the card's "Torvanix" folder when known (for Config/), else ""
  std::vector<RecordingFiles> recordings;  // in time (name) order
};

// What a path names: a recording or a folder of them. False with a message
// when nothing usable is there. With seal_only, a seal whose recording's
// files are all gone counts as a recording too.
bool find_recordings(const std::string& path, CardScan* out, std::string* error, bool seal_only = false);
