/*
 * Turns the lines of config.ini into the settings in main_bb.bb_config, turns settings back into
 * such lines, and picks the folder of the voice files. readConfig drives the reading: it loads the
 * defaults, then hands the text to config_elements, which splits a line, finds its key in kKeys
 * and lets apply store the checked value. The defaults must come first, since they stand for
 * missing keys and some checks fall back on them. config_text walks the same table the other way
 * through key_value. Results are left in globals, and nothing here locks them.
 */
#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/card_folders.h"
#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "platform/platform.h"

// All zero until get_default_config fills it. apply takes its fallbacks for AutoParking,
// VideoQuality and longkey_sec from here, so it must be filled before a line is read.
BBConfig def_bb_config;
double sys_firmware_ver = 0.0;
// Three letters of a language code and the terminating null.
char sys_firmware_lang[4] = {};
// This start value stays in force when readConfig returns before it has settled on a language.
char path_sys_lang[100] = "/mnt/nand/voices";

namespace {

constexpr const char* kCardBase = "/mnt/mmc/Torvanix";
constexpr const char* kTestBase = "/etc/sysconfig";
constexpr const char* kNandLanguage = "/mnt/nand/System/system_language";
constexpr const char* kVoicesBase = "/mnt/nand/voices";

// Holds a stdio stream for the life of the object.
class File {
 public:
  // Takes over the stream, which may be null after a failed open; callers test the object before
  // using get(). Copying is deleted because two owners would close the same stream twice.
  explicit File(std::FILE* f) : f_(f) {}
  ~File() {
    if (f_) std::fclose(f_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  std::FILE* f_;
};

// Reads the first 4 bytes of a language file into a 5-byte, zero-filled
// buffer; false when the file cannot be opened.
bool read_language_file(const char* logical, char (&out)[5]) {
  std::memset(out, 0, sizeof out);
  File f(platform::fopen(logical, "rb"));
  if (!f) return false;
  // A file shorter than 4 bytes still counts as read: the rest of the buffer stays zero. The fifth
  // byte is never written, so the text is always terminated.
  size_t n = std::fread(out, 1, 4, f.get());
  (void)n;
  return true;
}

// Leading decimal integer as atoi reads it, but clamped to int instead of
// overflowing: a huge number is then simply out of range.
int leading_int(std::string_view text) {
  // A string_view has no terminating null, which strtol needs, so up to 31 characters are copied
  // out first. Thirty-one digits are still far beyond int, so cutting a longer number does not
  // bring it back into range.
  char buf[32];
  const size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  errno = 0;
  long v = std::strtol(buf, nullptr, 10);
  // strtol stops at its own limits on overflow, and these two tests bring a wider long down to
  // int. Text without leading digits gives 0.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// A higher level means a lower threshold: level 0 gives 140 and level 100 gives 12. The fraction
// is cut off, so level 20 gives 80 * 1.28 + 12 = 114.4, stored as 114.
int sensor_threshold(int v) { return static_cast<int>((100 - v) * 1.28 + 12.0); }

// Shares of the three recording categories in percent; each row adds up to 100.
struct StorageRow {
  int normal, event, parking;
};
// The row number is the StorageRate value in config.ini, so reordering rows would change the
// meaning of existing files. Rows 15 to 17 leave parking recordings no share.
constexpr StorageRow kStorageRows[18] = {
    {20, 60, 20}, {30, 50, 20}, {40, 40, 20}, {50, 30, 20}, {60, 20, 20}, {20, 50, 30},
    {30, 40, 30}, {40, 30, 30}, {50, 20, 30}, {20, 40, 40}, {30, 30, 40}, {40, 20, 40},
    {20, 30, 50}, {30, 20, 50}, {20, 20, 60}, {40, 60, 0},  {50, 50, 0},  {60, 40, 0},
};

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }
// Replaces a value outside the limits instead of clamping it: Brightness=9 gives the fallback 0,
// not the upper limit 4. Both limits are themselves allowed.
int ranged(int v, int lo, int hi, int otherwise) { return in_range(v, lo, hi) ? v : otherwise; }
std::uint8_t flag(int v, std::uint8_t otherwise) {
  return in_range(v, 0, 1) ? static_cast<std::uint8_t>(v) : otherwise;
}

// The long press that formats the card, in seconds.
constexpr int kLongKeyMinSec = 3;
constexpr int kLongKeyMaxSec = 60;

// The switches in apply and key_value have no default branch. A new key needs a case in both and a
// row in kKeys; without its case in key_value it would be written out as 0.
enum class Key {
  AutoParking, AVOUT, Brightness, CHANGERECORDMODEVOICE, DateDisplay, ENDVOICE, EventRecordTime,
  EVENTSTARTVOICE, FileFormat, ImageSetting, LED1, LED2, MOTIONSENSOR, NORMALCOLOR, NormalRecordTime,
  NormalRecord, NORMALSENSOR1, NORMALSENSOR2, NORMALSENSOR3, NORMALSTARTVOICE, PARKINGCOLOR,
  PARKINGMODEVOICE, PARKINGSENSOR1, PARKINGSENSOR2, PARKINGSENSOR3, PROFILETYPE, STARTVOICE, SpeedUnit,
  StorageRate, StorageSetting, TimeZone, VoiceRecord, VoiceType, VOLUME, micbias, longkey_sec,
  VideoQuality, MicVolume, SPEEDALERTVOICE, SpeedAlert, kmLimit, mileLimit, userString, RecordSeal,
};

// The text serves both directions: key_entry matches it against a line's key, and config_text
// writes it in front of the '='.
struct KeyEntry {
  const char* text;
  Key key;
};

// Compared in this order; a key matches when it begins with the entry's text,
// which is why NormalRecordTime precedes NormalRecord and StorageRate
// precedes StorageSetting.
constexpr KeyEntry kKeys[] = {
    {"AutoParking", Key::AutoParking},
    {"AVOUT", Key::AVOUT},
    {"Brightness", Key::Brightness},
    {"CHANGERECORDMODEVOICE", Key::CHANGERECORDMODEVOICE},
    {"DateDisplay", Key::DateDisplay},
    {"ENDVOICE", Key::ENDVOICE},
    {"EventRecordTime", Key::EventRecordTime},
    {"EVENTSTARTVOICE", Key::EVENTSTARTVOICE},
    {"FileFormat", Key::FileFormat},
    {"ImageSetting", Key::ImageSetting},
    {"LED1", Key::LED1},
    {"LED2", Key::LED2},
    {"MOTIONSENSOR", Key::MOTIONSENSOR},
    {"NORMALCOLOR", Key::NORMALCOLOR},
    {"NormalRecordTime", Key::NormalRecordTime},
    {"NormalRecord", Key::NormalRecord},
    {"NORMALSENSOR1", Key::NORMALSENSOR1},
    {"NORMALSENSOR2", Key::NORMALSENSOR2},
    {"NORMALSENSOR3", Key::NORMALSENSOR3},
    {"NORMALSTARTVOICE", Key::NORMALSTARTVOICE},
    {"PARKINGCOLOR", Key::PARKINGCOLOR},
    {"PARKINGMODEVOICE", Key::PARKINGMODEVOICE},
    {"PARKINGSENSOR1", Key::PARKINGSENSOR1},
    {"PARKINGSENSOR2", Key::PARKINGSENSOR2},
    {"PARKINGSENSOR3", Key::PARKINGSENSOR3},
    {"PROFILETYPE", Key::PROFILETYPE},
    {"STARTVOICE", Key::STARTVOICE},
    {"SpeedUnit", Key::SpeedUnit},
    {"StorageRate", Key::StorageRate},
    {"StorageSetting", Key::StorageSetting},
    {"TimeZone", Key::TimeZone},
    {"VoiceRecord", Key::VoiceRecord},
    {"VoiceType", Key::VoiceType},
    {"VOLUME", Key::VOLUME},
    {"micbias", Key::micbias},
    {"longkey_sec", Key::longkey_sec},
    {"VideoQuality", Key::VideoQuality},
    {"MicVolume", Key::MicVolume},
    {"SPEEDALERTVOICE", Key::SPEEDALERTVOICE},
    {"SpeedAlert", Key::SpeedAlert},
    {"kmLimit", Key::kmLimit},
    {"mileLimit", Key::mileLimit},
    {"userString", Key::userString},
    {"RecordSeal", Key::RecordSeal},
};

// v is the number read from value, and 0 when value is empty, so an empty entry is checked as a 0
// and does not by itself bring the fallback. Only longkey_sec and userString look at the text.
void apply(Key key, int v, std::string_view value) {
  BBConfig& c = main_bb.bb_config;
  switch (key) {
    case Key::AutoParking: c.no_auto_parking = flag(v, def_bb_config.no_auto_parking); break;
    case Key::AVOUT: c.avout_type = ranged(v, 0, 1, 0); break;
    case Key::Brightness: c.brightness = ranged(v, 0, 4, 0); break;
    case Key::CHANGERECORDMODEVOICE: c.alert_record_mod_event = flag(v, 1); break;
    case Key::DateDisplay: c.no_overlay_text = flag(v, 0); break;
    case Key::ENDVOICE: c.alert_power_off = flag(v, 1); break;
    case Key::EventRecordTime: c.g3_event_recording_filesize = ranged(v, 1, 3, 1); break;
    case Key::EVENTSTARTVOICE: c.alert_record_3g_event = flag(v, 0); break;
    case Key::FileFormat: c.recording_type = flag(v, 0); break;
    case Key::ImageSetting: c.video_imagesetting = v; break;
    case Key::LED1: c.button_led = 1; break;
    case Key::LED2: c.led_recording = flag(v, 1); break;
    case Key::MOTIONSENSOR: c.mod_sensitivity = ranged(v, 0, 100, 40); break;
    case Key::NORMALCOLOR: c.led_normalmode_color = ranged(v, 0, 7, 4); break;
    case Key::NormalRecordTime: c.normal_recording_filesize = ranged(v, 1, 3, 1); break;
    case Key::NormalRecord: c.normal_recording = flag(v, 0); break;
    // The range check works on the level, before the conversion: NORMALSENSOR1=150 falls back to
    // level 20, which is stored as threshold 114.
    case Key::NORMALSENSOR1: c.g3_sensitivity_x = sensor_threshold(ranged(v, 0, 100, 20)); break;
    case Key::NORMALSENSOR2: c.g3_sensitivity_y = sensor_threshold(ranged(v, 0, 100, 30)); break;
    case Key::NORMALSENSOR3: c.g3_sensitivity_z = sensor_threshold(ranged(v, 0, 100, 30)); break;
    case Key::NORMALSTARTVOICE: c.alert_record_start = flag(v, 1); break;
    case Key::PARKINGCOLOR: c.led_parkingmode_color = ranged(v, 0, 7, 0); break;
    case Key::PARKINGMODEVOICE: c.alert_record_periodic = flag(v, 1); break;
    case Key::PARKINGSENSOR1: c.g3_modsensitivity_x = sensor_threshold(ranged(v, 0, 100, 80)); break;
    case Key::PARKINGSENSOR2: c.g3_modsensitivity_y = sensor_threshold(ranged(v, 0, 100, 80)); break;
    case Key::PARKINGSENSOR3: c.g3_modsensitivity_z = sensor_threshold(ranged(v, 0, 100, 80)); break;
    case Key::PROFILETYPE: c.video_profile_type = ranged(v, 0, 1, 0); break;
    case Key::STARTVOICE: c.alert_booting = flag(v, 1); break;
    case Key::SpeedUnit: c.speed_type = ranged(v, 0, 2, 0); break;
    case Key::StorageRate: {
      // The test must come before the indexing, as v is whatever number the file held. Anything
      // outside 0 to 17 takes row 0, the same 20/60/20 split as the defaults.
      const StorageRow& row = in_range(v, 0, 17) ? kStorageRows[v] : kStorageRows[0];
      c.Protected_Normal = row.normal;
      c.Protected_Event = row.event;
      c.Protected_Parking = row.parking;
      break;
    }
    case Key::StorageSetting: c.overwrite = flag(v, 0); break;
    case Key::TimeZone: c.time_zone_index = v; break;
    case Key::VoiceRecord: c.audio_disable = flag(v, 0); break;
    case Key::VoiceType: c.voice_type = v; break;
    // The fallback for a bad value differs from the default for a missing line: without a VOLUME
    // line the volume stays 95, while VOLUME=150 gives 100.
    case Key::VOLUME: c.alert_sound_volume = ranged(v, 0, 100, 100); break;
    case Key::micbias: break;
    case Key::longkey_sec:
      // Below 3 s an ordinary press formats the card and erases every
      // recording (0 made a 1.2 s press do it); the button counts the time in
      // tenths, which a huge value would overflow.
      c.longkey_sec = value.empty() ? def_bb_config.longkey_sec : v;
      // An empty value has already become the default and passes without a message. A number such
      // as 2 or 61 is replaced by the default, 10, and the log line shows both.
      if (!in_range(c.longkey_sec, kLongKeyMinSec, kLongKeyMaxSec)) {
        c.longkey_sec = def_bb_config.longkey_sec;
        log_write(LogDest::SD, "[%s:%d] longkey_sec=%d is outside %d to %d seconds: %d used\n", "config_elements", 1, v,
                  kLongKeyMinSec, kLongKeyMaxSec, c.longkey_sec);
      }
      std::printf("longkey_sec : %dsecond\n", c.longkey_sec);
      break;
    case Key::VideoQuality: c.video_quality = ranged(v, 0, 3, def_bb_config.video_quality); break;
    case Key::MicVolume: break;
    case Key::SPEEDALERTVOICE: c.alert_speed_over = flag(v, 0); break;
    case Key::SpeedAlert: c.speedalert = ranged(v, 0, 2, 2); break;
    case Key::kmLimit: c.kmNumber = ranged(v, 0, 300, 0); break;
    case Key::mileLimit: c.mileNumber = ranged(v, 0, 200, 0); break;
    case Key::RecordSeal: c.seal_recordings = flag(v, 1); break;
    case Key::userString: {
      // Cleared first, so a shorter text leaves nothing of the previous one behind. A text that
      // fills the whole array has no terminating null, so readers must limit the length by the
      // array size.
      std::memset(c.userString, 0, sizeof c.userString);
      const size_t n = value.size() < sizeof c.userString ? value.size() : sizeof c.userString;
      // An empty value may be a view with a null pointer, which memcpy must not be given even for
      // zero bytes.
      if (n > 0) std::memcpy(c.userString, value.data(), n);
      break;
    }
  }
}

// The level 0-100 whose threshold S(v) a sensor field holds (the nearest one
// for a threshold no level gives).
int sensor_level(int threshold) {
  // Tries all 101 levels instead of inverting the formula, so the rounding is the same in both
  // directions. Neighbouring levels lie 1.28 apart and never share a threshold, so a stored level
  // comes back exactly.
  int best = 0;
  for (int v = 0; v <= 100; ++v) {
    const int d = std::abs(sensor_threshold(v) - threshold);
    // The strict comparison keeps the lower level on a tie: 112 lies between level 21 (113) and
    // level 22 (111), and 21 is returned.
    if (d < std::abs(sensor_threshold(best) - threshold)) best = v;
  }
  return best;
}

// The reverse of the StorageRate case in apply. Shares that match no row are written as row 0, so
// such a split does not survive being written and read again.
int storage_row(const BBConfig& c) {
  for (int i = 0; i < static_cast<int>(std::size(kStorageRows)); ++i) {
    const StorageRow& r = kStorageRows[i];
    if (r.normal == c.Protected_Normal && r.event == c.Protected_Event && r.parking == c.Protected_Parking) return i;
  }
  return 0;
}

// The value text of a key's line that gives back c's field when read; false
// for the keys that store nothing.
bool key_value(Key key, const BBConfig& c, std::string* out) {
  // Every case that only sets v ends at the conversion to decimal text below; userString is text
  // already and returns on its own.
  int v = 0;
  switch (key) {
    case Key::AutoParking: v = c.no_auto_parking; break;
    case Key::AVOUT: v = c.avout_type; break;
    case Key::Brightness: v = c.brightness; break;
    case Key::CHANGERECORDMODEVOICE: v = c.alert_record_mod_event; break;
    case Key::DateDisplay: v = c.no_overlay_text; break;
    case Key::ENDVOICE: v = c.alert_power_off; break;
    case Key::EventRecordTime: v = c.g3_event_recording_filesize; break;
    case Key::EVENTSTARTVOICE: v = c.alert_record_3g_event; break;
    case Key::FileFormat: v = c.recording_type; break;
    case Key::ImageSetting: v = c.video_imagesetting; break;
    case Key::LED1: v = c.button_led; break;
    case Key::LED2: v = c.led_recording; break;
    case Key::MOTIONSENSOR: v = c.mod_sensitivity; break;
    case Key::NORMALCOLOR: v = c.led_normalmode_color; break;
    case Key::NormalRecordTime: v = c.normal_recording_filesize; break;
    case Key::NormalRecord: v = c.normal_recording; break;
    case Key::NORMALSENSOR1: v = sensor_level(c.g3_sensitivity_x); break;
    case Key::NORMALSENSOR2: v = sensor_level(c.g3_sensitivity_y); break;
    case Key::NORMALSENSOR3: v = sensor_level(c.g3_sensitivity_z); break;
    case Key::NORMALSTARTVOICE: v = c.alert_record_start; break;
    case Key::PARKINGCOLOR: v = c.led_parkingmode_color; break;
    case Key::PARKINGMODEVOICE: v = c.alert_record_periodic; break;
    case Key::PARKINGSENSOR1: v = sensor_level(c.g3_modsensitivity_x); break;
    case Key::PARKINGSENSOR2: v = sensor_level(c.g3_modsensitivity_y); break;
    case Key::PARKINGSENSOR3: v = sensor_level(c.g3_modsensitivity_z); break;
    case Key::PROFILETYPE: v = c.video_profile_type; break;
    case Key::STARTVOICE: v = c.alert_booting; break;
    case Key::SpeedUnit: v = c.speed_type; break;
    case Key::StorageRate: v = storage_row(c); break;
    case Key::StorageSetting: v = c.overwrite; break;
    case Key::TimeZone: v = c.time_zone_index; break;
    case Key::VoiceRecord: v = c.audio_disable; break;
    case Key::VoiceType: v = c.voice_type; break;
    case Key::VOLUME: v = c.alert_sound_volume; break;
    // No setting is stored for this key or for MicVolume, so config_text leaves their lines out.
    case Key::micbias: return false;
    case Key::longkey_sec: v = c.longkey_sec; break;
    case Key::VideoQuality: v = c.video_quality; break;
    case Key::MicVolume: return false;
    case Key::SPEEDALERTVOICE: v = c.alert_speed_over; break;
    case Key::SpeedAlert: v = c.speedalert; break;
    case Key::kmLimit: v = c.kmNumber; break;
    case Key::mileLimit: v = c.mileNumber; break;
    case Key::RecordSeal: v = c.seal_recordings; break;
    case Key::userString:
      // strnlen stops at the end of the array, because a text of full length has no terminating
      // null.
      out->assign(c.userString, strnlen(c.userString, sizeof c.userString));
      return true;
  }
  *out = std::to_string(v);
  return true;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Next whitespace-delimited word of version.bin, cut to 39 characters.
bool next_word(std::FILE* f, char (&word)[40]) {
  // An int, not a char, so that EOF stays distinct from a byte of value 255.
  int ch;
  do {
    ch = std::fgetc(f);
  } while (ch != EOF && is_space(static_cast<char>(ch)));
  if (ch == EOF) return false;
  size_t n = 0;
  while (ch != EOF && !is_space(static_cast<char>(ch))) {
    // A longer word is still read to its end and only the first 39 characters are kept; otherwise
    // its tail would be taken for the next word and shift all the entries after it.
    if (n < sizeof word - 1) word[n++] = static_cast<char>(ch);
    ch = std::fgetc(f);
  }
  word[n] = '\0';
  return true;
}

// Third word of a three-word entry; false at the end of the file.
bool entry_value(std::FILE* f, char (&value)[40]) {
  char skip[40];
  // From the words "a = b" this leaves "b" in value. The names are dropped unread, so only the
  // position of an entry counts. When the file ends early, && stops the reading and value is not
  // the entry's.
  return next_word(f, skip) && next_word(f, skip) && next_word(f, value);
}

// Writes a file whole: into a file beside it first, then renamed over it,
// so that a power cut leaves no file or the whole one, never a line cut short
// (which would be read as another value).
bool write_whole(const char* path, const std::string& text) {
  // readConfig's path is at most 63 characters long, so ".new" and the terminating null fit. The
  // new file lies in the same folder, since a rename cannot cross file systems.
  char tmp[80];
  std::snprintf(tmp, sizeof tmp, "%s.new", path);
  // O_TRUNC empties a .new file that an earlier power cut may have left behind.
  const int fd = platform::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from the bytes already done. An
    // interrupted call is simply repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The data must be on the card before the rename, or a power cut could leave the final name on a
  // file whose content never arrived. A failed fsync therefore counts as a failed write.
  const bool written = done == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  // Until the rename succeeds the old file, if there is one, is untouched; the partial one beside
  // it is removed.
  if (!written || platform::rename(tmp, path) != 0) {
    platform::unlink(tmp);
    return false;
  }
  return true;
}

// Cuts src to N - 1 characters and fills the rest with zeros, so dst always ends in a null. For a
// 4-byte array "Korean" becomes "Kor".
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  std::memset(dst, 0, N);
  const size_t n = std::strlen(src);
  std::memcpy(dst, src, n < N - 1 ? n : N - 1);
}

}  // namespace

// Test mode is asked on each call, so the version and configuration paths follow it together.
const char* config_base_dir() { return quendTestMode() ? kTestBase : kCardBase; }

// Overwrites the live settings as well as the defaults, so anything read from a file earlier is
// lost. Fields not named here stay 0 from the memset.
void get_default_config() {
  std::memset(&def_bb_config, 0, sizeof def_bb_config);
  BBConfig& d = def_bb_config;
  // The same split as row 0 of kStorageRows, so these defaults are written out as StorageRate=0.
  d.Protected_Event = 60;
  d.Protected_Normal = 20;
  d.Protected_Parking = 20;
  d.brightness = 1;
  d.video_profile_type = 1;
  d.led_normalmode_color = 4;
  d.mod_sensitivity = 40;
  // Thresholds, not levels: 114 is sensor_threshold(20) and 101 is sensor_threshold(30), the
  // levels that apply falls back on. The parking values of 37 belong to level 80.
  d.g3_sensitivity_x = 114;
  d.g3_sensitivity_y = 101;
  d.g3_sensitivity_z = 101;
  d.g3_modsensitivity_x = 37;
  d.g3_modsensitivity_y = 37;
  d.g3_modsensitivity_z = 37;
  d.time_zone_index = 256;
  d.alert_sound_volume = 95;
  d.alert_power_off = 1;
  d.alert_booting = 1;
  d.alert_record_start = 1;
  d.alert_record_mod_event = 1;
  d.button_led = 1;
  d.led_recording = 1;
  d.normal_recording_filesize = 1;
  d.g3_event_recording_filesize = 1;
  d.longkey_sec = 10;
  d.video_quality = 1;
  d.speedalert = 2;
  d.seal_recordings = 1;
  main_bb.bb_config = def_bb_config;
}

// Only the first blank-delimited word counts: " VOLUME=80 loud" gives key VOLUME and value 80. The
// results point into line and are valid only as long as its text is. Without a '=' in that word
// the value is empty.
void config_split(std::string_view line, std::string_view* key, std::string_view* value) {
  size_t start = 0;
  while (start < line.size() && is_space(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !is_space(line[end])) ++end;
  const std::string_view word = line.substr(start, end - start);
  *key = word;
  *value = {};
  const size_t eq = word.find('=');
  if (eq != std::string_view::npos) {
    *key = word.substr(0, eq);
    *value = word.substr(eq + 1);
    // A second '=' ends the value, so "userString=ab=cd" yields "ab".
    const size_t eq2 = value->find('=');
    if (eq2 != std::string_view::npos) *value = value->substr(0, eq2);
  }
}

namespace {
const KeyEntry* key_entry(std::string_view key) {
  for (const KeyEntry& e : kKeys) {
    const std::string_view text(e.text);
    // VoiceType must match in full; for the others extra characters after the name are accepted,
    // so VOLUME2 is taken as VOLUME. A key shorter than the entry's text cannot match.
    const bool match = e.key == Key::VoiceType ? key == text : key.substr(0, text.size()) == text;
    if (match) return &e;
  }
  return nullptr;
}
}  // namespace

// Gives the table's spelling for a key as found in a file, so the same prefix rule applies here as
// in reading. Null means that no entry matches.
const char* config_key_of(std::string_view key) {
  const KeyEntry* e = key_entry(key);
  return e == nullptr ? nullptr : e->text;
}

// The views point at string literals and stay valid for the whole run. Keys that store nothing,
// such as micbias, are listed too, unlike in config_text.
std::vector<std::string_view> config_keys() {
  std::vector<std::string_view> out;
  for (const KeyEntry& e : kKeys) out.emplace_back(e.text);
  return out;
}

// Lines come out in table order. The carriage return is harmless on reading back, as config_split
// treats it as a blank that ends the word.
std::string config_text(const BBConfig& c) {
  std::string text;
  std::string value;
  for (const KeyEntry& e : kKeys) {
    if (!key_value(e.key, c, &value)) continue;
    text += e.text;
    text += '=';
    text += value;
    text += "\r\n";
  }
  return text;
}

// The -1 only tells that there was no '=' to split at, as in a heading or an empty line. An
// unknown key is ignored and still returns 0.
int config_elements(char* line) {
  if (line == nullptr || std::strchr(line, '=') == nullptr) return -1;
  std::string_view key;
  std::string_view value;
  config_split(line, &key, &value);
  // A missing number becomes 0 here, before any range check.
  const int v = value.empty() ? 0 : leading_int(value);
  if (const KeyEntry* e = key_entry(key)) apply(e->key, v, value);
  return 0;
}

// Fails only when the file cannot be opened. Fields for which the file has no entry keep what the
// caller put in them, so info should be initialised beforehand.
int get_version_info(VERSION_INFO* info) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/Config/version.bin", config_base_dir());
  File f(platform::fopen(path, "rb"));
  if (!f) return -1;
  char word[40];
  char value[40];
  // The sections may come in any order, but each heading must be the very next word after the
  // previous section's entries, because nothing searches ahead for it.
  for (int section = 0; section < 3; ++section) {
    if (!next_word(f.get(), word)) break;
    if (std::strstr(word, "[firmware]")) {
      // The entries are taken by position: version, model, language. Swapping two of them in the
      // file would swap the fields.
      if (entry_value(f.get(), value)) info->firmware_version = std::strtod(value, nullptr);
      if (entry_value(f.get(), value)) copy_text(info->firmware_model, value);
      if (entry_value(f.get(), value)) copy_text(info->firmware_language, value);
    } else if (std::strstr(word, "[software]")) {
      if (entry_value(f.get(), value)) info->software_version = std::strtod(value, nullptr);
      if (entry_value(f.get(), value)) copy_text(info->software_model, value);
      if (entry_value(f.get(), value)) copy_text(info->software_language, value);
    } else if (std::strstr(word, "[config]")) {
      // This section has two entries, not three; reading a language here would swallow the words
      // of the section that follows.
      if (entry_value(f.get(), value)) info->config_version = std::strtod(value, nullptr);
      if (entry_value(f.get(), value)) copy_text(info->config_model, value);
    }
  }
  sys_firmware_ver = info->firmware_version;
  return 0;
}

int readConfig(VERSION_INFO* info) {
  char system_lang[5];
  // Read before anything else, so on this failure, the only one that returns -1, the settings are
  // still as they were.
  if (!read_language_file(kNandLanguage, system_lang)) {
    log_write(LogDest::SD, "[%s:%d]EOUT7-0\n", __func__, 1);
    return -1;
  }

  char path[64];
  std::snprintf(path, sizeof path, "%s/Config/config.ini", config_base_dir());
  // Loaded before the file is opened, so a key without a line keeps its default and a missing file
  // leaves a complete configuration.
  get_default_config();
  {
    File f(platform::fopen(path, "rb"));
    if (f) {
      char chunk[100];  // at most 99 characters up to and including a line feed
      while (std::fgets(chunk, sizeof chunk, f.get()) != nullptr) config_elements(chunk);
    } else {
      // A new or formatted card has none: refusing to start would reboot the
      // camera for ever. It records on the defaults, and a card without the
      // file gets them written back, for the next start and the PC tools; a
      // file that is there but cannot be read is left alone.
      const int err = errno;
      log_write(LogDest::SD, "[%s:%d]EOUT7-0\n", __func__, 2);
      if (err == ENOENT && !quendTestMode()) {
        // A new card may lack the Config folder, so the folders are made first. If that fails, as
        // it does with no card mounted, && keeps the file from being written at all.
        const bool written = card_folders_make() >= 0 && write_whole(path, config_text(main_bb.bb_config));
        log_write(LogDest::SD, "[%s:%d] no config.ini: recording on the defaults, %s\n", __func__, 7,
                  written ? "written back as Config/config.ini" : "which could not be written back");
      } else {
        log_write(LogDest::SD, "[%s:%d] config.ini unreadable (%s): recording on the defaults\n", __func__, 8,
                  std::strerror(err));
      }
    }
  }

  char card_lang[5] = {};
  if (get_version_info(info) == 0) {
    // Four bytes into a zeroed array of five: the text stays terminated even if the source fills
    // all four.
    std::memcpy(card_lang, info->firmware_language, 4);
  } else {
    // Outside test mode this is the file already read into system_lang, so without version.bin the
    // two languages normally agree and no difference is logged.
    char second[64];
    std::snprintf(second, sizeof second, "%s/system_language",
                  quendTestMode() ? kTestBase : "/mnt/nand/System");
    if (!read_language_file(second, card_lang)) {
      log_write(LogDest::SD, "[%s:%d] nand system_language file open failed... default voice path:[%s]\n",
                __func__, 3, path_sys_lang);
      log_write(LogDest::NAND, "[%s:%d] nand system_language file open failed... default voice path:[%s]\n",
                __func__, 3, path_sys_lang);
      // Still a success: the settings are loaded, and only the voice path keeps its earlier value.
      return 0;
    }
  }

  char lang[5];
  std::memcpy(lang, card_lang, sizeof lang);
  // The system's language wins over the card's, which has no effect beyond the log line. Only the
  // three letters of the code are compared, so a line feed after them makes no difference.
  if (std::strncmp(card_lang, system_lang, 3) != 0) {
    log_write(LogDest::SD, "[%s:%d]EOUT7-1 card language different : Card[%s], System[%s]\n", __func__, 4,
              card_lang, system_lang);
    std::memcpy(lang, system_lang, sizeof lang);
  }

  // Codes and folder names do not follow from each other (Tai goes with /TWN, Spa with /SPN),
  // hence a table instead of upper-casing the code.
  static constexpr struct {
    const char* code;
    const char* folder;
  } kLanguages[] = {{"Kor", "/KOR"}, {"Eng", "/ENG"}, {"Tai", "/TWN"}, {"Chi", "/CHN"}, {"Rus", "/RUS"},
                    {"Jap", "/JPN"}, {"Ger", "/GER"}, {"Spa", "/SPN"}, {"Fre", "/FRE"}, {"Ita", "/ITA"}};
  // Clears all four bytes; the copies below write three, which leaves the terminating null in
  // place.
  std::memset(sys_firmware_lang, 0, sizeof sys_firmware_lang);
  const char* folder = nullptr;
  for (const auto& l : kLanguages) {
    if (std::strncmp(lang, l.code, 3) == 0) {
      std::memcpy(sys_firmware_lang, l.code, 3);
      folder = l.folder;
      break;
    }
  }
  // An unknown code falls back to Korean for both the code and the folder, so the two globals
  // always agree.
  if (folder == nullptr) {
    log_write(LogDest::SD, "[%s:%d]EOUT7-2 language unknown[%s]\n", __func__, 5, lang);
    std::memcpy(sys_firmware_lang, "Kor", 3);
    folder = "/KOR";
  }
  // Built from the base each time so that a second read cannot stack folders.
  std::snprintf(path_sys_lang, sizeof path_sys_lang, "%s%s%s", kVoicesBase, folder,
                main_bb.bb_config.voice_type == 1 ? "/MAN" : "/WOMAN");
  // For Eng with voice_type 0 this prints /mnt/nand/voices/ENG/WOMAN; only voice_type 1 selects
  // /MAN.
  std::printf("[%s:%d] path_sys_lang:[%s]\n", __func__, 6, path_sys_lang);
  return 0;
}
