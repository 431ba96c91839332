// The prompt player through ALSA's file plugin: the board's "default" PCM
// writes what it is given into a WAV file, so no sound card is needed and
// both the parameters and the bytes can be checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "device/wav_header.h"
#include "device/wav_player.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/kit.h"
#include "support/scripted_clock.h"
#include "support/wav_fixture.h"
#include "support/temp_board.h"

using namespace std::string_literals;
using testing_support::ClockScope;
using testing_support::TempBoard;

namespace {

using Wav = testing_support::WavFormat;

std::string wav(const Wav& w, const std::string& pcm) { return testing_support::wav_file(w, pcm); }
std::string sound(size_t n) { return testing_support::test_sound(n); }

// What the sink received: its WAV header fields and data.
struct Sink {
  bool ok = false;
  unsigned channels = 0, rate = 0, align = 0, bits = 0;
  std::string data;
};

Sink read_sink(const std::string& file) {
  Sink s;
  if (file.size() < 44 || file.compare(0, 4, "RIFF") != 0) return s;
  auto le = [&](size_t at, int n) {
    unsigned v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(file[at + static_cast<size_t>(i)]);
    return v;
  };
  s.channels = le(22, 2);
  s.rate = le(24, 4);
  s.align = le(32, 2);
  s.bits = le(34, 2);
  s.data = file.substr(44);
  s.ok = true;
  return s;
}

class WavPlayerTest : public ::testing::Test {
 protected:
  WavPlayerTest() : clock(1700000000000), scope(&clock) {}
  void SetUp() override {
    get_default_config();
    board.mkdirs("/etc");
    board.write("/etc/asound.conf", "pcm.!default {\n  type file\n  slave { pcm { type null } }\n  file \"" +
                                        board.path("/run/sink.wav") + "\"\n  format \"wav\"\n}\n");
  }
  // Plays a file; returns what the player printed.
  std::string play(const std::string& content, char attempts = 3) {
    board.remove("/run/sink.wav");
    board.write("/mnt/nand/prompt.wav", content);
    testing::internal::CaptureStdout();
    play_wav("/mnt/nand/prompt.wav", attempts);
    return testing::internal::GetCapturedStdout();
  }
  Sink sink() const { return read_sink(board.read("/run/sink.wav")); }

  TempBoard board;
  platform::ManualClock clock;
  ClockScope scope;
};

// The played bytes are the file's PCM, then silence up to a whole period.
void expect_pcm_then_padding(const Sink& s, const std::string& pcm, char silence, unsigned frame_bytes,
                             unsigned rate) {
  ASSERT_GE(s.data.size(), pcm.size());
  EXPECT_TRUE(s.data.compare(0, pcm.size(), pcm) == 0);
  const std::string pad = s.data.substr(pcm.size());
  EXPECT_EQ(pad.find_first_not_of(silence), std::string::npos);
  EXPECT_EQ(s.data.size() % frame_bytes, 0u);
  // A period is at most a quarter of the 500 ms buffer.
  EXPECT_LT(pad.size(), rate / 8 * frame_bytes);
}

TEST_F(WavPlayerTest, PlaysPcmFilesWithTheirParameters) {
  const struct {
    Wav format;
    unsigned sink_bits, sink_align;
    size_t pcm_bytes;
  } cases[] = {
      {{1, 1, 16000, 2, 16, ""}, 16, 2, 10000},
      {{1, 2, 44100, 6, 24, ""}, 24, 6, 6 * 3001},
      {{1, 2, 8000, 2, 8, ""}, 8, 2, 3333 * 2},
      // A LIST chunk of odd length 7 before "fmt ": 8 bytes skipped.
      {{1, 1, 22050, 2, 16, std::string("LIST\x07\0\0\0", 8) + "INFOabc" + std::string(1, '\0')}, 16, 2, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.format.bits) + " bits, " + std::to_string(c.format.channels) + " channels");
    const std::string pcm = sound(c.pcm_bytes);
    const std::string out = play(wav(c.format, pcm));
    const Sink s = sink();
    ASSERT_TRUE(s.ok) << out;
    EXPECT_EQ(s.channels, c.format.channels);
    EXPECT_EQ(s.rate, c.format.rate);
    EXPECT_EQ(s.bits, c.sink_bits);
    EXPECT_EQ(s.align, c.sink_align);
    expect_pcm_then_padding(s, pcm, c.format.bits == 8 ? '\x80' : '\0', c.sink_align, c.format.rate);
    EXPECT_EQ(board.read("/sys/gpio/32"), "0\n");
  }
}

