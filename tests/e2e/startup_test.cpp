// An ordinary start as a driver sees and hears it, against the start the
// recorder made when it waited out the camera program's launch, the boot
// show and the start prompt before it captured anything (recorded from that
// tree with the same scenario): the same prompts in the same order, the same
// LED patterns, the same console lines; only the waits are shorter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cut_completion_checks.h"
#include "support/process.h"

namespace {

using testing_support::BoardLine;
using testing_support::board_lines;
using testing_support::read_file;
using testing_support::run_command;

const std::string kBin = DASHCAM_BINARY_DIR;

// One recording and the ignition off: the start-up, the boot show, the start
// prompt, the first file and an orderly shutdown.
constexpr const char* kScenario =
    "config ImageSetting=4\n"
    "config NormalRecordTime=1\n"
    "language Eng\n"
    "gps off\n"
    "at 0s        power on\n"
    "at rec+15s   end\n";

// ---- the reference: what the recorder did before, with this scenario -------------

const std::vector<std::string> kPrompts = {"torvanix_start.wav", "normal_record.wav", "exception_power_off.wav"};

// Levels of the GPS LED (pin 64) over the run, and of the record LED (pin 63)
// until the first recording opened: once the launch is over (the record
// LED's pattern on, the GPS LED off), then through the boot show (on, off,
// on a second apart), the GPS LED then off for the GPS thread.
const std::vector<std::string> kGpsLed = {"off", "on", "off", "on", "off"};
const std::vector<std::string> kRecordLed = {"on", "off", "on"};

// The console's lines, times, process and thread ids, queue ids, counts,
// file names and the seal key's id taken out (normalised()).
const std::set<std::string> kConsole = {
    "****************** START MAIN ******************",
    "**insert file list time is T ms.",
    "**namelist 0, scandir time is T ms.",
    "/mnt/nand/System/av_server.out DM368 AUDIO 8000 AAC 24000 D1 AEWB TI2A H264 2000000 1 VBR AUTO 2200000 MENUOFF &",
    "3G(motion)=37 37 37....",
    "3G=114 101 101....",
    "=== normal recording mode ===",
    "Audio_Serial_Start = S",
    "Auto parking : 0",
    "End NAND System umount",
    "End System - 1",
    "End System umount",
    "GPS module not fitted",
    "Power OFF",
    "Start_System",
    "VidraDrvInit: 17",
    "[Current T]",
    "[acc_init:1]BMA250",
    "[acc_init:2]chip id : 0x03",
    "[audio_play:1] Audio Play thread count:1, index:2",
    "[audio_play:1] Audio Play thread count:2, index:1",
    "[audio_play:1] Audio Play thread count:3, index:4",
    "[audio_play:2] Audio Play thread count:1",
    "[audio_play:2] Audio Play thread count:2",
    "[audio_play:2] Audio Play thread count:3",
    "[av_link_watch] getpid : P, gettid : T",
    "[button_main:4] End of Button thread",
    "[button_main] getpid : P, gettid : T",
    "[checking_card_space] getpid : P, gettid : T",
    "[cut_completion] getpid : P, gettid : T",
    "[led_blink_main] getpid : P, gettid : T",
    "[main:8] power on",
    "[main] getpid : P, gettid : T",
    "[motion_init:2]Record Parking[40]",
    "[motion_main] getpid : P, gettid : T",
    "[power_main] getpid : P, gettid : T",
    "[qnd_close:4]REC FILE CLOSE",
    "[qnd_main:10]OUT3-0[REC END PROC2]",
    "[qnd_main:9]OUT3-0[REC END PROC1:0]",
    "[qnd_main] getpid : P, gettid : T",
    "[qnd_main_start:1] alert_record_start: 1, mod_mode_flag: 0, nomal_recording: 1",
    "[qnd_parameter_init:1] storage mode: overwrite oldest recordings first",
    "[readConfig:6] path_sys_lang:[/mnt/nand/voices/ENG/WOMAN]",
    "[recfile_start:5] OPEN FILE YYYYMMDD_HHMMSS_N",
    "[seal_start:9] recordings sealed by device ID (new key), boot 1",
    "[sen_3g_thread] getpid : P, gettid : T",
    "[watchdog_main:10]OUT1-0",
    "[watchdog_main] getpid : P, gettid : T",
    "av_server: 720x480 30 fps H.264 high profile 2000 kbit/s (peak 2200), AAC-LC 8000 Hz 24000 bit/s; frame memory "
    "0x100000 + 2363392 bytes in /dev/shm/dashcam-cmem-X",
    "av_server: quit (...)",
    "capture: ...",
    "led_rec_index invalid status:18",
    "main_bb->bb_config.g3_sensitivity_x :: [114]",
    "main_bb->bb_config.g3_sensitivity_y :: [101]",
    "main_bb->bb_config.g3_sensitivity_z :: [101]",
    "queue id:Q",
};

// Milestones of the start and the shutdown in the order they came, each its
// first occurrence. (The GPS module's detection is no milestone: it now comes
// before the boot show, since capture's settings need its answer.)
const std::vector<std::string> kMilestones = {
    "[main:8] power on",
    "Start_System",
    "[audio_play:1] Audio Play thread count:1, index:2",
    "[qnd_main_start:1] alert_record_start: 1",
    "[audio_play:1] Audio Play thread count:2, index:1",
    "OPEN FILE",
    "Power OFF",
    "[qnd_main:9]OUT3-0[REC END PROC1:0]",
    "End System - 1",
    "[audio_play:1] Audio Play thread count:3, index:4",
    "End NAND System umount",
};

// Lines the new start may print that the reference did not, or the other way
// round, and why.
const std::vector<std::regex> kMayDiffer = {
    // The link is opened while the camera program comes up: the recorder
    // makes the queues the program then opens (before, the program had made
    // them ten seconds earlier).
    std::regex(R"(^Creat queue id:Q$)"),
    // Capture's first picture is skipped until a key frame: whether one is
    // skipped depends on where in the camera's key-frame interval capture
    // starts.
    std::regex(R"(^!+ is not first I-Frame!+$)"),
    // A machine busy with other work: pictures the camera skipped, gaps in
    // the stamps, frames the camera gave back.
    std::regex(R"(^av_server: fell behind)"),
    std::regex(R"(EOUT3-[12]$|EOUT0-1 |EOUT0-2-|RET_OVERWRTE|buffer_status not 0)"),
};

// ---- what a run did ------------------------------------------------------------------

std::vector<std::string> normalised(const std::string& console) {
  static const std::vector<std::pair<std::regex, std::string>> rules = {
      {std::regex(R"(\[\d\d:\d\d:\d\d\])"), ""},
      {std::regex(R"(getpid : \d+, gettid : \d+)"), "getpid : P, gettid : T"},
      {std::regex(R"(queue id:\d+)"), "queue id:Q"},
      {std::regex(R"(^capture: .*)"), "capture: ..."},
      {std::regex(R"(^av_server: quit \(.*\))"), "av_server: quit (...)"},
      {std::regex(R"(Audio_Serial_Start = \d+)"), "Audio_Serial_Start = S"},
      {std::regex(R"(\[Current \d+\] .*)"), "[Current T]"},
      {std::regex(R"(\d{8}_\d{6}_)"), "YYYYMMDD_HHMMSS_"},
      {std::regex(R"(time is \d+ ms)"), "time is T ms"},
      {std::regex(R"(device [0-9a-f]{8})"), "device ID"},
      {std::regex(R"(dashcam-cmem-\S+)"), "dashcam-cmem-X"},
  };
  // The audio interface's line goes to stderr without a newline: the next
  // line runs on behind it.
  static const std::regex glued(R"(^(Audio_Serial_Start = \d+ )(.+)$)");
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < console.size()) {
    const std::size_t nl = std::min(console.find('\n', from), console.size());
    const std::string line = console.substr(from, nl - from);
    from = nl + 1;
    std::smatch m;
    std::vector<std::string> parts;
    if (std::regex_match(line, m, glued)) {
      parts = {m[1], m[2]};
    } else {
      parts = {line};
    }
    for (std::string p : parts) {
      for (const auto& [re, with] : rules) p = std::regex_replace(p, re, with);
      p.erase(0, p.find_first_not_of(' '));
      p.erase(p.find_last_not_of(' ') + 1);
      if (!p.empty()) out.push_back(p);
    }
  }
  return out;
}

