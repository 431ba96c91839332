/*
 * Judges finished recordings from the outside, with ffprobe, ffmpeg and the repair tool, and from
 * the inside, through their recovery records. check_recordings_play() decodes the listed files and
 * then matches the folder's media files with their side files. recording_times() turns one file's
 * records into times per stream, which check_boundaries() compares between neighbouring files.
 * Findings are gtest failures, so the checks belong inside a running test, and KeptOnFailure uses
 * that test's result to decide whether its folder stays.
 */
#include "support/recording_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>

#include "record/mp4_recover.h"
#include "sim/recordings.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace testing_support {

std::vector<std::string> check_recordings_play(const std::string& record_dir, bool with_gps) {
  const std::string bin = DASHCAM_BINARY_DIR;
  const auto recs = sim::list_recordings(record_dir);
  std::vector<std::string> names;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    names.push_back(r.name);
    const std::string path = record_dir + "/" + r.name;
    int status = 0;
    std::string playable = path;
    if (!r.complete) {
      // This compares addresses: r refers to the element inside recs, so only the last entry
      // matches. A loop that copied each element would fail here for every incomplete file.
      EXPECT_EQ(&r, &recs.back()) << "only the newest recording may lack its index";
      const std::string rep = run_command(bin + "/tools/dashcam-repair --quiet " + path, &status);
      EXPECT_EQ(0, status) << rep;
      playable = path.substr(0, path.size() - 4) + ".repaired.mp4";
    }
    const std::string streams = run_command(
        "ffprobe -v error -show_entries stream=codec_name -of compact=p=0:nk=1 " + playable, &status);
    EXPECT_EQ(0, status);
    // ffprobe prints one codec name per line in stream order, so this fixes both the number of
    // streams and video coming first. Error text is merged into the output and would break the
    // match too.
    EXPECT_EQ("h264\naac\n", streams);
    // Decoded on the file's own millisecond time base: on ffmpeg's default
    // 1/30 s grid, frames after a picture the camera skipped land half a tick
    // off and collide, which the null muxer reports as an error of the file.
    EXPECT_EQ("", run_command("ffmpeg -nostdin -v error -i " + playable + " -enc_time_base -1 -f null -", &status));
    EXPECT_EQ(0, status);
    // The repaired copy has to go before the folder is scanned below: its stem ends in ".repaired"
    // and it would count as a media file without a .3gf.
    if (playable != path) fs::remove(playable);
  }
  // Deletion goes by base name: a recording leaves whole or not at all.
  std::set<std::string> bases, media;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(record_dir, ec)) {
    const std::string stem = e.path().stem().string(), ext = e.path().extension().string();
    if (ext == ".mp4") media.insert(stem);
    if (ext == ".mp4" || ext == ".3gf" || ext == ".gps") bases.insert(stem);
  }
  // Every media stem is in bases as well, so the sets differ only when a .3gf or .gps has no .mp4.
  // The opposite case, a recording lacking a side file, is caught by the loop below.
  EXPECT_EQ(bases, media) << "side files left without their recording";
  for (const auto& b : media) {
    EXPECT_TRUE(fs::exists(record_dir + "/" + b + ".3gf")) << b;
    if (with_gps) {
      EXPECT_TRUE(fs::exists(record_dir + "/" + b + ".gps")) << b;
    }
  }
  return names;
}

RecordingTimes recording_times(const std::string& path) {
  RecordingTimes t;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return t;
  ML_MP4_FD_SOURCE src(fd);
  ML_MP4_RECOVER_INFO info;
  // Sample times are relative, so a file without a start time cannot be put on the camera's clock
  // and is returned with ok still false.
  const bool scanned = src.ok() && ML_MP4_RecoverScan(src, &info) == 0 && info.has_start_time;
  ::close(fd);
  if (!scanned) return t;
  for (const auto& s : info.samples) {
    const std::uint64_t at = info.start_local_ms + s.unTime;
    if (s.uwKind == ML_MP4_KIND_VIDEO) {
      t.video.push_back(at);
    } else {
      t.audio.push_back(at);
      // With the newest video at 1000 and audio stamped 940 the lag is 60. The comparison comes
      // first because the unsigned difference would wrap for audio that is ahead.
      if (!t.video.empty() && t.video.back() > at) t.audio_lag_ms = std::max(t.audio_lag_ms, t.video.back() - at);
    }
  }
  t.ok = true;
  return t;
}