TEST_F(WavPlayerTest, NotPcmIsPlayedRawWithTheDefaults) {
  const std::string pcm = sound(3000);
  const std::string file = wav({3, 1, 16000, 4, 32, ""}, pcm);
  const std::string out = play(file);
  EXPECT_NE(out.find("can't play not PCM-coded WAVE-files"), std::string::npos) << out;
  const Sink s = sink();
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.rate, 8000u);
  EXPECT_EQ(s.channels, 1u);
  EXPECT_EQ(s.bits, 8u);
  // The 24 bytes read first, then the file from where the header walk stopped
  // (after the 16 bytes of "fmt ").
  expect_pcm_then_padding(s, file.substr(0, 24) + file.substr(36), '\x80', 1, 8000);
  // Not AU either: the 2 bytes more that the next test wants are not there.
  EXPECT_NE(out.find("read error"), std::string::npos);
}

TEST_F(WavPlayerTest, HeadersItCannotPlay) {
  const struct {
    std::string file;
    const char* message;
  } cases[] = {
      {wav({1, 2, 16000, 10, 24, ""}, sound(100)), " can't play WAVE-files"},
      {wav({1, 1, 16000, 2, 12, ""}, sound(100)), " can't play WAVE-files"},
      {"RIFF\x10\0\0\0WAVEfmt \x08\0\0\0abcdefgh"s + sound(40), "unknown length of 'fmt ' chunk"},
      // A chunk claims more than the file holds.
      {std::string("RIFF\x10\0\0\0WAVEJUNK\xff\xff\xff\x7f", 20) + sound(40), "read error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string out = play(c.file);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // Played raw with the defaults instead.
    EXPECT_EQ(sink().rate, 8000u);
  }
}

// A RIFF/WAVE header whose channel count or rate is out of what the codec
// plays cannot be trusted for its sizes: nothing of the file is played (no
// raw fallback either), and the NAND log names the file once however often
// it is asked for. The player stays usable.
TEST_F(WavPlayerTest, DamagedHeadersAreNotPlayedAndLoggedOnce) {
  const struct {
    const char* name;
    Wav format;
  } cases[] = {
      {"0 channels", {1, 0, 16000, 2, 16, ""}},
      {"3 channels", {1, 3, 16000, 6, 16, ""}},
      {"65535 channels of 32 bits at 192 kHz", {1, 65535, 192000, 65535u * 4u & 0xFFFF, 32, ""}},
      {"7999 Hz", {1, 1, 7999, 2, 16, ""}},
      {"48001 Hz", {1, 2, 48001, 4, 16, ""}},
      {"0 Hz", {1, 1, 0, 2, 16, ""}},
  };
  // The player remembers what it has logged for as long as the process
  // runs: names of their own for every run of this test.
  static int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "/mnt/nand/damaged" + std::to_string(++n) + ".wav";
    board.write(file, wav(c.format, sound(4000)));
    for (int i = 0; i < 3; ++i) {
      board.remove("/run/sink.wav");
      testing::internal::CaptureStdout();
      play_wav(file.c_str(), 3);
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(out.find("can't play WAVE-files"), std::string::npos) << out;
      EXPECT_TRUE(sink().data.empty()) << "nothing played";
      EXPECT_EQ(board.read("/sys/gpio/32"), "0\n");
    }
    const std::string nand = board.all_nand_logs();
    const std::string line = file + ": WAV header out of range, not played";
    const std::size_t first = nand.find(line);
    EXPECT_NE(first, std::string::npos) << nand;
    EXPECT_EQ(nand.find(line, first + 1), std::string::npos) << "logged once";
  }
  // Its neighbours at the limits play.
  for (const Wav& w : {Wav{1, 2, 48000, 4, 16, ""}, Wav{1, 1, 8000, 1, 8, ""}}) {
    SCOPED_TRACE(w.rate);
    play(wav(w, sound(2000)));
    EXPECT_EQ(sink().rate, w.rate);
    EXPECT_EQ(sink().channels, w.channels);
  }
}