bool may_differ(const std::string& line) {
  return std::any_of(kMayDiffer.begin(), kMayDiffer.end(), [&](const std::regex& re) { return std::regex_search(line, re); });
}

// A LED's levels in order. From the recorder's start until half a second
// after the first prompt (half the boot show's step) only the level at the
// end counts: the LEDs' light at power on lasted the mixer's second and now
// lasts until the launch (a few milliseconds, which the board's look at the
// pins every 20 ms may miss); the launch's flashing lasts as long as the
// camera program takes to come up; the LED thread's first tick (which shows
// the record pattern) comes at about the first prompt. Repeats of a level
// are one. until: stop at the first line containing it (empty: the whole
// run).
std::vector<std::string> led_levels(const std::vector<BoardLine>& log, const std::string& led, const std::string& until) {
  std::vector<std::string> out;
  const auto add = [&](const std::string& level) {
    if (out.empty() || out.back() != level) out.push_back(level);
  };
  std::int64_t window_from = -1, window_to = -1;
  for (const auto& l : log) {
    if (window_from < 0 && l.text.rfind("sim: boot ", 0) == 0) window_from = l.ms;
    if (window_from >= 0 && window_to < 0 && l.text == "speaker amplifier on") window_to = l.ms + 500;
  }
  std::string level;
  bool windowed = false;
  for (const auto& l : log) {
    if (!until.empty() && l.text.find(until) != std::string::npos) break;
    const bool in_window = window_from >= 0 && l.ms >= window_from && (window_to < 0 || l.ms <= window_to);
    if (windowed && !in_window) {
      if (!level.empty()) add(level);
      windowed = false;
    }
    if (l.text != led + " on" && l.text != led + " off") continue;
    level = l.text.substr(led.size() + 1);
    if (in_window) {
      windowed = true;
    } else {
      add(level);
    }
  }
  if (windowed && !level.empty()) add(level);
  return out;
}

