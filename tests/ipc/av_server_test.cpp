// The recorder's link against the simulated AV server program itself: real
// queues, the real frame memory file, real H.264 and AAC checked by ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "avlink/av_link.h"
#include "avlink/av_msg.h"
#include "avlink/frame_access.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "support/temp_board.h"

extern char** environ;

namespace {

constexpr const char* kServer = DASHCAM_BINARY_DIR "/sim/av_server/av_server";
using Clock = std::chrono::steady_clock;

void remove_queue(key_t key) {
  const int id = ::msgget(key, 0);
  if (id >= 0) ::msgctl(id, IPC_RMID, nullptr);
}

// The server as a child process; ended with SIGTERM if a test leaves it running.
class ServerProcess {
 public:
  ServerProcess(const testing_support::TempBoard& board, const std::vector<std::string>& extra) : board_(board) {
    std::vector<std::string> args = {kServer, "DM368", "AUDIO",  "8000", "AAC",  "24000", "D1",      "AEWB",
                                     "TI2A",  "H264",  "400000", "1",    "VBR",  "AUTO",  "440000", "MENUOFF"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string root_env = "DASHCAM_BOARD_ROOT=" + board.root();
    std::vector<std::string> env_store = {root_env};
    if (const char* tz = std::getenv("TZ")) env_store.push_back(std::string("TZ=") + tz);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, kServer, nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      if (wait_exit(5000) < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Ready once its frame memory exists (the recorder waits the same way).
  bool wait_ready() {
    for (int i = 0; i < 500; ++i) {
      if (board_.exists("/dev/cmem")) return true;
      if (wait_exit(0) >= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Exit status, or -1 when still running after timeout_ms.
  int wait_exit(int timeout_ms) {
    if (exited_) return status_;
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < end);
    return -1;
  }

 private:
  const testing_support::TempBoard& board_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

struct Frame {
  AV_DATA d;
  std::vector<std::uint8_t> data;
};

// Locks serial after serial as the capture code does (retrying "not yet"),
// copies each frame and releases the one before.
std::vector<Frame> read_frames(unsigned lock_op, unsigned unlock_op, int first, int count) {
  std::vector<Frame> out;
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  for (int s = first; s < first + count; ++s) {
    Frame f{};
    int r;
    while ((r = GetAVData(lock_op, s, &f.d)) == -1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(r, 0) << "serial " << s;
    if (r != 0) break;
    f.data.assign(f.d.ptr, f.d.ptr + f.d.size);
    out.push_back(std::move(f));
    if (s > first) GetAVData(unlock_op, s - 1, &f.d);
  }
  AV_DATA last{};
  if (!out.empty()) GetAVData(unlock_op, static_cast<int>(out.back().d.serial), &last);
  return out;
}

// Waits (bounded) for an operation to stop answering "not yet".
int until_available(unsigned op, int serial, AV_DATA* d) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int r;
  while ((r = GetAVData(op, serial, d)) == -1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return r;
}

std::vector<int> nal_types(const std::vector<std::uint8_t>& b) {
  std::vector<int> t;
  for (std::size_t i = 0; i + 4 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) t.push_back(b[i + 4] & 0x1F);
  }
  return t;
}

bool starts_with_start_code(const std::vector<std::uint8_t>& b) {
  return b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

// Runs a host tool; its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ADTS header for one raw AAC-LC frame, 8000 Hz mono, so ffmpeg can read it.
void append_adts(std::vector<std::uint8_t>* out, const std::vector<std::uint8_t>& frame) {
  const std::size_t len = frame.size() + 7;
  const std::uint8_t h[7] = {0xFF,
                             0xF1,
                             static_cast<std::uint8_t>((1 << 6) | (11 << 2)),
                             static_cast<std::uint8_t>((1 << 6) | ((len >> 11) & 3)),
                             static_cast<std::uint8_t>((len >> 3) & 0xFF),
                             static_cast<std::uint8_t>(((len & 7) << 5) | 0x1F),
                             0xFC};
  out->insert(out->end(), h, h + 7);
  out->insert(out->end(), frame.begin(), frame.end());
}

class AvServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_queue(MSG_KEY);
    remove_queue(AUD_MSG_KEY);
    remove_queue(MOTION_MSG_KEY);
  }
  void TearDown() override {
    if (virptr != nullptr) VidraInterfaceExit();
  }
  testing_support::TempBoard board_;
};

TEST_F(AvServerTest, VideoDecodesAndTheLockResultsFollowTheRing) {
  // The board clock runs a day ahead of the host: the server must stamp with it.
  board_.write("/sys/clock", "86400000\n");
  platform::invalidate_board_clock_cache();
  ServerProcess server(board_, {"--size=320x240", "--slots=48"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready());
  ASSERT_EQ(Init_Interface(17), 0);

  AV_DATA key{};
  ASSERT_EQ(until_available(9, 0, &key), 0);
  const int first = static_cast<int>(key.serial);
  GetAVData(10, first, &key);
  const std::vector<Frame> frames = read_frames(8, 10, first, 60);
  ASSERT_EQ(frames.size(), 60u);

  std::vector<std::uint8_t> stream;
  const std::uint32_t now_low = static_cast<std::uint32_t>(platform::clock().now_ms());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    const bool key_frame = i % 30 == 0;  // the first is a key frame; one per second after it
    EXPECT_EQ(f.d.flags, key_frame ? 1u : 0u);
    EXPECT_TRUE(starts_with_start_code(f.data));
    EXPECT_EQ(nal_types(f.data), key_frame ? std::vector<int>({7, 8, 5}) : std::vector<int>({1}));
    EXPECT_EQ(f.d.width, 320u);
    EXPECT_EQ(f.d.height, 240u);
    // Board clock, low 32 bits. The camera keeps one offset from its own
    // steady clock to the board clock and moves it only when the two drift
    // more than 50 ms apart (beyond the time its own clock read took), so a
    // stamp may lead this process's reading by that much.
    const std::int32_t age = static_cast<std::int32_t>(now_low - f.d.timestamp);
    EXPECT_GT(age, -100);
    EXPECT_LT(age, 10000);
    if (i > 0) {
      EXPECT_GE(f.d.timestamp, frames[i - 1].d.timestamp);
      EXPECT_GE(f.d.ref_serial[3], frames[i - 1].d.ref_serial[3]);
    }
    stream.insert(stream.end(), f.data.begin(), f.data.end());
  }
  EXPECT_GE(frames.back().d.ref_serial[3], 0);  // audio is running

  // The codec header is the key frame's SPS and PPS.
  AV_DATA vol{};
  ASSERT_EQ(GetAVData(6, 0, &vol), 0);
  ASSERT_GT(vol.size, 8u);
  ASSERT_LE(vol.size, frames[0].data.size());
  EXPECT_EQ(std::memcmp(vol.ptr, frames[0].data.data(), vol.size), 0);

  const std::string file = board_.root() + "/video.h264";
  write_file(file, stream);
  const auto decode = run("ffmpeg -nostdin -v error -f h264 -i " + file + " -f null -");
  EXPECT_EQ(decode.first, 0);
  EXPECT_EQ(decode.second, "");
  const auto probe = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                         "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + file);
  EXPECT_EQ(probe.second, "h264,320,240,60\n");

  // The ring holds 48 frames: the first one is gone, a far one is not there yet.
  AV_DATA cur{};
  ASSERT_EQ(GetAVData(12, -1, &cur), 0);
  ASSERT_GE(static_cast<int>(cur.serial), first + 48);
  AV_DATA d{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetAVData(8, first, &d), -102);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("RET_OVERWRTE"), std::string::npos);
  EXPECT_EQ(GetAVData(8, static_cast<int>(cur.serial) + 10000, &d), -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetAVData(18, 0, &d), -104);  // no second stream on this camera
  testing::internal::GetCapturedStderr();

  SendQuitCmd();
  EXPECT_EQ(server.wait_exit(5000), 0);
  EXPECT_FALSE(board_.exists("/dev/cmem"));
}

TEST_F(AvServerTest, AudioFramesAudioServiceAndMotionMessages) {
  board_.write("/sys/scene", "motion 1\n");
  ServerProcess server(board_, {"--size=160x120"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready());
  ASSERT_EQ(Init_Interface(17), 0);

  auto notified = std::async(std::launch::async, [] { return AudioNotifyAVServerStart(); });
  ASSERT_EQ(notified.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(notified.get(), 0);

  AV_DATA cur{};
  ASSERT_EQ(until_available(13, -1, &cur), 0);
  const std::vector<Frame> frames = read_frames(4, 5, static_cast<int>(cur.serial), 8);
  ASSERT_EQ(frames.size(), 8u);
  std::vector<std::uint8_t> adts;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    ASSERT_GE(f.data.size(), 2u);
    EXPECT_LT(f.data.size(), 1000u);
    EXPECT_FALSE(f.data[0] == 0xFF && (f.data[1] & 0xF0) == 0xF0) << "no ADTS header expected";
    if (i > 0) {
      EXPECT_GT(f.d.timestamp, frames[i - 1].d.timestamp);
    }
    append_adts(&adts, f.data);
  }
  const std::string file = board_.root() + "/audio.aac";
  write_file(file, adts);
  const auto decode = run("ffmpeg -nostdin -v error -f aac -i " + file + " -f null -");
  EXPECT_EQ(decode.first, 0);
  EXPECT_EQ(decode.second, "");
  const auto probe = run("ffprobe -v error -show_entries stream=codec_name,profile,sample_rate,channels -of csv=p=0 " +
                         file);
  EXPECT_EQ(probe.second, "aac,LC,8000,1\n");

  // Motion: reported while detection is on and the scene moves.
  const int mq = ::msgget(MOTION_MSG_KEY, 0);
  ASSERT_GE(mq, 0);
  ASSERT_EQ(EnableMotionDetect(1), 0);
  struct {
    long type;
    std::int32_t payload[2];
  } m{};
  ssize_t n = -1;
  for (int i = 0; i < 300 && n < 0; ++i) {
    n = ::msgrcv(mq, &m, 8, MD_MSG_TYPE_MOTION, IPC_NOWAIT);
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(n, 8);
  EXPECT_EQ(m.type, MD_MSG_TYPE_MOTION);
  // Off again: once what was already under way has arrived, nothing more comes.
  ASSERT_EQ(EnableMotionDetect(0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  while (::msgrcv(mq, &m, 8, 0, IPC_NOWAIT) >= 0) {
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_LT(::msgrcv(mq, &m, 8, 0, IPC_NOWAIT), 0);

  SendQuitCmd();
  EXPECT_EQ(server.wait_exit(5000), 0);
}

TEST_F(AvServerTest, ALockedFrameSurvivesWhileTheRingWrapsAroundIt) {
  // A 64 KiB video area at 60 pictures a second is rewritten within a second.
  ServerProcess server(board_, {"--size=320x240", "--fps=60", "--video-mem-kb=64"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready());
  ASSERT_EQ(Init_Interface(17), 0);
  AV_DATA cur{};
  ASSERT_EQ(until_available(12, -1, &cur), 0);
  const int held = static_cast<int>(cur.serial);
  AV_DATA d{};
  ASSERT_EQ(GetAVData(8, held, &d), 0);
  const std::vector<std::uint8_t> copy(d.ptr, d.ptr + d.size);
  const unsigned char* where = d.ptr;

  const auto deadline = Clock::now() + std::chrono::seconds(6);
  while (GetAVData(12, -1, &cur) == 0 && static_cast<int>(cur.serial) < held + 150 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(static_cast<int>(cur.serial), held + 150);
  EXPECT_EQ(std::memcmp(where, copy.data(), copy.size()), 0);  // untouched while locked
  AV_DATA next{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetAVData(8, held + 1, &next), -102);  // its neighbour was not locked
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(GetAVData(10, held, &d), 0);
  // Frames written since are still whole and lockable.
  AV_DATA fresh{};
  EXPECT_EQ(until_available(8, static_cast<int>(cur.serial), &fresh), 0);
  GetAVData(10, static_cast<int>(cur.serial), &fresh);
}

// Mean and maximum luma of a rectangle of a gray picture.
struct Stats {
  double mean;
  int max;
};
Stats luma(const std::vector<std::uint8_t>& y, int stride, int x0, int y0, int w, int h) {
  double sum = 0;
  int mx = 0;
  for (int yy = y0; yy < y0 + h; ++yy) {
    for (int xx = x0; xx < x0 + w; ++xx) {
      const int v = y[static_cast<std::size_t>(yy) * stride + xx];
      sum += v;
      mx = std::max(mx, v);
    }
  }
  return {sum / (w * h), mx};
}

// The newest key frame after a given serial, decoded to gray.
std::vector<std::uint8_t> next_key_picture(const std::string& dir, int after) {
  AV_DATA d{};
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const int r = GetAVData(9, 0, &d);
    if (r == 0 && static_cast<int>(d.serial) > after) break;
    if (r == 0) GetAVData(10, static_cast<int>(d.serial), &d);
    if (Clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::uint8_t> frame(d.ptr, d.ptr + d.size);
  GetAVData(10, static_cast<int>(d.serial), &d);
  write_file(dir + "/key.h264", frame);
  const auto r = run("ffmpeg -nostdin -v error -y -f h264 -i " + dir + "/key.h264 -f rawvideo -pix_fmt gray " + dir +
                     "/key.gray");
  EXPECT_EQ(r.second, "");
  return read_file(dir + "/key.gray");
}

TEST_F(AvServerTest, OverlaysFollowTheSettings) {
  ServerProcess server(board_, {"--size=320x240"});
  ASSERT_TRUE(server.started());
  ASSERT_TRUE(server.wait_ready());
  ASSERT_EQ(Init_Interface(17), 0);
  AV_DATA cur{};
  ASSERT_EQ(until_available(12, -1, &cur), 0);

  ASSERT_EQ(SetTStamp(1), 0);
  ASSERT_EQ(SetOsdUserStr("ABC"), 0);
  ASSERT_EQ(SetSpeedType(0), 0);
  ASSERT_EQ(SetSpeedEnable(1), 0);
  ASSERT_EQ(SetSpeedValue(88), 0);
  ASSERT_EQ(GetAVData(12, -1, &cur), 0);
  std::vector<std::uint8_t> pic = next_key_picture(board_.root(), static_cast<int>(cur.serial));
  ASSERT_EQ(pic.size(), 320u * 240u);

  // At 240 lines the font is 5x7 in 6x9 cells on a dark box, 4 pixels from the edges.
  struct Box {
    const char* what;
    int x, y, w;
  };
  const Box boxes[] = {
      {"user text", 4, 4, 3 * 6 + 2},
      {"date and time", 4, 240 - 4 - 9, 19 * 6 + 2},
      {"speed", 320 - 4 - (7 * 6 + 1) - 1, 240 - 4 - 9, 7 * 6 + 2},
  };
  for (const Box& b : boxes) {
    SCOPED_TRACE(b.what);
    EXPECT_LT(luma(pic, 320, b.x, b.y, b.w, 1).mean, 32.0);       // the box's top row
    EXPECT_GT(luma(pic, 320, b.x + 1, b.y + 1, b.w - 2, 7).max, 180);  // the glyphs
  }

  ASSERT_EQ(SetTStamp(0), 0);
  ASSERT_EQ(SetSpeedEnable(0), 0);
  ASSERT_EQ(SetOsdUserStr(""), 0);
  ASSERT_EQ(GetAVData(12, -1, &cur), 0);
  pic = next_key_picture(board_.root(), static_cast<int>(cur.serial));
  ASSERT_EQ(pic.size(), 320u * 240u);
  for (const Box& b : boxes) {
    SCOPED_TRACE(b.what);
    EXPECT_GT(luma(pic, 320, b.x, b.y, b.w, 1).mean, 32.0);
  }
}

}  // namespace
