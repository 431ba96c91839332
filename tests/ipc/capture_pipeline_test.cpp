// The real launcher, link and capture loop against the simulated AV server,
// started through a board's shell, with a reader taking frames out of the
// frame buffer in order as the recording thread does. What it writes must
// decode without a single error.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/globals.h"
#include "gsensor/sen3g_monitor.h"
#include "core/main_bb.h"
#include "avlink/av_launcher.h"
#include "avlink/av_link.h"
#include "avlink/frame_access.h"
#include "capture/capture.h"
#include "capture/frame_buffer.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "record/recording_file.h"
#include "sim/board.h"
#include "support/process.h"

namespace fs = std::filesystem;
using testing_support::run_command;

namespace {

const std::string kBin = DASHCAM_BINARY_DIR;

#ifdef DASHCAM_SANITIZED_BUILD
constexpr int kImageSetting = 4;  // 720x480: the instrumented server keeps up
constexpr int kSeconds = 15;
#else
constexpr int kImageSetting = 0;  // 1920x1080 at 30 fps, 7.5 Mbit/s
constexpr int kSeconds = 60;
#endif

// 7-byte ADTS header for one raw AAC-LC frame, 8000 Hz mono.
void write_adts(std::FILE* f, const unsigned char* data, unsigned size) {
  const unsigned len = size + 7;
  const int profile = 1, freq_index = 11, channels = 1;  // AAC LC, 8000 Hz
  unsigned char h[7];
  h[0] = 0xFF;
  h[1] = 0xF1;
  h[2] = static_cast<unsigned char>((profile << 6) | (freq_index << 2) | (channels >> 2));
  h[3] = static_cast<unsigned char>(((channels & 3) << 6) | (len >> 11));
  h[4] = static_cast<unsigned char>((len >> 3) & 0xFF);
  h[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1F);
  h[6] = 0xFC;
  std::fwrite(h, 1, 7, f);
  std::fwrite(data, 1, size, f);
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

pid_t find_server_pid() {
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(e.path() / "cmdline");
    std::string c;
    std::getline(cmd, c, '\0');
    if (c.find("av_server.out") != std::string::npos && ::getppid() != std::stoi(name)) return std::stoi(name);
  }
  return -1;
}

TEST(CapturePipeline, RealServerFramesDecodeCleanlyInOrder) {
  std::string templ = (fs::temp_directory_path() / "dashcam-capture-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string dir = templ, root = dir + "/board";
  std::ofstream(dir + "/scenario.txt") << "language Eng\n";
  int status = 0;
  const std::string out = run_command(kBin + "/sim/dashcam-sim --layout-only --scenario " + dir +
                                          "/scenario.txt --board " + root,
                                      &status);
  ASSERT_EQ(status, 0) << out;
  platform::set_board_root(root);

  get_default_config();
  main_bb.bb_config.video_imagesetting = kImageSetting;
  VERSION_INFO info{};
  info.config_version = 1.04;
  // The launch opens the link and ends once the server answers and has a
  // picture, not after its whole time.
  AvLaunchSteps steps = recorder_launch_steps();
  steps.link_id = 17;
  AvLaunchResult up;
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_EQ(AV_SERVER_LAUNCHER(&info, steps, &up), 0);
  const auto launch_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched).count();
  ASSERT_EQ(up.link, 0);
  EXPECT_TRUE(up.picture);
  EXPECT_LT(static_cast<std::uint64_t>(launch_ms), kAvLaunchMs) << "the launch waited out its time";
  AV_DATA newest{};
  EXPECT_EQ(GetAVData(AV_OP_CUR_VIDEO, -1, &newest), 0) << "a picture, and the link up";
  aud_enable = 1;
  ASSERT_EQ(AudioNotifyAVServerStart(), 0);
  ASSERT_EQ(video_init(&main_bb), 0);
  ASSERT_NE(g_pBufferInst, nullptr);
  WaitVideoStart();

  const std::string h264 = dir + "/video.h264", aac = dir + "/audio.aac";
  std::atomic<bool> stop{false};
  std::atomic<int> video_out{0}, audio_out{0}, order_errors{0};
  std::atomic<unsigned long long> first_v{0}, first_a{0}, end_v{0}, end_a{0};
  std::thread reader([&] {
    std::FILE* v = std::fopen(h264.c_str(), "wb");
    std::FILE* a = std::fopen(aac.c_str(), "wb");
    BB_BUFFER* prev = nullptr;
    unsigned long long last_v = 0, last_a = 0, last_seq = 0;
    bool started = false;
    const unsigned char sc[4] = {0, 0, 0, 1};
    for (;;) {
      BB_BUFFER* node = BB_BUFFER_GetNextNode(g_pBufferInst, prev, 0);
      if (node == nullptr) {
        if (stop.load()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        continue;
      }
      if (last_seq && node->ulSequence != last_seq + 1) ++order_errors;
      last_seq = node->ulSequence;
      const auto* data = reinterpret_cast<const unsigned char*>(node->pData);
      if (node->StreamType == BB_STYPE_VIDEO) {
        if (node->ulTimestamp <= last_v) ++order_errors;
        last_v = node->ulTimestamp;
        if (first_v.load() == 0) first_v = last_v;
        end_v = last_v;
        if (node->FrameType == BB_FTYPE_I_FRAME) {
          started = true;
          // Parameter sets restored in front of each key frame.
          const SPSPPS_INFO ps = spspps_info_get();
          std::fwrite(sc, 1, 4, v);
          std::fwrite(ps.sps_data, 1, ps.sps_len, v);
          std::fwrite(sc, 1, 4, v);
          std::fwrite(ps.pps_data, 1, ps.pps_len, v);
        }
        if (started) {
          std::fwrite(sc, 1, 4, v);
          std::fwrite(data, 1, node->unSize, v);
          ++video_out;
        }
      } else {
        if (node->ulTimestamp <= last_a) ++order_errors;
        last_a = node->ulTimestamp;
        if (first_a.load() == 0) first_a = last_a;
        end_a = last_a;
        write_adts(a, data, node->unSize);
        ++audio_out;
      }
      prev = node;
    }
    std::fclose(v);
    std::fclose(a);
  });

  const pid_t server = find_server_pid();
  const double server_cpu0 = server > 0 ? cpu_seconds_of(server) : 0;
  struct rusage ru0 {};
  ::getrusage(RUSAGE_THREAD, &ru0);
  const auto t0 = std::chrono::steady_clock::now();
  int failures = 0;
  long batches = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(kSeconds)) {
    if (video_get(&main_bb) != 0) ++failures;
    ++batches;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru1 {};
  ::getrusage(RUSAGE_THREAD, &ru1);
  const double server_cpu = server > 0 ? cpu_seconds_of(server) - server_cpu0 : 0;
  auto secs = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  const double capture_cpu = secs(ru1.ru_utime) - secs(ru0.ru_utime) + secs(ru1.ru_stime) - secs(ru0.ru_stime);
  std::printf("capture thread CPU %.1f %% of one core, simulated server %.1f %% over %.1f s\n",
              100 * capture_cpu / wall, 100 * server_cpu / wall, wall);

  stop = true;
  reader.join();
  SendQuitCmd();
  const CaptureStats st = capture_stats();
  VidraInterfaceExit();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(order_errors.load(), 0);
  // Frames are taken in batches: every pass sleeps at least a batch less one
  // picture period before it asks again, however loaded the machine.
  const double period_us = 1e6 / main_bb.encoder.frame_rate;
  EXPECT_LE(batches, static_cast<long>(wall * 1e6 / (static_cast<double>(kCaptureBatchUs) - period_us)) + 2)
      << video_out.load() << " pictures";
  EXPECT_EQ(st.video_serials_skipped, 0u);
  EXPECT_EQ(st.audio_serials_skipped, 0u);
  EXPECT_EQ(closeapp_flag.load(), 0u);
  // Capture went on for the whole run: the frames it delivered span it, but
  // for a key-frame interval at the start and the camera's audio lag at the
  // end (the stamps are the camera's real time, so a busy machine that makes
  // the camera skip pictures does not shorten them). With no serial skipped,
  // that is every frame the camera published meanwhile.
  EXPECT_GE(end_v.load() - first_v.load(), (kSeconds - 2) * 1000ull);
  EXPECT_GE(end_a.load() - first_a.load(), (kSeconds - 2) * 1000ull);

  for (const std::string& f : {h264, aac}) {
    const std::string fmt = f == h264 ? "h264" : "aac";
    const std::string errors =
        run_command("ffmpeg -nostdin -v error -f " + fmt + " -i " + f + " -f null - 2>&1", &status, false);
    EXPECT_EQ(status, 0) << f;
    EXPECT_EQ(errors, "") << f;
  }
  const std::string frames = run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
      "-of csv=p=0 " + h264, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(frames.find(std::to_string(video_out.load())), std::string::npos) << frames;

  // Capture start began the G-sensor thread: it ends on a close reason,
  // before the board goes.
  closeapp_flag = CLOSE_NORMAL;
  EXPECT_TRUE(testing_support::wait_until([] { return sen_3g_threads_running() == 0; }, std::chrono::seconds(10)));
  platform::set_board_root("");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the server ends on its quit command
  sim::release_cmem(root);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
