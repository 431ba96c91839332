// A drive on the simulated board: the recorder boots, captures from the
// simulated camera and records one-minute files that play.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/recordings.h"
#include "support/process.h"
#include "support/recording_checks.h"

namespace fs = std::filesystem;
using testing_support::all_logs;
using testing_support::check_boundaries;
using testing_support::read_file;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

struct Track {
  double duration = 0;
  std::vector<double> times;  // every frame's time, s
  std::vector<double> keys;   // key frames' times, s
};

// One track of an MP4 as ffprobe reads it: its duration and key frames.
Track probe_track(const std::string& path, const char* which) {
  int status = 0;
  Track t;
  t.duration = std::atof(run_command(std::string("ffprobe -v error -select_streams ") + which +
                                         " -show_entries stream=duration -of csv=p=0 " + path,
                                     &status, false)
                             .c_str());
  std::istringstream packets(run_command(std::string("ffprobe -v error -select_streams ") + which +
                                             " -show_entries packet=pts_time,flags -of csv=p=0 " + path,
                                         &status, false));
  std::string line;
  while (std::getline(packets, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    t.times.push_back(std::atof(line.c_str()));
    if (line.find('K', comma) != std::string::npos) t.keys.push_back(t.times.back());
  }
  return t;
}

TEST(Drive, NormalFilesOfTheConfiguredLengthPlay) {
  std::string templ = (fs::temp_directory_path() / "dashcam-drive-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board";
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --quiet --scenario " DASHCAM_SOURCE_DIR
                                             "/sim/scenarios/recording_normal_files.txt --board " + root,
                                      &status);
  ASSERT_EQ(status, 0) << out;

  const std::string record = root + "/mnt/mmc/Torvanix/Record";
  const auto recs = sim::list_recordings(record);
  int complete = 0;
  for (const auto& r : recs) {
    SCOPED_TRACE(r.name);
    const std::string path = record + "/" + r.name;
    EXPECT_EQ(r.category, 'N');
    if (!r.complete) {
      // The file the battery cut: it must repair into a playable one.
      EXPECT_EQ(&r, &recs.back());
      const std::string rep = run_command(kBin + "/tools/dashcam-repair --quiet " + path, &status);
      EXPECT_EQ(status, 0) << rep;
      const std::string repaired = path.substr(0, path.size() - 4) + ".repaired.mp4";
      EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + repaired + " -enc_time_base -1 -f null -", &status), "");
      continue;
    }
    ++complete;
    const std::string streams = run_command(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of compact=p=0:nk=1 " + path,
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(streams, "h264\naac|8000|1\n");
    const Track video = probe_track(path, "v"), audio = probe_track(path, "a");
    ASSERT_GE(video.keys.size(), 2u);
    ASSERT_GE(audio.times.size(), 2u);
    const double audio_frame = 1024.0 / 8000, ms = 0.001;
    double frame_gap = 0, key_gap = 0;
    for (size_t i = 1; i < video.times.size(); ++i) frame_gap = std::max(frame_gap, video.times[i] - video.times[i - 1]);
    for (size_t i = 1; i < video.keys.size(); ++i) key_gap = std::max(key_gap, video.keys[i] - video.keys[i - 1]);
    // Audio older than the key frame that opens the file is left out, so the
    // first audio frame comes within one audio frame of the video's start
    // (its distance from the start is the first sample's duration); no
    // audio frame is missing inside the file; and the audio ends at most one
    // of its frames after the video.
    EXPECT_LE(audio.times[1] - audio.times[0], audio_frame + 2 * ms);
    for (size_t i = 2; i < audio.times.size(); ++i) {
      EXPECT_NEAR(audio.times[i] - audio.times[i - 1], audio_frame, 2 * ms) << "audio frame " << i;
    }
    EXPECT_LE(audio.duration, video.duration + audio_frame + 2 * ms);
    // A file ends at the first video key frame that follows a frame past its
    // minute. That frame may be audio, which the camera hands over later
    // than the video of the same moment: by as much as the file's records
    // show (an audio frame written behind video that much newer), or as its
    // end shows when its last sound is missing. So the video covers at
    // least the minute, its key frames lie within the minute and that lag
    // (and a frame), and it runs past the minute by at most those and the
    // longest key-frame interval the camera gave.
    const double handed_late = testing_support::recording_times(path).audio_lag_ms * ms;
    const double lag = std::max(std::max(0.0, video.duration - audio.duration), handed_late) + audio_frame;
    EXPECT_GE(video.duration, 60.0 - ms);
    EXPECT_LE(video.keys.back() - video.keys.front(), 60.0 + lag + frame_gap + ms);
    EXPECT_LE(video.duration, 60.0 + lag + frame_gap + key_gap + ms);
    // On the file's own time base (see recording_checks.cpp).
    EXPECT_EQ(run_command("ffmpeg -nostdin -v error -i " + path + " -enc_time_base -1 -f null -", &status), "");
    EXPECT_EQ(status, 0);
  }
  EXPECT_GE(complete, 2);

  // The files follow each other without losing or doubling anything at a
  // boundary, the sound included, which the camera hands over 0.3 to 0.5 s
  // after the video of the same moment: read from the files themselves (the
  // start-time box and the recovery records, to the millisecond), the next
  // file's first video frame comes one frame interval after the last one of
  // the file before, and its first audio frame right after the last one.
  // A camera that skipped pictures to keep real time may have skipped one
  // there.
  std::vector<std::string> paths;
  for (const auto& r : recs) paths.push_back(record + "/" + r.name);
  const bool pictures_skipped =
      read_file(root + "/run/recorder.log").find("pictures skipped to keep real time") != std::string::npos;
  check_boundaries(paths, 128, pictures_skipped ? 1000 : 50);

  // Capture kept up all the way: no starvation, no frame lost, no gap in
  // the audio. A gap in the pictures is only allowed where the camera said
  // it skipped pictures (it does so when the machine starves it).
  const std::string logs = all_logs(root + "/mnt/mmc/Torvanix/System") + all_logs(root + "/mnt/nand/System");
  const std::string console = read_file(root + "/run/recorder.log");
  for (const char* code :
       {"EOUT0-3", "EOUT0-6", "EOUT0-12", "EOUT3-1", "BB_BUFFER_GetFreeNode NULL", "frame buffer full"}) {
    EXPECT_EQ(logs.find(code), std::string::npos) << code << "\n" << logs;
  }
  EXPECT_EQ(console.find("RET_OVERWRTE"), std::string::npos);
  if (console.find("pictures skipped to keep real time") == std::string::npos) {
    EXPECT_EQ(logs.find("EOUT3-2"), std::string::npos) << logs;
  }
  EXPECT_NE(logs.find("Start_System"), std::string::npos);

  if (HasFailure()) {
    std::printf("board kept for inspection: %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

}  // namespace
