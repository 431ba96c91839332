// Starting the AV server with the video format chosen by the configuration.
#pragma once

#include <cstdint>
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
  // Starts the recording bookkeeping; < 0 on failure. It needs the format,
  // not the server, and runs while the server comes up.
  int (*start_recording)(MainBB* bb) = nullptr;
  // The process id to open the link with (Init_Interface). With one, the
  // launch ends as soon as the server answers and has a picture; without
  // (0), it gives the server its whole time.
  int link_id = 0;
};

// What the launch saw of the server.
struct AvLaunchResult {
  int link = -1;          // Init_Interface's result; -1 when not opened
  bool picture = false;   // the server had a picture by the end of the launch
};

// The server's time to come up: five flashes of the LEDs, off 1 s, on 1 s.
inline constexpr int kAvLaunchFlashes = 5;
inline constexpr std::uint64_t kAvLaunchHalfMs = 1000;
inline constexpr std::uint64_t kAvLaunchMs = 2 * kAvLaunchHalfMs * kAvLaunchFlashes;

// Records the format in main_bb.encoder, starts the server in the background
// and the recording bookkeeping (not in the factory test mode), and flashes
// the GPS and record LEDs while the server comes up: until it answers the
// link's memory request and has its first picture (steps.link_id), at most
// kAvLaunchMs. Always 0; *result (when given) says what came up.
int AV_SERVER_LAUNCHER(VERSION_INFO* verInfo, const AvLaunchSteps& steps, AvLaunchResult* result = nullptr);
