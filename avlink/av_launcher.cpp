#include "avlink/av_launcher.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "avlink/av_link.h"
#include "avlink/frame_access.h"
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

// A camera that answers the wait for a new picture at once, without one, is
// asked again after this long.
constexpr std::uint64_t kPictureAskMs = 100;

// The server coming up, watched beside the LEDs: the link opened with its
// memory request, then the first picture. The memory request is the one
// that waits for the program's start; it is given what is left of the
// launch (less one period of the link's watch, which ends a wait up to a
// period after its limit).
struct CameraStart {
  int link_id = 0;
  std::uint64_t deadline_ms = 0;  // monotonic
  int link = -1;
  bool picture = false;
  std::atomic<bool> done{false};
  platform::Wakeup up;
};

bool first_picture(std::uint64_t deadline_ms) {
  platform::Clock& clk = platform::clock();
  while (!av_link_lost()) {
    AV_DATA av{};
    if (GetAVData(AV_OP_CUR_VIDEO, -1, &av) == 0) return true;
    const std::uint64_t from = clk.mono_ms();
    if (from >= deadline_ms) return false;
    // Answered when the next picture is there, or after the camera's own
    // wait without one.
    if (GetAVData(AV_OP_WAIT_VIDEO, -1, &av) == 0) return true;
    const std::uint64_t took = clk.mono_ms() - from;
    if (took < kPictureAskMs) clk.sleep_ms(kPictureAskMs - took);
  }
  return false;
}

void camera_start(CameraStart* c) {
  platform::Clock& clk = platform::clock();
  const std::uint64_t now = clk.mono_ms();
  const std::uint64_t left = c->deadline_ms > now ? c->deadline_ms - now : 0;
  c->link = Init_Interface(c->link_id, left > kAvWatchPeriodMs ? static_cast<std::uint32_t>(left - kAvWatchPeriodMs) : 0);
  if (c->link == 0) c->picture = first_picture(c->deadline_ms);
  c->done = true;
  c->up.give();
}

void* camera_start_main(void* arg) {
  set_thread_name("av-start");
  camera_start(static_cast<CameraStart*>(arg));
  return nullptr;
}

// Waits until the monotonic time due_ms, or less when the server came up;
// true when it did.
bool wait_until(CameraStart& c, bool watched, std::uint64_t due_ms) {
  platform::Clock& clk = platform::clock();
  for (;;) {
    if (watched && c.done.load()) return true;
    const std::uint64_t now = clk.mono_ms();
    if (now >= due_ms) return false;
    if (watched) {
      clk.wait_us(c.up, (due_ms - now) * 1000);
    } else {
      clk.sleep_ms(due_ms - now);
    }
  }
}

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

int AV_SERVER_LAUNCHER(VERSION_INFO* verInfo, const AvLaunchSteps& steps, AvLaunchResult* result) {
  std::memset(&main_bb.encoder, 0, sizeof main_bb.encoder);
  const LaunchFormat f = av_launch_format(main_bb.bb_config, verInfo ? verInfo->config_version : 0.0);
  main_bb.encoder.width = f.width;
  main_bb.encoder.height = f.height;
  main_bb.encoder.frame_rate = f.frame_rate;
  main_bb.encoder.bit_rate = f.bit_rate;

  const std::string cmd = av_launch_command(main_bb.bb_config, f, quendTestMode() != 0);
  std::printf("%s\n", cmd.c_str());
  platform::shell(cmd);
  platform::Clock& clk = platform::clock();
  const std::uint64_t t0 = clk.mono_ms();

  CameraStart cam;
  cam.link_id = steps.link_id;
  cam.deadline_ms = t0 + kAvLaunchMs;
  pthread_t th{};
  bool watched = false;
  if (steps.link_id > 0) {
    watched = pthread_create(&th, nullptr, camera_start_main, &cam) == 0;
    if (!watched) log_write(LogDest::NAND, "[%s:%d] no thread to watch the start: the link opens after the launch\n", __func__, 2);
  }

  // The bookkeeping needs the format, not the server: it is done while the
  // server comes up. The LEDs are off already, which the first half of a
  // flash keeps them.
  if (!quendTestMode() && steps.start_recording && steps.start_recording(&main_bb) < 0) {
    log_write(LogDest::NAND, "[%s:%d]EOUT0-11\n", __func__, 1);
  }

  // A half whose time has passed (a bookkeeping slow on a full card) is
  // not shown.
  const auto leds = [&](int on, std::uint64_t until_ms) {
    if (steps.leds && clk.mono_ms() < until_ms) steps.leds(on);
  };
  for (int i = 0; i < kAvLaunchFlashes; ++i) {
    const std::uint64_t off_at = t0 + kAvLaunchHalfMs * static_cast<std::uint64_t>(2 * i + 1);
    if (wait_until(cam, watched, off_at)) break;
    leds(0, off_at + kAvLaunchHalfMs);
    if (wait_until(cam, watched, off_at + kAvLaunchHalfMs)) break;
    leds(1, off_at + 2 * kAvLaunchHalfMs);
  }
  if (watched) {
    pthread_join(th, nullptr);
  } else if (steps.link_id > 0) {
    camera_start(&cam);
  }
  if (result != nullptr) {
    result->link = cam.link;
    result->picture = cam.picture;
  }
  return 0;
}