void check_boundaries(const std::vector<std::string>& paths, std::uint32_t audio_frame_ms,
                      std::uint32_t max_video_gap_ms) {
  constexpr long long kJitterMs = 2;
  std::vector<RecordingTimes> files;
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    files.push_back(recording_times(p));
    const RecordingTimes& t = files.back();
    // ASSERT leaves the function at once, so one unreadable or empty stream ends the whole check.
    // The front() and back() calls in the boundary loop rely on this.
    ASSERT_TRUE(t.ok) << "no recovery records to read";
    ASSERT_FALSE(t.video.empty());
    ASSERT_FALSE(t.audio.empty());
    for (size_t i = 1; i < t.video.size(); ++i) ASSERT_GT(t.video[i], t.video[i - 1]) << "video sample " << i;
    for (size_t i = 1; i < t.audio.size(); ++i) ASSERT_GT(t.audio[i], t.audio[i - 1]) << "audio sample " << i;
  }
  for (size_t i = 1; i < files.size(); ++i) {
    SCOPED_TRACE(paths[i - 1] + " | " + paths[i]);
    const RecordingTimes &a = files[i - 1], &b = files[i];
    // The stamps are unsigned; they are made signed first so that an overlap shows as a negative
    // gap and not as a huge one.
    const long long video_gap = static_cast<long long>(b.video.front()) - static_cast<long long>(a.video.back());
    // Where the sound of the file before ends and the next file's begins:
    // 0 when the next frame follows at once, one frame when one is missing,
    // below 0 when a frame is in both files.
    const long long audio_gap = static_cast<long long>(b.audio.front()) -
                                static_cast<long long>(a.audio.back() + audio_frame_ms);
    std::printf("boundary %s | %s: video %lld ms between the files, audio gap %lld ms\n",
                fs::path(paths[i - 1]).filename().c_str(), fs::path(paths[i]).filename().c_str(), video_gap,
                audio_gap);
    EXPECT_GT(video_gap, 0);
    EXPECT_LE(video_gap, max_video_gap_ms);
    // With 128 ms frames and a last frame at 10000, a next frame at 10128 gives 0, one at 10256
    // gives 128 (a frame missing) and one at 10000 gives -128 (the frame is in both).
    EXPECT_GE(audio_gap, -kJitterMs) << "audio in both files";
    EXPECT_LE(audio_gap, kJitterMs) << "audio missing between the files";
  }
}

KeptOnFailure::KeptOnFailure(const std::string& tag) {
  std::string templ = (fs::temp_directory_path() / ("dashcam-" + tag + "-XXXXXX")).string();
  // mkdtemp fills in the X's in place. On failure dir_ stays empty, which callers can test for and
  // which makes the destructor do nothing.
  if (::mkdtemp(templ.data()) != nullptr) dir_ = templ;
}

KeptOnFailure::~KeptOnFailure() {
  if (dir_.empty()) return;
  // HasFailure() asks about the current test, so the object must be destroyed while that test is
  // still running.
  if (testing::Test::HasFailure()) {
    std::printf("board kept for study: %s/board\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::int64_t recording_name_ms(const std::string& name) {
  std::tm tm{};
  // The fixed positions step over the underscore at index 8: "20240131_120000" gives
  // 1706702400000. A name of another shape is not accepted quietly, as std::stoi throws where it
  // finds no number.
  tm.tm_year = std::stoi(name.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(name.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(name.substr(6, 2));
  tm.tm_hour = std::stoi(name.substr(9, 2));
  tm.tm_min = std::stoi(name.substr(11, 2));
  tm.tm_sec = std::stoi(name.substr(13, 2));
  return static_cast<std::int64_t>(timegm(&tm)) * 1000;
}

}  // namespace testing_support
