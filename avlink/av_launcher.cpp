/*
 * Turns the stored configuration into a video format and a server command line, then starts the
 * server with it. AV_SERVER_LAUNCHER drives the path: av_launch_format picks size, frame rate and
 * bit rate, the result is kept in main_bb.encoder, and av_launch_command builds the text for the
 * shell. The recording step follows a fixed wait.
 */
#include "avlink/av_launcher.h"

#include <cstdio>
#include <cstring>

#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace {

// kbit/s by profile, image setting 0-4 and quality column.
constexpr int kBitRates[2][5][4] = {
    {{7500, 7500, 7500, 7500}, {5000, 5000, 5000, 5000}, {5000, 5000, 5000, 5000}, {3000, 3000, 3000, 3000},
     {2000, 2000, 2000, 2000}},
    {{10000, 7500, 5000, 5000}, {8000, 6000, 4000, 4000}, {8000, 6000, 4000, 4000}, {6000, 4000, 3000, 3000},
     {4000, 3000, 2000, 2000}},
};

struct Size {
  int width, height, fps;
};

}  // namespace

LaunchFormat av_launch_format(const BBConfig& cfg, double config_version) {
  const int s = cfg.video_imagesetting;
  // Stays in force for a setting that no table covers, such as 7 or 131.
  LaunchFormat f{1920, 1080, 30, 7500};
  if (s >= 0 && s <= 4) {
    // Only these version files know the quality column; all others get the last one.
    const bool versioned = config_version == 1.04 || config_version == 1.06 || config_version == 1.061;
    // With profile 1, setting 0 and quality 0, version 1.04 gives 10000 kbit/s, while version 1.05
    // falls to column 3 and gives 5000.
    const int column = versioned && cfg.video_quality >= 0 && cfg.video_quality <= 3 ? cfg.video_quality : 3;
    const int profile = cfg.video_profile_type == 1 ? 1 : 0;
    static constexpr Size kSizes[5] = {{1920, 1080, 30}, {1920, 1080, 15}, {1280, 720, 30}, {1280, 720, 15},
                                       {720, 480, 30}};
    f = {kSizes[s].width, kSizes[s].height, kSizes[s].fps, kBitRates[profile][s][column]};
  } else {
    static constexpr struct {
      int lo, hi;
      Size size;
    } kRanges[] = {{11, 30, {1920, 1080, 30}}, {31, 50, {1280, 720, 30}},  {51, 70, {720, 480, 30}},
                   {71, 90, {1920, 1080, 15}}, {91, 110, {1280, 720, 15}}, {111, 130, {720, 480, 15}}};
    for (const auto& r : kRanges) {
      if (s >= r.lo && s <= r.hi) {
        // The position within the range sets the rate: setting 35 lies in 31-50, so (35 - 30) *
        // 1024 = 5120 kbit/s.
        f = {r.size.width, r.size.height, r.size.fps, (s - (r.lo - 1)) * 1024};
        break;
      }
    }
  }
  return f;
}

std::string av_launch_command(const BBConfig& cfg, const LaunchFormat& f, bool test_mode) {
  const char* dir = test_mode ? "/etc/sysconfig" : "/mnt/nand/System";
  const char* res = f.height == 1080 ? "1080P" : f.height == 720 ? "720P" : "D1";
  const char* codec = cfg.recording_type != 0 ? "MPEG4" : "H264";
  char cmd[256];
  // Rates go out in bit/s, the last one a tenth higher: 7500 becomes 7500000 and 8250000. The
  // closing & lets the shell return while the server runs.
  std::snprintf(cmd, sizeof cmd,
                "%s/av_server.out DM368 AUDIO 8000 AAC 24000 %s AEWB TI2A %s %d %d VBR AUTO %d MENUOFF &", dir, res,
                codec, f.bit_rate * 1000, cfg.video_profile_type, (f.bit_rate + f.bit_rate * 10 / 100) * 1000);
  return cmd;
}

int AV_SERVER_LAUNCHER(VERSION_INFO* verInfo, const AvLaunchSteps& steps) {
  std::memset(&main_bb.encoder, 0, sizeof main_bb.encoder);
  // Without version info, 0.0 selects the last quality column.
  const LaunchFormat f = av_launch_format(main_bb.bb_config, verInfo ? verInfo->config_version : 0.0);
  main_bb.encoder.width = f.width;
  main_bb.encoder.height = f.height;
  main_bb.encoder.frame_rate = f.frame_rate;
  main_bb.encoder.bit_rate = f.bit_rate;

  const std::string cmd = av_launch_command(main_bb.bb_config, f, quendTestMode() != 0);
  std::printf("%s\n", cmd.c_str());
  platform::shell(cmd);

  for (int i = 0; i < 5; ++i) {
    platform::clock().sleep_ms(1000);
    if (steps.leds) steps.leds(0);
    platform::clock().sleep_ms(1000);
    if (steps.leds) steps.leds(1);
  }

  // A failed start is logged and the launch still returns 0.
  if (!quendTestMode() && steps.start_recording && steps.start_recording(&main_bb) < 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT0-11\n", __func__, 1);
  }
  return 0;
}
