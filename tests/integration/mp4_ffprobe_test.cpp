// Real H.264 and AAC through the MP4 writer, checked by ffprobe and ffmpeg;
// cut-off recordings rebuilt by the repair code and by dashcam-repair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "record/mp4_recover.h"
#include "record/mp4_writer.h"
#include "support/temp_board.h"
#include "support/test_media.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Frame;
using testing_support::Media;
using Bytes = std::vector<std::uint8_t>;

struct Result {
  int status = -1;
  std::string out;  // stdout and stderr together
};

// Runs a command line made only of paths this test created.
Result run(const std::string& cmd) {
  Result r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

void write_file(const std::string& path, const Bytes& b, std::size_t len) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(len, std::fwrite(b.data(), 1, len, f));
  std::fclose(f);
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The lines of a command's output, without their ends.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(trim(out.substr(at, nl - at)));
    at = nl + 1;
  }
  return lines;
}

// What ffprobe says about a file, after reading every packet and decoding
// every frame: the entries of the video and the audio stream, and the
// duration of the whole file.
struct Probe {
  std::map<std::string, std::string> video, audio;
  double duration = -1;
};

Probe probe(const std::string& file) {
  const Result r = run(
      "ffprobe -v error -count_frames -count_packets -show_entries "
      "stream=index,codec_type,codec_name,width,sample_rate,channels,nb_read_frames,nb_read_packets,duration"
      ":format=duration -of default=noprint_wrappers=1 " + q(file));
  Probe p;
  std::vector<std::map<std::string, std::string>> streams;
  for (const std::string& line : lines_of(r.out)) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "index") streams.emplace_back();
    if (!streams.empty() && streams.back().count(key) == 0) {
      streams.back()[key] = value;
    } else if (key == "duration") {
      p.duration = std::atof(value.c_str());  // the format's, after the streams
    }
  }
  for (auto& st : streams) {
    if (st["codec_type"] == "video") p.video = st;
    if (st["codec_type"] == "audio") p.audio = st;
  }
  return p;
}

// What a full decode complains about; empty when the file is clean.
std::string decode_errors(const std::string& file) {
  return run("ffmpeg -nostdin -v error -i " + q(file) + " -enc_time_base -1 -f null -").out;
}

class Mp4Ffprobe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("ffprobe -version").status != 0) GTEST_SKIP() << "ffprobe is not installed";
    ASSERT_TRUE(Media::get().ok) << Media::get().error;
    platform::set_clock(&clock_);
    dir_ = board_.path("/mnt/mmc/Torvanix/Record");
  }
  void TearDown() override { platform::set_clock(nullptr); }

  // Records the test media into path; with close = false the file is left as
  // a power cut leaves it (no moov, mdat size 0).
  void record(const std::string& path, bool close) {
    ASSERT_EQ("", testing_support::record_test_media(path, close));
  }

  // Repairs the first len bytes of a cut-off recording into out.
  void repair(const Bytes& cut, std::size_t len, const std::string& out, ML_MP4_RECOVER_INFO* info) {
    ML_MP4_SPAN_SOURCE src(std::span<const std::uint8_t>(cut.data(), len));
    ASSERT_EQ(0, ML_MP4_RecoverScan(src, info)) << info->problem;
    ASSERT_EQ(Mp4FileState::CutOff, info->state);
    const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string error;
    EXPECT_EQ(0, ML_MP4_RecoverToFd(src, *info, fd, &error)) << error;
    ::close(fd);
  }

  testing_support::TempBoard board_;
  platform::ManualClock clock_{1706702500000ULL};
  std::string dir_;
};

