/*
 * Turns the recorder's command line into an Options struct in two passes. The first pass walks
 * argv, applies each "--name=value" option at once and collects the remaining words in order. The
 * second reads those words by index, so options may stand anywhere between them. A bad option
 * stops parsing with an error, while a bad word adds a warning and leaves a usable value. Rates
 * are settled in order, because the peak depends on the bit rate, and the picture size comes last
 * because --size overrides the resolution word.
 */
#include "sim/av_server/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace avsim {
namespace {

// Positions of the words the server reads in the recorder's command line:
// DM368 AUDIO <rate> AAC <abitrate> <res> AEWB TI2A <codec> <bitrate> <profile> VBR AUTO <peak> MENUOFF
enum Pos : std::size_t {
  // Indexes count from 0 at DM368, with the program name and "--" options left out: AUDIO is 1,
  // the rate 2, and the peak 13.
  kAudioRate = 2,
  kAudioBitrate = 4,
  kResolution = 5,
  kCodec = 8,
  kBitrate = 9,
  kProfile = 10,
  kPeak = 13,
};

// Accepts only a whole number within lo..hi, both ends included; "30fps" fails at the 'f'. On
// failure *out is left untouched.
bool parse_long(const std::string& s, long long lo, long long hi, long long* out, int base = 10) {
  if (s.empty()) return false;
  // strtoll reports overflow through errno but does not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, base);
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// A missing word keeps the field's current value silently; an unusable one keeps it too, but adds
// a warning.
void word_int(const std::vector<std::string>& pos, std::size_t i, long long lo, long long hi, int* field,
              const char* what, Options* o) {
  if (i >= pos.size()) return;
  long long v = 0;
  if (parse_long(pos[i], lo, hi, &v)) {
    *field = static_cast<int>(v);
  } else {
    o->warnings.push_back(std::string("ignoring ") + what + " \"" + pos[i] + "\"");
  }
}

bool is_aac_rate(int r) {
  for (int ok : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
    if (r == ok) return true;
  }
  return false;
}

}  // namespace

const char* usage_text() {
  return "usage: av_server DM368 AUDIO <rate> AAC <abitrate> <1080P|720P|D1> AEWB TI2A <H264|MPEG4>\n"
         "                 <bitrate> <profile> VBR AUTO <peak> MENUOFF [options]\n"
         "options:\n"
         "  --size=WxH          picture size instead of the resolution word\n"
         "  --fps=N             frame rate until the recorder sets one (default 30)\n"
         "  --phys=ADDR         physical address of the frame memory (page aligned, default 0x100000)\n"
         "  --video-mem-kb=N    video part of the frame memory (default: 4 s at the peak rate)\n"
         "  --audio-mem-kb=N    audio part of the frame memory (default 256)\n"
         "  --slots=N           descriptor slots per stream (default 256)\n"
         "  --preset=NAME       x264 preset (default ultrafast)\n"
         "Needs DASHCAM_BOARD_ROOT; ends on the quit command, SIGTERM or SIGINT.\n";
}

bool parse_options(int argc, char** argv, Options* o, std::string* error) {
  std::vector<std::string> pos;
  bool size_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0) {
      pos.push_back(a);
      continue;
    }
    const std::size_t eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // Without '=', eq is npos and eq + 1 would wrap to 0, making the whole argument its own value.
    const std::string val = eq == std::string::npos ? "" : a.substr(eq + 1);
    long long v = 0;
    if (name == "--help") {
      // Parsing goes on after --help, so a bad option later on the line still fails.
      o->help = true;
    } else if (name == "--size") {
      const std::size_t x = val.find('x');
      long long w = 0, h = 0;
      if (x == std::string::npos || !parse_long(val.substr(0, x), 16, 4096, &w) ||
          !parse_long(val.substr(x + 1), 16, 4096, &h) || (w % 2) != 0 || (h % 2) != 0) {
        *error = "--size needs even WxH between 16 and 4096: " + val;
        return false;
      }
      o->width = static_cast<int>(w);
      o->height = static_cast<int>(h);
      size_given = true;
    } else if (name == "--fps") {
      if (!parse_long(val, 1, 60, &v)) {
        *error = "--fps needs 1..60: " + val;
        return false;
      }
      o->fps = static_cast<int>(v);
    } else if (name == "--phys") {
      // Base 0 lets the address be written in hex, as in 0x100000; a leading 0 alone means octal.
      if (!parse_long(val, 1, 0xFFFFF000LL, &v, 0) || (v % 4096) != 0) {
        *error = "--phys needs a page-aligned non-zero 32-bit address: " + val;
        return false;
      }
      o->phys = static_cast<std::uint32_t>(v);
    } else if (name == "--video-mem-kb") {
      if (!parse_long(val, 64, 512 * 1024, &v)) {
        *error = "--video-mem-kb needs 64..524288: " + val;
        return false;
      }
      o->video_mem_kb = static_cast<std::uint32_t>(v);
    } else if (name == "--audio-mem-kb") {
      if (!parse_long(val, 4, 64 * 1024, &v)) {
        *error = "--audio-mem-kb needs 4..65536: " + val;
        return false;
      }
      o->audio_mem_kb = static_cast<std::uint32_t>(v);
    } else if (name == "--slots") {
      if (!parse_long(val, 4, 65536, &v)) {
        *error = "--slots needs 4..65536: " + val;
        return false;
      }
      o->slots = static_cast<std::size_t>(v);
    } else if (name == "--preset") {
      if (val.empty()) {
        *error = "--preset needs a name";
        return false;
      }
      o->preset = val;
    } else {
      *error = "unknown option " + a;
      return false;
    }
  }

  word_int(pos, kAudioRate, 8000, 48000, &o->audio_rate, "audio sample rate", o);
  // The range check lets through rates such as 9000 that are not in the AAC list; those fall back
  // to 8000 here.
  if (!is_aac_rate(o->audio_rate)) {
    o->warnings.push_back("audio sample rate " + std::to_string(o->audio_rate) + " not usable, using 8000");
    o->audio_rate = 8000;
  }
  word_int(pos, kAudioBitrate, 8000, 256000, &o->audio_bitrate, "audio bit rate", o);
  if (kResolution < pos.size()) o->resolution = pos[kResolution];
  if (kCodec < pos.size()) o->codec = pos[kCodec];
  word_int(pos, kBitrate, 64000, 50000000, &o->bitrate_bps, "bit rate", o);
  word_int(pos, kProfile, 0, 1, &o->profile, "profile", o);
  // Default peak is 10% above the bit rate, so 7500000 gives 8250000. It must be set before the
  // peak word is read, which may replace it.
  o->peak_bps = o->bitrate_bps + o->bitrate_bps / 10;
  word_int(pos, kPeak, 64000, 60000000, &o->peak_bps, "peak rate", o);
  // A peak word below the bit rate is raised to it without a warning.
  if (o->peak_bps < o->bitrate_bps) o->peak_bps = o->bitrate_bps;

  if (!size_given) {
    if (o->resolution == "1080P") {
      o->width = 1920, o->height = 1080;
    } else if (o->resolution == "720P") {
      o->width = 1280, o->height = 720;
    } else if (o->resolution == "D1") {
      o->width = 720, o->height = 480;
    } else {
      o->warnings.push_back("unknown resolution \"" + o->resolution + "\", using 1080P");
      o->width = 1920, o->height = 1080;
    }
  }
  if (o->codec != "H264") {
    // The recorder reads the main stream as H.264 whatever the word says.
    o->warnings.push_back("codec \"" + o->codec + "\" requested; the stream is H.264");
  }
  return true;
}

}  // namespace avsim
