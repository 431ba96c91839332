/*
 * Makes a short clip with ffmpeg, cuts it into single stamped frames, and can push these through
 * the MP4 writer to give tests a real recording. The clip is built by the first Media::get() and
 * shared by later calls, so users look at ok and error before touching the frames.
 * record_test_media() replays the frames in time order and either finishes the file or stops
 * before its index.
 */
#include "support/test_media.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "record/mp4_writer.h"
#include "support/process.h"

namespace testing_support {

namespace {

std::string q(const std::string& s) { return "'" + s + "'"; }

Bytes read_bytes(const std::string& path) {
  const std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

}  // namespace

Media& Media::get() {
  // Built on first use and destroyed at program exit, which removes the folder. A failed build is
  // kept as well: later calls see the same error and ffmpeg is not tried again.
  static Media m;
  return m;
}

Media::~Media() {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

Media::Media() {
  char templ[] = "/tmp/dashcam-media-XXXXXX";
  if (::mkdtemp(templ) == nullptr) {
    error = "mkdtemp";
    return;
  }
  dir = templ;
  const std::string h264 = dir + "/out.h264", adts = dir + "/out.aac";
  int vs = -1, as = -1;
  const std::string v = run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=30 -t 4 "
                                    "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -bf 0 -g 30 "
                                    "-x264-params keyint=30:repeat-headers=1 -f h264 " + q(h264),
                                    &vs);
  const std::string a = run_command("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 "
                                    "-t 4 -ac 1 -c:a aac -b:a 24k -f adts " + q(adts),
                                    &as);
  if (vs != 0 || as != 0) {
    error = "ffmpeg could not make the test media: " + v + a;
    return;
  }
  const std::uint64_t base = 1706702400000ULL;
  std::vector<Frame> video, audio;
  split_h264(read_bytes(h264), base, &video);
  split_adts(read_bytes(adts), base + 20, &audio);
  video_frames = video.size();
  audio_frames = audio.size();
  // On equal stamps std::merge takes from the first range, so video goes first. It happens:
  // counted from 0, video frame 39 and audio frame 10 both fall at base + 1300.
  std::merge(video.begin(), video.end(), audio.begin(), audio.end(), std::back_inserter(frames),
             [](const Frame& x, const Frame& y) { return x.ts < y.ts; });
  // 4 s should give 120 pictures and about 31 AAC frames (32000 samples, 1024 in each), so the
  // limits leave some room for encoder differences.
  ok = video_frames >= 100 && audio_frames >= 25 && !sps.empty() && !pps.empty();
  if (!ok) error = "unexpected test media";
}

void Media::split_h264(const Bytes& s, std::uint64_t base, std::vector<Frame>* out) {
  std::vector<std::pair<std::size_t, std::size_t>> nals;
  std::size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        // A four-byte start code 00 00 00 01 is found by its last three bytes, which leaves its
        // first zero at the end of the unit before. Cutting trailing zeros loses no data, since a
        // NAL unit does not end in a zero byte.
        std::size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        nals.emplace_back(start, end - start);
      }
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it and runs to the end of the data.
  if (start != std::string::npos && start < s.size()) nals.emplace_back(start, s.size() - start);
  for (auto [at, len] : nals) {
    const int type = s[at] & 0x1F;
    // The parameter sets come again with the key frames; the first of each is kept and none goes
    // into the frames.
    if (type == 7 && sps.empty()) sps.assign(s.begin() + at, s.begin() + at + len);
    if (type == 8 && pps.empty()) pps.assign(s.begin() + at, s.begin() + at + len);
    // Types 1 and 5 are the slices of ordinary and IDR pictures. Each slice becomes one Frame, so
    // the count and the stamps rely on one slice per picture.
    if (type == 1 || type == 5) {
      // Stamps are worked out from the index (0, 33, 66, 100 ms), so the rounding does not add up
      // as repeated steps of 33 would.
      const std::uint64_t n = out->size();
      out->push_back(Frame{true, Bytes(s.begin() + at, s.begin() + at + len), base + n * 1000 / 30});
    }
  }
}

void Media::split_adts(const Bytes& s, std::uint64_t base, std::vector<Frame>* out) {
  std::size_t i = 0;
  while (i + 7 <= s.size() && s[i] == 0xFF && (s[i + 1] & 0xF0) == 0xF0) {
    // The lowest bit of the second byte is set when there is no checksum; otherwise two more bytes
    // follow the 7-byte header.
    const std::size_t header = (s[i + 1] & 1) ? 7 : 9;
    // The 13-bit length covers the header too and is spread over three bytes: low bits 0, then
    // 0x10 and 0x9F give 128 + 4 = 132, which is 125 bytes of AAC after a 7-byte header.
    const std::size_t len = ((s[i + 3] & 3u) << 11) | (s[i + 4] << 3) | (s[i + 5] >> 5);
    // A length within the header would leave no payload, and 0 would never move i on. A frame cut
    // off by the end of the data is dropped.
    if (len <= header || i + len > s.size()) break;
    // One AAC frame holds 1024 samples, which last 128 ms at 8000 Hz.
    out->push_back(Frame{false, Bytes(s.begin() + i + header, s.begin() + i + len), base + out->size() * 128});
    i += len;
  }
}

std::string record_test_media(const std::string& path, bool close, std::uint64_t start_local_ms) {
  const Media& m = Media::get();
  if (!m.ok) return m.error;
  // Every sample moved by the same amount, on a clock without a zone.
  const std::uint64_t shift = start_local_ms != 0 ? start_local_ms - m.frames.front().ts : 0;
  ML_MP4_INST inst;
  // A zone offset of 0 keeps the machine's time zone out of the given start time.
  if (start_local_ms != 0) inst.mp4_settings.utc_offset_s = [](std::time_t) { return 0L; };
  inst.unMaxRecordTime = 190;
  inst.mp4_settings.firmware_ver = 1.5;
  std::memcpy(inst.mp4_settings.firmware_lang, "ENG", 4);
  inst.mp4_settings.aud_enable = true;
  if (ML_MP4_SetStream(&inst, VIDEO_STREAM, PM_CODEC_TYPE_H264, 320, 240, 0, 0, 0, 66, 1, 0, 30) != 0 ||
      ML_MP4_SetStream(&inst, AUDIO_STREAM, PM_CODEC_TYPE_AAC, 0, 0, 8000, 1, 16, 2, 0, 0, 30) != 0) {
    return "ML_MP4_SetStream failed";
  }
  std::string error;
  inst.curr_fp = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (inst.curr_fp < 0) {
    error = "cannot create " + path;
  } else {
    // The front frame is the first picture, as audio starts 20 ms later. For a start before the
    // clip's own base, shift wraps round and the addition wraps back to the wanted time.
    inst.video_start_time = m.frames.front().ts + shift;
    inst.sps_len = static_cast<std::uint32_t>(m.sps.size());
    inst.pps_len = static_cast<std::uint32_t>(m.pps.size());
    std::memcpy(inst.sps_data, m.sps.data(), m.sps.size());
    std::memcpy(inst.pps_data, m.pps.data(), m.pps.size());
    for (const Frame& f : m.frames) {
      if (ML_MP4_PushSample(&inst, f.video ? VIDEO_STREAM : AUDIO_STREAM, f.data.data(),
                            static_cast<std::uint32_t>(f.data.size()), f.ts + shift) != 0) {
        error = "ML_MP4_PushSample failed";
        break;
      }
    }
    // The index is written only after every sample went in, so a failed push keeps its own error
    // message.
    if (error.empty() && close && WriteMoovBox(&inst) != 0) error = "WriteMoovBox failed";
    ::close(inst.curr_fp);
  }
  ML_MP4_DeleteStreams(&inst);
  return error;
}

}  // namespace testing_support