TEST_F(Mp4Ffprobe, RecordingPlaysWithBothStreamsAndItsDuration) {
  const std::string file = dir_ + "/20240131_120000_N.mp4";
  record(file, true);
  const Media& m = Media::get();
  Probe p = probe(file);
  EXPECT_EQ("h264", p.video["codec_name"]);
  EXPECT_EQ("320", p.video["width"]);
  EXPECT_EQ("aac", p.audio["codec_name"]);
  EXPECT_EQ("8000", p.audio["sample_rate"]);
  EXPECT_EQ("1", p.audio["channels"]);
  EXPECT_EQ(std::to_string(m.video_frames), p.video["nb_read_frames"]);
  EXPECT_EQ(std::to_string(m.audio_frames), p.audio["nb_read_packets"]);
  // A track lasts until its last sample ends: 4 s of video (the last frame
  // as long as the one before it, to the millisecond); the file until the
  // last AAC frame (1024 samples at 8 kHz) ends, the encoder having padded
  // the sound a little past 4 s.
  EXPECT_NEAR(4.0, std::atof(p.video["duration"].c_str()), 0.0015);
  const double last = static_cast<double>(m.frames.back().ts - m.frames.front().ts) / 1000;
  ASSERT_FALSE(m.frames.back().video);
  EXPECT_NEAR(last + 0.128, p.duration, 0.0005);
  EXPECT_EQ("", decode_errors(file));
}

// Where ffprobe puts every packet of one stream ("v" or "a"), in ms from the
// start of the file.
std::vector<long> packet_times_ms(const std::string& file, const char* stream) {
  const Result r =
      run(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries packet=pts_time -of csv=p=0 " + q(file));
  std::vector<long> out;
  for (const std::string& line : lines_of(r.out)) {
    if (!line.empty()) out.push_back(std::lround(std::atof(line.c_str()) * 1000));
  }
  return out;
}

// One entry of one stream as ffprobe reports it.
std::string stream_entry(const std::string& file, const char* stream, const char* entry) {
  return trim(run(std::string("ffprobe -v error -select_streams ") + stream + " -show_entries stream=" + entry +
                  " -of csv=p=0 " + q(file))
                  .out);
}

// The first bytes of the video's codec configuration (avcC) as ffprobe
// dumps it, in hex: version, profile, constraints, level.
std::string avcc_head(const std::string& file) {
  const std::string out =
      run("ffprobe -v error -select_streams v -show_data -show_entries stream=extradata -of default " + q(file)).out;
  const std::size_t at = out.find("00000000: ");
  if (at == std::string::npos) return out;
  std::string hex;
  for (std::size_t i = at + 10; i < out.size() && hex.size() < 8; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(out[i]))) hex += out[i];
  }
  return hex;
}

// Every packet plays at its own stamp, the sound starting 20 ms into the file
// as it was recorded (not one AAC frame early, on its predecessor's time);
// the codec configuration states the profile and level the SPS states. A
// recording rebuilt from its recovery records plays the same.
TEST_F(Mp4Ffprobe, EveryPacketPlaysAtItsStampWithTheStreamsLevel) {
  const Media& m = Media::get();
  const std::string closed = dir_ + "/closed.mp4", cut = dir_ + "/cut.mp4", fixed = dir_ + "/fixed.mp4";
  record(closed, true);
  record(cut, false);
  const Bytes c = read_file(cut);
  ML_MP4_RECOVER_INFO info;
  repair(c, c.size() * 3 / 4, fixed, &info);
  ASSERT_FALSE(HasFatalFailure());

  const std::uint64_t start = m.frames.front().ts;
  std::vector<long> video, audio;
  for (const Frame& f : m.frames) (f.video ? video : audio).push_back(static_cast<long>(f.ts - start));
  ASSERT_EQ(20, audio.front());
  const std::string level = std::to_string(m.sps[3]);
  char avcc[9];
  std::snprintf(avcc, sizeof avcc, "01%02x%02x%02x", m.sps[1], m.sps[2], m.sps[3]);
  for (const std::string& file : {closed, fixed}) {
    SCOPED_TRACE(file);
    const std::vector<long> v = packet_times_ms(file, "v"), a = packet_times_ms(file, "a");
    // The rebuilt file holds the samples before the cut.
    ASSERT_EQ(file == closed ? video.size() : info.video_samples, v.size());
    ASSERT_EQ(file == closed ? audio.size() : info.audio_samples, a.size());
    EXPECT_EQ(std::vector<long>(video.begin(), video.begin() + static_cast<std::ptrdiff_t>(v.size())), v);
    EXPECT_EQ(std::vector<long>(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(a.size())), a);
    EXPECT_EQ("0.020000", stream_entry(file, "a", "start_time"));
    EXPECT_EQ("0.000000", stream_entry(file, "v", "start_time"));
    EXPECT_EQ(level, stream_entry(file, "v", "level"));
    EXPECT_EQ(avcc, avcc_head(file));
    EXPECT_EQ("", decode_errors(file));
  }
}

