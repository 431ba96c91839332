// What the camera covered of the time the car powered it, measured from the
// recordings themselves against the moments the board knows.
//
// The board's log (run/board.log) gives the moments, on the PC's clock, to
// the millisecond: the supply coming and going (power on, power off, dips,
// the end, the battery cut), every boot, and the board clock's distance from
// the PC's (the recorder's file times are the board's). The recordings give
// where their pictures and sound lie (tools/recording_span.h): each file's
// start-time box plus its samples' times, a cut-off file counted for what a
// repair recovers.
//
// Powered is the time the car supplied the unit: from each power on (or the
// supply's return after a dip) to the power off, the dip, the end or the cut.
// A reset or a reboot inside it is part of it. The time of that without
// video on the card is named by what lies at its ends:
//   start-up        from the power on, or a boot, to the first picture after it
//   between files   from the end of one file's last picture to the next file's first
//   at the cut      from the last picture kept to the battery cut
//   at power off    from the last picture to the supply going (the recorder
//                   closes its file after it, so normally 0)
//   at restarts     from the last picture to the boot of a reset or reboot
//   inside files    holes inside a file (pictures missing: frames given back
//                   while the card took no writes, pictures the camera skipped)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/recording_span.h"

namespace sim {

struct PoweredInterval {
  std::int64_t from_ms = 0, to_ms = 0;  // epoch ms, PC clock
  std::string ended_by;                 // "power off", "end", "power dip", "cut", "" (the log ends)
};

struct BoardHistory {
  std::vector<PoweredInterval> powered;
  struct Boot {
    int number = 0;
    std::int64_t at_ms = 0;
  };
  std::vector<Boot> boots;
  std::vector<std::int64_t> cuts;
  // The board clock's distance from the PC's (board = PC + offset), from a
  // moment on; the first holds from the start.
  struct Offset {
    std::int64_t from_ms = 0, offset_ms = 0;
  };
  std::vector<Offset> clock_offsets;
  std::int64_t begin_ms = 0, end_ms = 0;  // the first and last line
};

// The last run's part of a board log: from its last "sim: board ... ready".
std::string last_run_of(const std::string& log);
// Reads one run's part of a board log. Lines it does not know are passed
// over; false when no line carries a time.
bool parse_board_history(const std::string& log, BoardHistory* out);

// A recording's pictures and sound on the PC's clock.
struct FileTimes {
  RecordingSpan span;
  int boot = 0;  // the boot that recorded it (0: before this run's first boot)
  std::int64_t video_begin_ms = 0, video_end_ms = 0;
  bool has_audio = false;
  std::int64_t audio_begin_ms = 0, audio_end_ms = 0;
};

struct StartUp {
  int boot = 0;
  bool after_restart = false;    // a reset or reboot with the supply on: counted from the boot
  std::int64_t power_on_ms = 0;  // the power on (or the boot after a restart)
  std::int64_t boot_ms = 0;
  bool has_video = false;
  std::int64_t first_frame_ms = 0;
  std::string file;
};

// Two files of one boot, one after the other.
struct Boundary {
  std::string from, to;
  std::int64_t video_gap_ms = 0;  // next first picture less the end of the last one
  std::uint32_t video_step_ms = 0;
  bool has_audio = false;
  std::int64_t audio_gap_ms = 0;  // next first sound frame less the end of the last one
  std::uint32_t audio_frame_ms = 0;
};

struct CutLoss {
  std::int64_t cut_ms = 0;
  bool has_frame = false;
  std::int64_t last_frame_ms = 0;  // when the last picture kept before the cut was taken
  std::int64_t last_end_ms = 0;    // and where it ends (its start plus its duration)
  std::string file;
  bool file_cut_off = false;  // still without its index (a repair or the next boot completes it)
};

struct Coverage {
  std::int64_t powered_ms = 0, covered_ms = 0;
  std::int64_t startup_ms = 0, between_ms = 0, cut_ms = 0, power_off_ms = 0, restart_ms = 0, inside_ms = 0;
  int boots = 0;
};

struct Measurement {
  std::vector<FileTimes> files;  // with pictures, by their first picture
  std::vector<StartUp> startups;
  std::vector<Boundary> boundaries;
  std::vector<CutLoss> cuts;
  Coverage coverage;
  std::vector<std::string> problems;  // recordings that could not be read
};

// The spans of every recording in a Record folder (name order); unreadable
// ones named in *problems.
std::vector<RecordingSpan> card_spans(const std::string& record_dir, std::vector<std::string>* problems);

Measurement measure(const BoardHistory& history, const std::vector<RecordingSpan>& spans);

// "video on the card: 2:31 of 2:40 powered (94.3 %; start-up 4.100 s in 2 boots,
// between files 0.000 s, at the cut 0.030 s)"; the other kinds of gap only
// when there are any.
std::string coverage_line(const Coverage& c);
// Every figure, one a line: start-up per boot, each boundary, each cut, the
// coverage line last.
std::vector<std::string> measurement_lines(const Measurement& m);

}  // namespace sim
