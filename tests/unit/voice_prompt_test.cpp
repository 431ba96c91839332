// Prompt requests carried out by their own threads, played through ALSA's
// file plugin into a FIFO that a reader here empties, like the board's
// speaker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "device/voice.h"
#include "gsensor/sen3g_ring.h"
#include "support/process.h"
#include "support/temp_board.h"
#include "support/wav_fixture.h"

using namespace std::chrono_literals;
using testing_support::TempBoard;

namespace {

// Asks for prompts through audio_play and searches the raw bytes that reach a FIFO for the exact
// sound of each installed file. A reader thread gathers those bytes in heard_ under a mutex, and
// the tests take a copy once the playing threads have finished. The FIFO, the ALSA configuration
// and the reader must all be in place before audio_play_init(true). Captured sound adds up over a
// test, so counts cover everything played since SetUp.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    get_default_config();
    is_quendTestMode = 0;
    mod_mode_flag = 0;
    // Set afresh for each test, since the factory test mode case leaves this path at /root.
    std::snprintf(path_sys_lang, sizeof path_sys_lang, "%s", "/mnt/nand/voices/ENG/WOMAN");
    board.mkdirs("/etc");
    board.mkdirs("/mnt/nand/voices/ENG/WOMAN");
    board.mkdirs("/root");
    const std::string sink = board.path("/run/speaker.sink");
    ASSERT_EQ(::mkfifo(sink.c_str(), 0600), 0);
    // The file plugin writes what is played to the FIFO as raw samples, and the null slave
    // swallows the playback, so no sound hardware is needed.
    board.write("/etc/asound.conf", "pcm.!default {\n  type file\n  slave { pcm { type null } }\n  file \"" + sink +
                                        "\"\n  format \"raw\"\n}\n");
    // Without O_NONBLOCK this open would wait for a writer, and none exists until a prompt plays.
    fd_ = ::open(sink.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    reader_ = std::thread([this] {
      char buf[8192];
      while (!stop_) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard<std::mutex> lock(m_);
          heard_.append(buf, static_cast<size_t>(n));
        } else {
          // Reached both when no writer has the FIFO open (read gives 0) and when it is merely
          // empty (-1), so the reader outlives the gaps between prompts.
          std::this_thread::sleep_for(2ms);
        }
      }
    });
    audio_play_init(true);
  }
  void TearDown() override {
    // Playing threads must finish while the reader still empties the FIFO; a full FIFO with nobody
    // reading could hold them up.
    EXPECT_TRUE(testing_support::wait_until([] { return audio_play_threads_running() == 0; }, 20s));
    audio_play_init(false);
    stop_ = true;
    // Joined before the descriptor is closed, so the thread cannot read from a closed or reused
    // one.
    reader_.join();
    ::close(fd_);
    is_quendTestMode = 0;
    mod_mode_flag = 0;
  }
  // Installs a prompt file; returns its sound.
  std::string install(const std::string& folder, const std::string& name, int seed) {
    // The seed changes both length and content, so prompts can be told apart: seed 1 asks for
    // 10000, seed 2 for 11000.
    const std::string pcm = testing_support::test_sound(9000 + static_cast<size_t>(seed) * 1000, static_cast<std::uint32_t>(seed));
    board.write(folder + "/" + name, testing_support::wav_file({1, 1, 22050, 2, 16, ""}, pcm));
    return pcm;
  }
  std::string heard() {
    EXPECT_TRUE(testing_support::wait_until([] { return audio_play_threads_running() == 0; }, 20s));
    // The threads may be done while bytes still wait in the FIFO; the reader polls every 2 ms when
    // idle, so 50 ms leaves it many passes.
    std::this_thread::sleep_for(50ms);  // the reader's last read
    std::lock_guard<std::mutex> lock(m_);
    return heard_;
  }

  TempBoard board;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string heard_;
};

TEST_F(PromptTest, RequestsInQuickSuccessionPlayEachFileWhole) {
  const std::string voice = "/mnt/nand/voices/ENG/WOMAN";
  const std::string start = install(voice, "voice_record_start.wav", 1);
  const std::string beep = install(voice, "event_beep.wav", 2);
  EXPECT_EQ(audio_play(VOICE_REC_START), 0);
  EXPECT_EQ(audio_play(EVENT_BEEP), 0);
  const std::string all = heard();
  EXPECT_EQ(count_of(all, start), 1u);
  EXPECT_EQ(count_of(all, beep), 1u);
  // One after the other: neither cuts into the other.
  const size_t a = all.find(start), b = all.find(beep);
  // Either order is accepted, as each request runs on its own thread; only an overlap fails.
  EXPECT_TRUE(a + start.size() <= b || b + beep.size() <= a);
}

TEST_F(PromptTest, RequestsWithoutSound) {
  // The file is present, so silence cannot be put down to a missing space_shortage.wav; the alert
  // setting is off instead.
  install("/mnt/nand/voices/ENG/WOMAN", "space_shortage.wav", 3);
  main_bb.bb_config.alert_storage_shortage = 0;
  audio_play(EXECPTION_STORAGE);
  audio_play(EXECPTION_SD_OFF);
  audio_play(VOICE_MUTE_MODE);
  // heard() also waits for the requests to end, so the logs below are complete when read.
  EXPECT_TRUE(heard().empty());
  const std::string sd = board.all_sd_logs();
  EXPECT_NE(sd.find("index:6\n"), std::string::npos) << sd;
  EXPECT_EQ(count_of(board.all_nand_logs(), "EOUT6-1\n"), 1u) << board.all_nand_logs();
}

TEST_F(PromptTest, ParkingToggleAnnouncesAndSwitches) {
  const std::string voice = "/mnt/nand/voices/ENG/WOMAN";
  const std::string on = install(voice, "key_set_motion_on.wav", 4);
  const std::string off = install(voice, "key_set_motion_off.wav", 5);
  main_bb.bb_config.alert_record_mod_event = 1;
  audio_play(KEY_SOUND_1SEC);
  // Waiting here comes before reading mod_mode_flag, which the request's thread may still be
  // changing.
  std::string all = heard();
  EXPECT_EQ(mod_mode_flag.load(), 1);
  EXPECT_EQ(count_of(all, on), 1u);
  EXPECT_EQ(count_of(all, off), 0u);
  audio_play(KEY_SOUND_1SEC);
  all = heard();
  EXPECT_EQ(mod_mode_flag.load(), 0);
  // The text now holds both rounds, so a count of 1 means the off prompt came from the second
  // request alone.
  EXPECT_EQ(count_of(all, off), 1u);
}

TEST_F(PromptTest, FactoryTestModePlaysFromRoot) {
  install("/mnt/nand/voices/ENG/WOMAN", "event_beep.wav", 6);
  // Same file name as the one in the voice folder but another seed, so only the copy in /root can
  // match.
  const std::string test_beep = install("/root", "event_beep.wav", 7);
  is_quendTestMode = 1;
  audio_play(EVENT_BEEP);
  EXPECT_EQ(count_of(heard(), test_beep), 1u);
  EXPECT_STREQ(path_sys_lang, "/root");
}

}  // namespace