TEST_F(Mp4Ffprobe, RepairOfAnUncutRecordingGivesTheFileTheRecorderWouldHaveClosed) {
  const std::string closed = dir_ + "/closed.mp4", cut = dir_ + "/cut.mp4", fixed = dir_ + "/fixed.mp4";
  record(closed, true);
  record(cut, false);
  const Bytes c = read_file(cut);
  ML_MP4_RECOVER_INFO info;
  repair(c, c.size(), fixed, &info);
  EXPECT_EQ(Mp4ChainEnd::EndOfMedia, info.chain_stop);
  EXPECT_EQ(c.size(), info.chain_end);
  EXPECT_EQ(read_file(closed), read_file(fixed));
}

// Where a recording is cut, as a position among its samples.
enum class CutAt { InRecord, InVideoSample, InAudioSample, BehindSample, AfterFirstFrame, Random1, Random2 };

class Mp4Cut : public Mp4Ffprobe, public ::testing::WithParamInterface<CutAt> {};

TEST_P(Mp4Cut, RepairKeepsEveryWholeSampleBeforeTheCut) {
  const std::string cut = dir_ + "/cut.mp4";
  record(cut, false);
  const Bytes c = read_file(cut);
  ML_MP4_RECOVER_INFO full;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(c), &full));
  ASSERT_EQ(Media::get().frames.size(), full.samples.size());
  const auto& s = full.samples;
  const auto first_audio = std::find_if(s.begin(), s.end(), [](auto& x) { return x.uwKind == ML_MP4_KIND_AUDIO; });
  ASSERT_NE(s.end(), first_audio);

  std::mt19937 rng(20240131);
  std::uniform_int_distribution<std::size_t> pick(s[0].unOffset + s[0].unSize, c.size() - 1);
  const std::size_t random1 = pick(rng), random2 = pick(rng);
  std::size_t at = 0;
  switch (GetParam()) {
    case CutAt::InRecord: at = s[3].unOffset - 16 + 7; break;
    case CutAt::InVideoSample: at = s[40].unOffset + s[40].unSize / 2; break;
    case CutAt::InAudioSample: at = first_audio->unOffset + 2; break;
    case CutAt::BehindSample: at = s[50].unOffset + s[50].unSize; break;
    case CutAt::AfterFirstFrame: at = s[1].unOffset - 16; break;
    case CutAt::Random1: at = random1; break;
    case CutAt::Random2: at = random2; break;
  }
  SCOPED_TRACE("cut at byte " + std::to_string(at));

  // What must survive: every sample that ends at or before the cut.
  std::size_t whole_v = 0, whole_a = 0;
  std::uint64_t end = full.mdat_offset + 8ULL;
  for (const auto& x : s) {
    if (x.unOffset + static_cast<std::uint64_t>(x.unSize) > at) break;
    (x.uwKind == ML_MP4_KIND_VIDEO ? whole_v : whole_a)++;
    end = x.unOffset + static_cast<std::uint64_t>(x.unSize);
  }
  const Mp4ChainEnd why = at == end ? Mp4ChainEnd::EndOfMedia
                          : at < end + 16 ? Mp4ChainEnd::CutInRecord
                                          : Mp4ChainEnd::CutInSample;
  switch (GetParam()) {
    case CutAt::InRecord: ASSERT_EQ(Mp4ChainEnd::CutInRecord, why); break;
    case CutAt::InVideoSample:
    case CutAt::InAudioSample: ASSERT_EQ(Mp4ChainEnd::CutInSample, why); break;
    case CutAt::BehindSample:
    case CutAt::AfterFirstFrame: ASSERT_EQ(Mp4ChainEnd::EndOfMedia, why); break;
    default: break;
  }

  const std::string out = dir_ + "/fixed.mp4";
  ML_MP4_RECOVER_INFO info;
  repair(c, at, out, &info);
  if (HasFatalFailure()) return;
  EXPECT_EQ(why, info.chain_stop) << info.chain_break;
  EXPECT_EQ(end, info.chain_end);
  EXPECT_EQ(whole_v, info.video_samples);
  EXPECT_EQ(whole_a, info.audio_samples);
  Probe p = probe(out);
  EXPECT_EQ(std::to_string(whole_v), p.video["nb_read_frames"]);
  EXPECT_EQ(whole_a > 0 ? std::to_string(whole_a) : "", p.audio["nb_read_packets"]);
  EXPECT_EQ("", decode_errors(out));
}

