// What the camera covered: the spans of a recording from its samples' times,
// the board's moments from its log, and the measurement of start-up, file
// boundaries, cuts and coverage from both, on made-up recordings and logs
// whose answers are known.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "sim/coverage.h"
#include "support/scoped_tz.h"
#include "tools/recording_span.h"

namespace {

using testing_support::ScopedTz;

ML_MP4_RECOVER_INFO scan_of(const std::vector<std::uint32_t>& video, const std::vector<std::uint32_t>& audio,
                            std::uint64_t start_local_ms = 0) {
  ML_MP4_RECOVER_INFO info;
  info.state = Mp4FileState::Complete;
  info.has_start_time = true;
  info.start_local_ms = start_local_ms;
  info.has_audio = !audio.empty();
  info.sampling_rate = 8000;
  // In file order: each sound frame behind the picture before it.
  std::size_t a = 0;
  for (std::uint32_t v : video) {
    while (a < audio.size() && audio[a] <= v) info.samples.push_back({0, 1, audio[a++], ML_MP4_KIND_AUDIO, 0});
    info.samples.push_back({0, 1, v, ML_MP4_KIND_VIDEO, static_cast<std::uint8_t>(v == 0)});
  }
  while (a < audio.size()) info.samples.push_back({0, 1, audio[a++], ML_MP4_KIND_AUDIO, 0});
  return info;
}

// Times of n samples from `from`, `step` apart.
std::vector<std::uint32_t> every(std::uint32_t from, std::uint32_t step, std::uint32_t n) {
  std::vector<std::uint32_t> t;
  for (std::uint32_t i = 0; i < n; ++i) t.push_back(from + i * step);
  return t;
}

TEST(RecordingSpan, TracksEndWhereTheWriterEndsTheirLastSampleAndHolesAreMissingSamples) {
  // 30 pictures a second with a millisecond of jitter, sound from 60 ms on.
  std::vector<std::uint32_t> video = every(0, 33, 100);
  video[50] += 1;
  std::vector<std::uint32_t> audio = every(60, 128, 20);
  RecordingSpan s;
  recording_span_of(scan_of(video, audio, 5000), &s);
  EXPECT_EQ(100u, s.video.samples);
  EXPECT_EQ(0u, s.video.first_ms);
  EXPECT_EQ(99u * 33, s.video.last_ms);
  EXPECT_EQ(100u * 33, s.video.end_ms) << "the last picture lasts as long as the one before it";
  EXPECT_EQ(33u, s.video.step_ms);
  EXPECT_TRUE(s.video.holes.empty()) << "a millisecond of jitter is no hole";
  EXPECT_EQ(60u, s.audio.first_ms);
  EXPECT_EQ(60u + 20 * 128, s.audio.end_ms) << "an AAC frame at 8 kHz lasts 128 ms";
  EXPECT_EQ(5000, s.video_begin_local_ms());
  EXPECT_EQ(5000 + 3300, s.video_end_local_ms());

  // Pictures missing: 10 pictures given back after the 40th, and one step
  // of one and a half frames (the camera's pacing) that is none.
  video = every(0, 33, 40);
  for (std::uint32_t t : every(40 * 33 + 10 * 33, 33, 40)) video.push_back(t);
  video.push_back(video.back() + 49);
  recording_span_of(scan_of(video, {}), &s);
  ASSERT_EQ(1u, s.video.holes.size());
  EXPECT_EQ(39u * 33 + 33, s.video.holes[0].from_ms);
  EXPECT_EQ(50u * 33, s.video.holes[0].to_ms) << "the hole is what the 10 missing pictures would have filled";
  EXPECT_EQ(0u, s.audio.samples);
  EXPECT_EQ(0u, s.audio_rate);
}

// A board log as the simulator writes it: one line a moment, the PC's local
// time to the millisecond.
class BoardLog {
 public:
  explicit BoardLog(std::time_t t0) : t0_(t0) {}
  void at(std::int64_t ms, const std::string& text) {
    const std::time_t t = t0_ + static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char line[256];
    std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s\n", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000), text.c_str());
    text_ += line;
  }
  const std::string& text() const { return text_; }
  // A moment of the log in epoch ms.
  std::int64_t ms(std::int64_t at) const { return static_cast<std::int64_t>(t0_) * 1000 + at; }
  // The start-time box of a file whose first picture is at `at` on a board
  // clock offset_ms from the PC's: local time as if UTC.
  std::uint64_t sttm(std::int64_t at, std::int64_t offset_ms = 0) const {
    const std::int64_t board = ms(at) + offset_ms;
    const std::time_t s = static_cast<std::time_t>(board / 1000);
    std::tm tm{};
    localtime_r(&s, &tm);
    return static_cast<std::uint64_t>(board + tm.tm_gmtoff * 1000);
  }