// The board's codec (sys/speaker) takes 1 or 2 channels at 8 to 48 kHz and
// passes the sound on unchanged; parameters it cannot play are refused.
TEST_F(WavPlayerTest, TheBoardsCodecRefusesWhatItCannotPlay) {
  board.write("/sys/speaker", "channels 1 2 rate 8000 48000\n");
  snd_pcm_t* pcm = nullptr;
  ASSERT_EQ(platform::pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0), 0);
  snd_pcm_hw_params_t* p;
  snd_pcm_hw_params_alloca(&p);
  const struct {
    unsigned channels, rate;
    bool taken;
  } cases[] = {{1, 8000, true}, {2, 48000, true}, {3, 16000, false}, {65535, 16000, false},
               {1, 7999, false}, {1, 48001, false}, {2, 192000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels at " << c.rate);
    ASSERT_GE(snd_pcm_hw_params_any(pcm, p), 0);
    const bool taken = snd_pcm_hw_params_set_channels(pcm, p, c.channels) == 0 &&
                       snd_pcm_hw_params_set_rate(pcm, p, c.rate, 0) == 0;
    EXPECT_EQ(taken, c.taken);
  }
  EXPECT_EQ(platform::pcm_close(pcm), 0);

  // A prompt plays through it as it does without it.
  const std::string pcm_bytes = sound(6 * 3001);
  const std::string out = play(wav({1, 2, 44100, 6, 24, ""}, pcm_bytes));
  const Sink s = sink();
  ASSERT_TRUE(s.ok) << out;
  EXPECT_EQ(s.channels, 2u);
  EXPECT_EQ(s.rate, 44100u);
  EXPECT_EQ(s.bits, 24u);
  expect_pcm_then_padding(s, pcm_bytes, '\0', 6, 44100);

  // Played raw, a file is 8 kHz mono: taken.
  const std::string raw = sound(3000);
  play("not a WAV file, just bytes" + raw);
  EXPECT_EQ(sink().rate, 8000u);
}

// A device whose writes fail without an underrun: the player gives the file
// up after a few attempts instead of trying for ever with the play lock
// held, and the next prompt plays.
TEST_F(WavPlayerTest, AWriteErrorThatIsNoUnderrunEndsTheFile) {
  board.write("/sys/speaker", "channels 1 2 rate 8000 48000 broken\n");
  board.write("/mnt/nand/prompt.wav", wav({}, sound(20000)));
  std::promise<std::string> printed;
  std::future<std::string> done = printed.get_future();
  std::thread player([&] {
    testing::internal::CaptureStdout();
    play_wav("/mnt/nand/prompt.wav", 3);
    printed.set_value(testing::internal::GetCapturedStdout());
  });
  // A hang detector only: the player gives up within a few writes.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the player never gave the file up\n");
    std::_Exit(1);
  }
  player.join();
  const std::string out = done.get();
  EXPECT_NE(out.find("write error"), std::string::npos) << out;
  EXPECT_EQ(board.read("/sys/gpio/32"), "0\n");

  board.write("/sys/speaker", "channels 1 2 rate 8000 48000\n");
  const std::string pcm = sound(10000);
  play(wav({}, pcm));
  ASSERT_TRUE(sink().ok);
  expect_pcm_then_padding(sink(), pcm, '\0', 2, 16000);
}