INSTANTIATE_TEST_SUITE_P(Cuts, Mp4Cut,
                         ::testing::Values(CutAt::InRecord, CutAt::InVideoSample, CutAt::InAudioSample,
                                           CutAt::BehindSample, CutAt::AfterFirstFrame, CutAt::Random1,
                                           CutAt::Random2));

TEST_F(Mp4Ffprobe, NothingWholeIsRefusedNotWritten) {
  const std::string cut = dir_ + "/cut.mp4";
  record(cut, false);
  const Bytes c = read_file(cut);
  ML_MP4_RECOVER_INFO full;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(c), &full));
  const std::size_t in_first = full.samples[0].unOffset + 3;
  ML_MP4_RECOVER_INFO none;
  EXPECT_EQ(-1, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(std::span<const std::uint8_t>(c.data(), in_first)), &none));
  EXPECT_EQ(Mp4FileState::Unrecoverable, none.state);
  EXPECT_NE(std::string::npos, none.problem.find("no whole sample")) << none.problem;
  EXPECT_EQ(-1, ML_MP4_RecoverWriteIndex(none, -1, nullptr));
}

// The command-line tool around the same code.
TEST_F(Mp4Ffprobe, RepairToolReportsRepairsAndLeavesCompleteFilesAlone) {
  const std::string tool = std::string(DASHCAM_BINARY_DIR) + "/tools/dashcam-repair";
  ASSERT_TRUE(fs::exists(tool)) << tool << " was not built";
  const std::string closed = dir_ + "/20240131_120000_N.mp4", cut = dir_ + "/20240131_120100_E.mp4";
  record(closed, true);
  record(cut, false);
  Bytes c = read_file(cut);
  const std::size_t cut_len = c.size() - 1000;
  write_file(cut, c, cut_len);
  c.resize(cut_len);

  Result help = run(q(tool) + " --help");
  EXPECT_EQ(0, help.status);
  for (const char* opt : {"--output", "--in-place", "--dry-run", "--force", "--quiet", "--help", "--version"}) {
    EXPECT_NE(std::string::npos, help.out.find(opt)) << opt;
  }
  EXPECT_EQ(1, run(q(tool)).status);
  EXPECT_EQ(1, run(q(tool) + " --bogus " + q(cut)).status);

  // A complete file is left alone.
  const Bytes before = read_file(closed);
  Result r = run(q(tool) + " " + q(closed));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("complete")) << r.out;
  EXPECT_EQ(before, read_file(closed));
  EXPECT_FALSE(fs::exists(dir_ + "/20240131_120000_N.repaired.mp4"));

  // Dry run: a report and nothing written.
  r = run(q(tool) + " -n " + q(cut));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("cut off")) << r.out;
  EXPECT_FALSE(fs::exists(dir_ + "/20240131_120100_E.repaired.mp4"));

  // Default: a new file beside the input; the input is not touched.
  r = run(q(tool) + " " + q(cut));
  EXPECT_EQ(0, r.status) << r.out;
  const std::string repaired = dir_ + "/20240131_120100_E.repaired.mp4";
  EXPECT_NE(std::string::npos, r.out.find("video frames")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find(repaired)) << r.out;
  EXPECT_EQ(c, read_file(cut));
  EXPECT_EQ("", decode_errors(repaired));
  // Once more: the output exists, so it refuses unless forced.
  EXPECT_EQ(3, run(q(tool) + " " + q(cut)).status);
  EXPECT_EQ(0, run(q(tool) + " --force -q " + q(cut)).status);

  // In place, with a backup of the original.
  r = run(q(tool) + " --in-place " + q(cut));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(c, read_file(cut + ".bak"));
  // The same repair as into the new file (the index carries the time of the
  // repair, so only the sizes and the media are compared).
  const Bytes in_place = read_file(cut), beside = read_file(repaired);
  ASSERT_EQ(beside.size(), in_place.size());
  ML_MP4_RECOVER_INFO info;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(c), &info));
  EXPECT_TRUE(std::equal(beside.begin() + info.mdat_offset + 4, beside.begin() + info.chain_end,
                         in_place.begin() + info.mdat_offset + 4));
  EXPECT_EQ("", decode_errors(cut));
  r = run(q(tool) + " " + q(cut));
  EXPECT_NE(std::string::npos, r.out.find("complete")) << r.out;

  // Not a recording, missing file: status 2, with the reason.
  const std::string junk = dir_ + "/junk.mp4";
  write_file(junk, Bytes(5000, 0xAB), 5000);
  r = run(q(tool) + " " + q(junk));
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.out.find("not a recording")) << r.out;
  EXPECT_EQ(2, run(q(tool) + " " + q(dir_ + "/missing.mp4")).status);
  EXPECT_EQ(1, run(q(tool) + " -o " + q(dir_ + "/x.mp4") + " " + q(junk) + " " + q(cut)).status);
}