 private:
  std::time_t t0_;
  std::string text_;
};

// 2024-03-01 12:00:00 UTC.
constexpr std::time_t kT0 = 1709294400;

RecordingSpan file(const std::string& name, std::uint64_t sttm, std::uint32_t video_ms, std::uint32_t audio_from,
                   std::uint32_t audio_frames, Mp4FileState state = Mp4FileState::Complete) {
  ML_MP4_RECOVER_INFO info = scan_of(every(0, 33, video_ms / 33), every(audio_from, 128, audio_frames), sttm);
  info.state = state;
  RecordingSpan s;
  recording_span_of(info, &s);
  s.name = name;
  return s;
}

std::int64_t gaps_of(const sim::Coverage& c) {
  return c.startup_ms + c.between_ms + c.cut_ms + c.power_off_ms + c.restart_ms + c.inside_ms;
}

TEST(Coverage, ADriveWithACutAndASecondBoot) {
  // Seoul: the start-time box is nine hours ahead of UTC.
  ScopedTz tz("Asia/Seoul");
  BoardLog log(kT0);
  log.at(0, "sim: board /b ready");
  log.at(0, "sim: board clock offset 0 ms");
  log.at(10, "sim: scenario: power on");
  log.at(11, "sim: boot 1: recorder started (pid 100)");
  log.at(30000, "speaker: normal_record.wav");  // not the board's own: passed over
  log.at(130010, "sim: scenario: cut");
  log.at(130030, "sim: unit off: battery cut");
  log.at(140000, "sim: scenario: power on");
  log.at(140001, "sim: boot 2: recorder started (pid 200)");
  log.at(200000, "sim: scenario: end (ignition off)");
  log.at(206000, "sim: unit off: supply gone and the power hold released");
  sim::BoardHistory h;
  ASSERT_TRUE(sim::parse_board_history(log.text(), &h));
  ASSERT_EQ(2u, h.powered.size());
  EXPECT_EQ(log.ms(10), h.powered[0].from_ms);
  EXPECT_EQ(log.ms(130010), h.powered[0].to_ms);
  EXPECT_EQ("cut", h.powered[0].ended_by);
  EXPECT_EQ(log.ms(200000), h.powered[1].to_ms);
  EXPECT_EQ("end", h.powered[1].ended_by);
  ASSERT_EQ(2u, h.boots.size());
  EXPECT_EQ(2, h.boots[1].number);
  ASSERT_EQ(1u, h.cuts.size());

  // Boot 1: a file from 24 s (60 s of pictures; its sound ends 858 ms
  // before the next file's begins), then one cut off 47 ms before the cut's
  // moment; boot 2: one from 164 s, closed after the end.
  const std::vector<RecordingSpan> spans = {
      file("A_N.mp4", log.sttm(24000), 59994, 40, 465),
      file("B_N.mp4", log.sttm(83994), 45990, 424, 300, Mp4FileState::CutOff),
      file("C_N.mp4", log.sttm(164000), 40029, 10, 300),
  };
  const sim::Measurement m = sim::measure(h, spans);
  ASSERT_EQ(3u, m.files.size());
  EXPECT_EQ(log.ms(24000), m.files[0].video_begin_ms) << "the start-time box is local time";

  ASSERT_EQ(2u, m.startups.size());
  EXPECT_EQ(24000 - 10, m.startups[0].first_frame_ms - m.startups[0].power_on_ms);
  EXPECT_EQ("A_N.mp4", m.startups[0].file);
  EXPECT_EQ(164000 - 140000, m.startups[1].first_frame_ms - m.startups[1].power_on_ms);
  EXPECT_FALSE(m.startups[1].after_restart);

  ASSERT_EQ(1u, m.boundaries.size()) << "files of different boots have no boundary";
  const sim::Boundary& b = m.boundaries[0];
  EXPECT_EQ("A_N.mp4", b.from);
  EXPECT_EQ(0, b.video_gap_ms) << "the next file begins where the last picture ends";
  ASSERT_TRUE(b.has_audio);
  EXPECT_EQ(128u, b.audio_frame_ms);
  // The sound of A ends at 24040 + 465 x 128 = 83560; B's begins at 84418.
  EXPECT_EQ(83994 + 424 - (24000 + 40 + 465 * 128), b.audio_gap_ms);

  ASSERT_EQ(1u, m.cuts.size());
  EXPECT_EQ("B_N.mp4", m.cuts[0].file);
  EXPECT_TRUE(m.cuts[0].file_cut_off);
  // B's last picture is taken at 83994 + 1392 x 33 = 129930 and ends 33 later.
  EXPECT_EQ(130010 - 129930, m.cuts[0].cut_ms - m.cuts[0].last_frame_ms);
  EXPECT_EQ(130010 - 129963, m.cuts[0].cut_ms - m.cuts[0].last_end_ms);

  const sim::Coverage& c = m.coverage;
  EXPECT_EQ(130000 + 60000, c.powered_ms);
  EXPECT_EQ((24000 - 10) + (164000 - 140000), c.startup_ms);
  EXPECT_EQ(0, c.between_ms);
  EXPECT_EQ(47, c.cut_ms);
  EXPECT_EQ(0, c.power_off_ms) << "C ends after the supply went";
  EXPECT_EQ(c.powered_ms, c.covered_ms + gaps_of(c));
  EXPECT_EQ(2, c.boots);
  EXPECT_EQ("video on the card: 2:22 of 3:10 powered (74.7 %; start-up 47.990 s in 2 boots, between files 0.000 s, "
            "at the cut 0.047 s)",
            sim::coverage_line(c));
  const std::vector<std::string> lines = sim::measurement_lines(m);
  ASSERT_EQ(5u, lines.size());
  EXPECT_EQ("start-up: boot 1: 23.990 s from power on (21:00:00.010) to the first picture (21:00:24.000, A_N.mp4)",
            lines[0]);
  EXPECT_EQ("boundary: A_N.mp4 -> B_N.mp4: video gap 0.000 s (pictures 33 ms apart), sound gap 0.858 s (7 AAC frames "
            "of 128 ms missing)",
            lines[2]);
  EXPECT_EQ("cut: 21:02:10.010: the last picture kept was taken 0.080 s before it and ends 0.047 s before it "
            "(B_N.mp4, cut off: counted for what a repair recovers)",
            lines[3]);
  EXPECT_EQ(sim::coverage_line(c), lines[4]);
}

TEST(Coverage, EveryGapIsNamedByWhatLiesAtItsEnds) {
  ScopedTz tz("UTC");
  // One powered stretch with a reset in it, a hole inside a file, two files
  // a second apart, an event file overlapping the file before it, and a
  // supply dip after its end; then the unit records from the supply's
  // return and ends 2 s before the power off.
  BoardLog log(kT0);
  log.at(0, "sim: board /b ready");
  log.at(0, "sim: scenario: power on");
  log.at(0, "sim: boot 1: recorder started (pid 1)");
  log.at(50000, "sim: unit off: watchdog reset");
  log.at(51000, "sim: boot 2: recorder started (pid 2)");
  log.at(200000, "sim: scenario: power dip 1.5s");
  log.at(201500, "sim: supply back after the dip");
  log.at(203000, "sim: boot 3: recorder started (pid 3)");
  log.at(260000, "sim: scenario: power off");
  sim::BoardHistory h;
  ASSERT_TRUE(sim::parse_board_history(log.text(), &h));
  ASSERT_EQ(2u, h.powered.size());
  EXPECT_EQ("power dip", h.powered[0].ended_by);

  // Lengths in whole pictures of 33 ms: A ends at 49997, B at 99997 with
  // 2 s missing inside, C from 1 s after it to 160991, D from 5 s before
  // that to 195987, F from 220000 to 257983.
  RecordingSpan holed = file("B.mp4", log.sttm(70000), 909 * 33, 0, 0);
  holed.video.holes.push_back(SpanHole{10000, 12000});
  const std::vector<RecordingSpan> spans = {
      file("A.mp4", log.sttm(20000), 909 * 33, 0, 0),
      holed,
      file("C.mp4", log.sttm(100997), 1818 * 33, 0, 0),
      file("D_E.mp4", log.sttm(155991), 1212 * 33, 0, 0),
      file("F.mp4", log.sttm(220000), 1151 * 33, 0, 0),
  };
  const sim::Measurement m = sim::measure(h, spans);
  ASSERT_EQ(2u, m.boundaries.size()) << "B, C and D are boot 2's";
  EXPECT_EQ(1000, m.boundaries[0].video_gap_ms);
  EXPECT_EQ(-5000, m.boundaries[1].video_gap_ms) << "an event file overlaps the file before it";
  EXPECT_FALSE(m.boundaries[0].has_audio);
  ASSERT_EQ(3u, m.startups.size());
  EXPECT_EQ(20000, m.startups[0].first_frame_ms - m.startups[0].power_on_ms);
  EXPECT_TRUE(m.startups[1].after_restart);
  EXPECT_EQ(70000 - 51000, m.startups[1].first_frame_ms - m.startups[1].power_on_ms) << "from the boot";
  EXPECT_FALSE(m.startups[2].after_restart);
  EXPECT_EQ(220000 - 201500, m.startups[2].first_frame_ms - m.startups[2].power_on_ms) << "from the supply's return";

  const sim::Coverage& c = m.coverage;
  EXPECT_EQ(200000 + 58500, c.powered_ms);
  EXPECT_EQ(20000 + (70000 - 51000) + (220000 - 201500), c.startup_ms);
  EXPECT_EQ(51000 - 49997, c.restart_ms);
  EXPECT_EQ(2000, c.inside_ms);
  EXPECT_EQ(1000, c.between_ms);
  EXPECT_EQ((200000 - 195987) + (260000 - 257983), c.power_off_ms) << "before the dip and before the power off";
  EXPECT_EQ(0, c.cut_ms);
  EXPECT_EQ(c.powered_ms, c.covered_ms + gaps_of(c));
  const std::string line = sim::coverage_line(c);
  EXPECT_NE(std::string::npos, line.find(", at restarts 1.003 s, at power off 6.030 s, inside files 2.000 s)")) << line;
}

TEST(Coverage, TheBoardClockApartFromThePcsAndRecordingsOfEarlierRuns) {
  ScopedTz tz("Europe/Berlin");
  BoardLog log(kT0);
  // The board clock an hour behind from the start; the recorder's clock
  // check sets it 10 minutes ahead at 5 s.
  log.at(0, "sim: board /b ready");
  log.at(0, "sim: board clock offset -3600000 ms");
  log.at(0, "sim: scenario: power on");
  log.at(0, "sim: boot 1: recorder started (pid 1)");
  log.at(5000, "recorder: clock set to 1 ms (offset 600000 ms)");
  log.at(100000, "sim: scenario: clock behind 2h");
  log.at(200000, "sim: scenario: end (ignition off)");
  sim::BoardHistory h;
  ASSERT_TRUE(sim::parse_board_history(log.text(), &h));
  ASSERT_EQ(3u, h.clock_offsets.size());
  EXPECT_EQ(-7200000, h.clock_offsets[2].offset_ms);
  const std::vector<RecordingSpan> spans = {
      file("old.mp4", log.sttm(-500000, -3600000), 1818 * 33, 0, 0),  // a run before this one
      file("A.mp4", log.sttm(20000, 600000), 1818 * 33, 0, 0),
      file("B.mp4", log.sttm(110000, -7200000), 1818 * 33, 0, 0),
  };
  const sim::Measurement m = sim::measure(h, spans);
  ASSERT_EQ(3u, m.files.size());
  EXPECT_EQ(0, m.files[0].boot);
  EXPECT_EQ(log.ms(20000), m.files[1].video_begin_ms);
  EXPECT_EQ(log.ms(110000), m.files[2].video_begin_ms);
  EXPECT_EQ(1u, m.boundaries.size()) << "an earlier run's file is no neighbour";
  EXPECT_EQ(20000, m.coverage.startup_ms);
  EXPECT_EQ(110000 - (20000 + 59994), m.coverage.between_ms);
  EXPECT_EQ(200000 - (110000 + 59994), m.coverage.power_off_ms);
  EXPECT_EQ(2 * 59994, m.coverage.covered_ms) << "the earlier run's file lies outside the powered time";
}

TEST(Coverage, AnUnreadableRecordingIsNamedAndARunWithoutPowerCoversNothing) {
  ScopedTz tz("UTC");
  BoardLog log(kT0);
  log.at(0, "sim: board /b ready");
  log.at(1000, "sim: scenario: end (ignition off)");
  sim::BoardHistory h;
  ASSERT_TRUE(sim::parse_board_history(log.text(), &h));
  EXPECT_TRUE(h.powered.empty());
  RecordingSpan bad;
  bad.name = "X.mp4";
  bad.problem = "not a recording of this recorder";
  const sim::Measurement m = sim::measure(h, {bad});
  ASSERT_EQ(1u, m.problems.size());
  EXPECT_EQ("X.mp4: not a recording of this recorder", m.problems[0]);
  EXPECT_EQ("video on the card: 0:00 of 0:00 powered (0.0 %; start-up 0.000 s in 0 boots, between files 0.000 s, at "
            "the cut 0.000 s)",
            sim::coverage_line(m.coverage));
  EXPECT_FALSE(sim::parse_board_history("no times here\n", &h));
  // Only the last run of a board used twice.
  const std::string two = "2024-03-01 12:00:00.000 sim: board /b ready\n2024-03-01 12:00:01.000 sim: scenario: power on\n"
                          "2024-03-01 13:00:00.000 sim: board /b ready\n2024-03-01 13:00:01.000 sim: scenario: cut\n";
  EXPECT_EQ("2024-03-01 13:00:00.000 sim: board /b ready\n2024-03-01 13:00:01.000 sim: scenario: cut\n",
            sim::last_run_of(two));
}

}  // namespace