TEST(Startup, AnOrdinaryStartPlaysShowsAndPrintsWhatItDidBeforeOnlySooner) {
  const cut_completion_checks::ScratchDir dir("dashcam-startup");
  ASSERT_TRUE(dir.made());
  const std::string root = dir.path() + "/board";
  std::ofstream(dir.path() + "/scenario.txt") << kScenario;
  int status = 0;
  const std::string summary =
      run_command(kBin + "/sim/dashcam-sim --quiet --scenario " + dir.path() + "/scenario.txt --board " + root, &status);
  ASSERT_EQ(0, status) << summary;
  const std::string board_log = read_file(root + "/run/board.log");
  const std::vector<BoardLine> log = board_lines(board_log);

  // The prompts the speaker played.
  std::vector<std::string> prompts;
  for (const auto& l : log) {
    if (l.text.rfind("sim: speaker: ", 0) == 0) prompts.push_back(l.text.substr(14));
  }
  EXPECT_EQ(kPrompts, prompts) << board_log;

  // The LEDs. Left out: the security LED, which blinks from the LED thread's
  // start to the end (its number of changes is the run's length), and the
  // record LED once the recording opened (it blinks the recording's pattern
  // for as long as the recording lasts, then the power-off patterns).
  EXPECT_EQ(kGpsLed, led_levels(log, "GPS LED", "")) << board_log;
  EXPECT_EQ(kRecordLed, led_levels(log, "record LED", "sim: recording opened")) << board_log;

  // The console, as a set of lines (the threads' lines interleave as they
  // come, and some repeat as often as time allows: "Power OFF").
  const std::string console = read_file(root + "/run/recorder.log");
  const std::vector<std::string> lines = normalised(console);
  std::set<std::string> seen;
  for (const auto& l : lines) {
    if (!may_differ(l)) seen.insert(l);
  }
  std::set<std::string> expected;
  for (const auto& l : kConsole) {
    if (!may_differ(l)) expected.insert(l);
  }
  for (const auto& l : expected) EXPECT_TRUE(seen.count(l)) << "missing: " << l << "\n" << console;
  for (const auto& l : seen) EXPECT_TRUE(expected.count(l)) << "new: " << l << "\n" << console;
  // The milestones keep their order.
  std::size_t at = 0;
  for (const auto& m : kMilestones) {
    const auto it = std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end(),
                                 [&](const std::string& l) { return l.find(m) != std::string::npos; });
    ASSERT_NE(it, lines.end()) << "not after the milestone before it: " << m << "\n" << console;
    at = static_cast<std::size_t>(it - lines.begin());
  }

  // The recording plays.
  for (const auto& e : std::filesystem::directory_iterator(root + "/mnt/mmc/Torvanix/Record")) {
    if (e.path().extension() != ".mp4") continue;
    EXPECT_EQ("", cut_completion_checks::playback_problem(e.path().string())) << e.path();
  }
}

}  // namespace