// One damaged record in the middle of a cut-off recording costs the tool
// its own frame: the copy holds every other frame, and the report names the
// stretch it stepped over.
TEST_F(Mp4Ffprobe, RepairToolStepsOverADamagedRecordAndKeepsEveryOtherFrame) {
  const std::string tool = std::string(DASHCAM_BINARY_DIR) + "/tools/dashcam-repair";
  const std::string cut = dir_ + "/20240131_120300_N.mp4";
  record(cut, false);
  Bytes c = read_file(cut);
  ML_MP4_RECOVER_INFO whole;
  ASSERT_EQ(0, ML_MP4_RecoverScan(ML_MP4_SPAN_SOURCE(c), &whole));
  std::size_t v = whole.samples.size() / 2;
  while (whole.samples[v].uwKind != ML_MP4_KIND_VIDEO || whole.samples[v].bIFrame) ++v;
  const std::size_t at = whole.samples[v].unOffset - ML_MP4_RECORD_SIZE;
  std::memset(c.data() + at, 0, ML_MP4_RECORD_SIZE);
  write_file(cut, c, c.size());

  const Result r = run(q(tool) + " " + q(cut));
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("skipped: " + std::to_string(whole.samples[v].unSize + ML_MP4_RECORD_SIZE) +
                                          " damaged bytes at byte " + std::to_string(at)))
      << r.out;
  const std::string repaired = dir_ + "/20240131_120300_N.repaired.mp4";
  const Media& m = Media::get();
  Probe p = probe(repaired);
  EXPECT_EQ(std::to_string(m.video_frames - 1), p.video["nb_read_frames"]);
  EXPECT_EQ(std::to_string(m.audio_frames), p.audio["nb_read_packets"]);
  // Every byte of the recording is in the copy, the damaged ones too.
  const Bytes out = read_file(repaired);
  ASSERT_GT(out.size(), c.size());
  EXPECT_TRUE(std::equal(c.begin() + whole.mdat_offset + 4, c.end(), out.begin() + whole.mdat_offset + 4));
}

// A backup or output path that is the recording itself (a symlink or a hard
// link to it) must never empty it, forced or not.
TEST_F(Mp4Ffprobe, RepairToolNeverOverwritesItsInput) {
  const std::string tool = std::string(DASHCAM_BINARY_DIR) + "/tools/dashcam-repair";
  const std::string cut = dir_ + "/20240131_120200_N.mp4";
  record(cut, false);
  Bytes c = read_file(cut);
  write_file(cut, c, c.size() - 1000);
  c.resize(c.size() - 1000);

  const struct {
    const char* how;
    bool hard;
    const char* args;  // the link is FILE.bak for --in-place, else the output
  } cases[] = {{"backup symlink", false, "-i -f"},
               {"backup hard link", true, "-i -f"},
               {"output symlink", false, "-f -o"},
               {"output hard link", true, "-f -o"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.how);
    const bool in_place = std::string(k.args).find("-i") != std::string::npos;
    const std::string link = in_place ? cut + ".bak" : dir_ + "/out.mp4";
    fs::remove(link);
    if (k.hard) {
      fs::create_hard_link(cut, link);
    } else {
      fs::create_symlink(cut, link);
    }
    const Result r = run(q(tool) + " " + k.args + " " + (in_place ? "" : q(link) + " ") + q(cut));
    EXPECT_NE(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("is the recording itself")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("original kept")) << r.out;
    EXPECT_EQ(c, read_file(cut));
    fs::remove(link);
  }
}

}  // namespace
