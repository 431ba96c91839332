// Starting the AV server with the video format chosen by the configuration.
#pragma once

#include <string>

#include "core/config.h"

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

// Records the format in main_bb.encoder, starts the server in the background,
// flashes the GPS and record LEDs for ten seconds while it comes up, then
// starts the recording bookkeeping (not in the factory test mode). Always 0.
int AV_SERVER_LAUNCHER(VERSION_INFO* verInfo);
