// Starting the AV server with the video format chosen by the configuration.
#pragma once

#include <string>

#include "core/config.h"
#include "core/main_bb.h"

struct LaunchFormat {
  int width;
  int height;
  int frame_rate;
  int bit_rate;  // kbit/s
};

// The format of a configuration and version (the tables of the launcher).
LaunchFormat av_launch_format(const BBConfig& cfg, double config_version);

// The server's command line for a format.
std::string av_launch_command(const BBConfig& cfg, const LaunchFormat& f, bool test_mode);

// What the launch does beyond the server itself; the layers above supply them
// (record/recording_file.h has the recorder's). A null step is left out.
struct AvLaunchSteps {
  // Sets the GPS and record LEDs, both on (1) or off (0).
  void (*leds)(int on) = nullptr;
  // Starts the recording bookkeeping once the server is up; < 0 on failure.
  int (*start_recording)(MainBB* bb) = nullptr;
};

// Records the format in main_bb.encoder, starts the server in the background,
// flashes the GPS and record LEDs for ten seconds while it comes up, then
// starts the recording bookkeeping (not in the factory test mode). Always 0.
int AV_SERVER_LAUNCHER(VERSION_INFO* verInfo, const AvLaunchSteps& steps);