// Counts the writes of one GPIO pin while it lives. Pins are written in
// place, where the kernel's change events of two quick writes can merge, so
// the writes are counted where they are made.
class PinWrites {
 public:
  PinWrites(const std::string& /*gpio_dir*/, const char* pin) {
    pin_ = pin;
    writes_ = 0;
    platform::set_kit_write_observer([](std::string_view dir, std::string_view name, std::string_view) {
      if (dir == "gpio" && name == pin_) ++writes_;
    });
  }
  ~PinWrites() { platform::set_kit_write_observer(nullptr); }
  PinWrites(const PinWrites&) = delete;
  PinWrites& operator=(const PinWrites&) = delete;
  int count() const { return writes_.load(); }

 private:
  static inline std::string pin_;
  static inline std::atomic<int> writes_{0};
};

TEST_F(WavPlayerTest, TenByteFileIsAReadErrorAndPlaysNothing) {
  PinWrites amp(board.path("/sys/gpio"), "32");
  const std::string out = play("RIFF\x10\0\0\0WA"s);
  EXPECT_NE(out.find("read error"), std::string::npos) << out;
  EXPECT_TRUE(sink().data.empty());
  // The amplifier went on and off once.
  EXPECT_EQ(amp.count(), 2);
  EXPECT_EQ(board.read("/sys/gpio/32"), "0\n");
}

TEST_F(WavPlayerTest, NoAudioDeviceGivesUpAfterItsAttempts) {
  board.remove("/etc/asound.conf");
  PinWrites amp(board.path("/sys/gpio"), "32");
  const std::uint64_t slept = clock.slept_ms();
  const std::string out = play(wav({}, sound(1000)), 3);
  // Three attempts a second apart; the amplifier is only ever driven low.
  EXPECT_EQ(clock.slept_ms() - slept, 3000u);
  EXPECT_EQ(amp.count(), 1);
  EXPECT_NE(out.find("audio open error"), std::string::npos) << out;
  EXPECT_FALSE(board.exists("/run/sink.wav"));
  EXPECT_EQ(board.read("/sys/gpio/32"), "0\n");
  EXPECT_EQ(Play_init(), 1);
}

TEST_F(WavPlayerTest, MissingFileIsReportedAndTheDeviceReleased) {
  testing::internal::CaptureStdout();
  play_wav("/mnt/nand/none.wav", 3);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("/mnt/nand/none.wav: No such file or directory"), std::string::npos) << out;
  EXPECT_EQ(board.read("/sys/gpio/32"), "0\n");
  // Released: the next prompt opens it again.
  EXPECT_EQ(Play_init(), 0);
  EXPECT_EQ(Play_stop(), 0);
}

TEST(WavHeader, DataLengthLimitsThePlaybackAndKeepsWhatFollows) {
  std::string pcm = sound(100);
  std::string file = wav({}, pcm) + "LIST" + std::string("\x04\0\0\0", 4) + "tail";
  MemoryReader in(reinterpret_cast<const std::uint8_t*>(file.data()) + 24, file.size() - 24);
  WavParams p;
  std::int64_t count = kPlayAll;
  std::vector<std::uint8_t> data;
  ASSERT_EQ(test_wavefile(in, reinterpret_cast<const std::uint8_t*>(file.data()), 24, &p, &count, &data),
            WavCheck::Playable);
  EXPECT_EQ(count, 100);
  EXPECT_EQ(p.rate, 16000u);
  EXPECT_EQ(p.format, WavSampleFormat::S16_LE);
  // A length beyond 0x7FFFFFFD leaves the count alone: play to the end.
  file = wav({}, pcm);
  file[40] = file[41] = file[42] = '\xff';
  file[43] = '\x7f';
  MemoryReader in2(reinterpret_cast<const std::uint8_t*>(file.data()) + 24, file.size() - 24);
  count = kPlayAll;
  ASSERT_EQ(test_wavefile(in2, reinterpret_cast<const std::uint8_t*>(file.data()), 24, &p, &count, &data),
            WavCheck::Playable);
  EXPECT_EQ(count, kPlayAll);
}

}  // namespace
