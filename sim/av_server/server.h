// The simulated AV server: three threads around one frame store.
//   main thread   - the command queue (key 0x12345): every command code,
//                   replies typed with the requester's id;
//   audio thread  - the audio service's queue (key 0x31): answers the
//                   start / end notification with a type-2 message;
//   encoder       - paces video and audio in real time, draws the picture
//                   and its overlays, encodes, publishes frames into the
//                   frame memory, and sends motion messages (key 200).
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "avlink/av_msg.h"
#include "sim/av_server/cmem_region.h"
#include "sim/av_server/encoders.h"
#include "sim/av_server/frame_store.h"
#include "sim/av_server/options.h"

namespace avsim {

// The board's camera module does not answer: <root>/sys/camera says
// "absent" (laid out by the simulator for a scenario's "camera absent").
bool camera_module_absent();

// Where a running server says who it is, so that the board can find the
// camera's process (a scenario's "at T camera dies"): its pid, one line.
inline constexpr const char* kServerPidFile = "/run/av_server.pid";

class Server {
 public:
  explicit Server(const Options& opt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs until the quit command (or SIGTERM / SIGINT); the exit status.
  int run();

 private:
  // What the recorder has set; read by the encoder once per picture.
  struct Settings {
    bool tstamp = false;
    bool osd_enable = true;
    bool text_enable = true;
    bool speed_enable = false;
    int speed_type = 0;  // 0 km/h, 1 mph, 2 none
    int speed_value = 0;
    std::string user;
    bool mute = false;
    bool motion = false;
    int motion_level = 0;
    int fps = 30;
    int bitrate_kbps = 7500;
    int aac_bitrate = 24000;
    bool force_idr = false;
  };

  bool setup(std::string* error);
  void command_loop();
  void audio_service_loop();
  void encoder_loop();
  // Fills *reply; false when the request must not be answered.
  bool handle(const MSG_BUF& req, MSG_BUF* reply);
  void handle_setter(const MSG_BUF& req);
  bool send_reply(const MSG_BUF& reply);
  StreamRing* ring_for(int format);
  void store_header(const std::vector<std::uint8_t>& header);
  void draw_overlays(const Planes& p, const Settings& s, std::uint64_t now_ms);
  void check_motion(const Settings& s);

  Options opt_;
  CmemRegion region_;
  std::uint32_t video_base_ = 0, video_len_ = 0, audio_base_ = 0, audio_len_ = 0;

  std::mutex mu_;  // guards everything below it
  std::condition_variable new_frame_;
  std::unique_ptr<StreamRing> video_;
  std::unique_ptr<StreamRing> audio_;
  std::uint32_t header_offset_ = 0;
  std::uint32_t header_size_ = 0;
  int header_bank_ = 0;
  Settings settings_;
  int width_ = 0, height_ = 0;

  int cmd_q_ = -1;
  int aud_q_ = -1;
  int motion_q_ = -1;
  std::atomic<bool> quit_{false};
  std::atomic<bool> command_done_{false};
  std::atomic<bool> audio_done_{false};
  pthread_t main_thread_{};
  std::uint64_t motion_sent_ = 0;
};

}  // namespace avsim
