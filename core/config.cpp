/*
 * Loads the recorder's settings and picks the folder for its voice files. readConfig resets the
 * live settings to the defaults, then passes config.ini piece by piece to config_elements, which
 * splits off key and value, finds the key in a table and stores the checked result in
 * main_bb.bb_config. The language named in version.bin is then compared with the system's own to
 * set path_sys_lang. The defaults must be in place before a line is applied, because some
 * fallbacks are read from def_bb_config. Everything is kept in globals, and no lock is taken here.
 */
#include "core/config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/globals.h"
#include "core/log.h"
#include "core/main_bb.h"
#include "platform/platform.h"

BBConfig def_bb_config;
double sys_firmware_ver = 0.0;
char sys_firmware_lang[4] = {};
// Keeps this value until readConfig gets as far as choosing a language folder.
char path_sys_lang[100] = "/mnt/nand/voices";

namespace {

constexpr const char* kCardBase = "/mnt/mmc/Torvanix";
constexpr const char* kTestBase = "/etc/sysconfig";
constexpr const char* kNandLanguage = "/mnt/nand/System/system_language";
constexpr const char* kVoicesBase = "/mnt/nand/voices";

// Holds a stdio stream for the life of the object.
class File {
 public:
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
  // A short read is acceptable: the buffer was zeroed and its fifth byte is never written, so the
  // text stays terminated.
  size_t n = std::fread(out, 1, 4, f.get());
  (void)n;
  return true;
}

// Leading decimal integer as atoi reads it, but clamped to int instead of
// overflowing: a huge number is then simply out of range.
int leading_int(std::string_view text) {
  char buf[32];
  // The view has no terminator of its own, so up to 31 characters are copied for strtol. Text
  // after the digits is ignored, and text without leading digits gives 0: "12abc" is 12, "abc" is
  // 0.
  const size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  errno = 0;
  long v = std::strtol(buf, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Maps a 0..100 sensitivity to a threshold that falls as the sensitivity rises: 0 gives 140 and
// 100 gives 12. The cast drops the fraction, so 20 gives 102.4 + 12 = 114.4, stored as 114.
int sensor_threshold(int v) { return static_cast<int>((100 - v) * 1.28 + 12.0); }

struct StorageRow {
  int normal, event, parking;
};
// Each row adds up to 100. Rows 15 to 17 leave parking no share, which together with overwrite set
// to 1 makes motion_init turn parking recordings off. Row 0 equals the built-in defaults.
constexpr StorageRow kStorageRows[18] = {
    {20, 60, 20}, {30, 50, 20}, {40, 40, 20}, {50, 30, 20}, {60, 20, 20}, {20, 50, 30},
    {30, 40, 30}, {40, 30, 30}, {50, 20, 30}, {20, 40, 40}, {30, 30, 40}, {40, 20, 40},
    {20, 30, 50}, {30, 20, 50}, {20, 20, 60}, {40, 60, 0},  {50, 50, 0},  {60, 40, 0},
};

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }
// A value outside the range is replaced, not clamped to the nearer end: MOTIONSENSOR=101 becomes
// 40, not 100.
int ranged(int v, int lo, int hi, int otherwise) { return in_range(v, lo, hi) ? v : otherwise; }
std::uint8_t flag(int v, std::uint8_t otherwise) {
  return in_range(v, 0, 1) ? static_cast<std::uint8_t>(v) : otherwise;
}

enum class Key {
  AutoParking, AVOUT, Brightness, CHANGERECORDMODEVOICE, DateDisplay, ENDVOICE, EventRecordTime,
  EVENTSTARTVOICE, FileFormat, ImageSetting, LED1, LED2, MOTIONSENSOR, NORMALCOLOR, NormalRecordTime,
  NormalRecord, NORMALSENSOR1, NORMALSENSOR2, NORMALSENSOR3, NORMALSTARTVOICE, PARKINGCOLOR,
  PARKINGMODEVOICE, PARKINGSENSOR1, PARKINGSENSOR2, PARKINGSENSOR3, PROFILETYPE, STARTVOICE, SpeedUnit,
  StorageRate, StorageSetting, TimeZone, VoiceRecord, VoiceType, VOLUME, micbias, longkey_sec,
  VideoQuality, MicVolume, SPEEDALERTVOICE, SpeedAlert, kmLimit, mileLimit, userString,
};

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
};

// Stores one setting in the live configuration, so a repeated key takes its last value. The
// fallback for a value out of range is chosen per key and can differ from the default of a key
// that is absent: VOLUME=101 gives 100, while no VOLUME line leaves 95. An empty value arrives
// here as 0 and passes any range that includes 0.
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
    // The value is not looked at; the presence of the key sets 1.
    case Key::LED1: c.button_led = 1; break;
    case Key::LED2: c.led_recording = flag(v, 1); break;
    case Key::MOTIONSENSOR: c.mod_sensitivity = ranged(v, 0, 100, 40); break;
    case Key::NORMALCOLOR: c.led_normalmode_color = ranged(v, 0, 7, 4); break;
    case Key::NormalRecordTime: c.normal_recording_filesize = ranged(v, 1, 3, 1); break;
    case Key::NormalRecord: c.normal_recording = flag(v, 0); break;
    // The range check comes before the conversion, so the fallback is written on the file's 0..100
    // scale: 20 is stored as 114. The other five sensor keys work the same way.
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
      // One number selects all three shares together, so they cannot get out of step; an index
      // outside 0..17 selects row 0.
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
    case Key::VOLUME: c.alert_sound_volume = ranged(v, 0, 100, 100); break;
    // Recognised so that the key counts as known, but it changes no setting.
    case Key::micbias: break;
    case Key::longkey_sec:
      // Tests the text and not v, because an empty value and a written 0 both arrive as 0.
      c.longkey_sec = value.empty() ? def_bb_config.longkey_sec : v;
      std::printf("longkey_sec : %dsecond\n", c.longkey_sec);
      break;
    case Key::VideoQuality: c.video_quality = ranged(v, 0, 3, def_bb_config.video_quality); break;
    case Key::MicVolume: break;
    case Key::SPEEDALERTVOICE: c.alert_speed_over = flag(v, 0); break;
    case Key::SpeedAlert: c.speedalert = ranged(v, 0, 2, 2); break;
    case Key::kmLimit: c.kmNumber = ranged(v, 0, 300, 0); break;
    case Key::mileLimit: c.mileNumber = ranged(v, 0, 200, 0); break;
    case Key::userString: {
      std::memset(c.userString, 0, sizeof c.userString);
      // A value as long as the field or longer fills it without a terminating zero, so code that
      // reads the field must limit itself to its size.
      const size_t n = value.size() < sizeof c.userString ? value.size() : sizeof c.userString;
      if (n > 0) std::memcpy(c.userString, value.data(), n);
      break;
    }
  }
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Next whitespace-delimited word of version.bin, cut to 39 characters.
bool next_word(std::FILE* f, char (&word)[40]) {
  int ch;
  do {
    ch = std::fgetc(f);
  } while (ch != EOF && is_space(static_cast<char>(ch)));
  if (ch == EOF) return false;
  size_t n = 0;
  while (ch != EOF && !is_space(static_cast<char>(ch))) {
    // Characters beyond the limit are still read from the file; otherwise the rest of a long word
    // would be taken for the next one.
    if (n < sizeof word - 1) word[n++] = static_cast<char>(ch);
    ch = std::fgetc(f);
  }
  word[n] = '\0';
  return true;
}

// Third word of a three-word entry; false at the end of the file.
bool entry_value(std::FILE* f, char (&value)[40]) {
  char skip[40];
  // Words are counted, not interpreted: the entry has to be written as "name = value" with white
  // space on both sides of the sign. Written as "name=value" it is a single word, and the two
  // words after it would be consumed as well.
  return next_word(f, skip) && next_word(f, skip) && next_word(f, value);
}

template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  // Clearing the whole array and copying at most N - 1 characters guarantees a terminator and
  // leaves nothing of a longer earlier text.
  std::memset(dst, 0, N);
  const size_t n = std::strlen(src);
  std::memcpy(dst, src, n < N - 1 ? n : N - 1);
}

}  // namespace

const char* config_base_dir() { return quendTestMode() ? kTestBase : kCardBase; }

// Fills the fallback copy and overwrites the live settings with it, so whatever was applied before
// is lost. Fields not named here become 0.
void get_default_config() {
  std::memset(&def_bb_config, 0, sizeof def_bb_config);
  BBConfig& d = def_bb_config;
  d.Protected_Event = 60;
  d.Protected_Normal = 20;
  d.Protected_Parking = 20;
  d.brightness = 1;
  d.video_profile_type = 1;
  d.led_normalmode_color = 4;
  d.mod_sensitivity = 40;
  // Sensor defaults are already converted thresholds, not file values: 114, 101 and 37 are what
  // sensor_threshold gives for 20, 30 and 80. A change to that formula has to be carried over
  // here.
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
  main_bb.bb_config = def_bb_config;
}

// Only the first word of the line counts, so "VOLUME=80 loud" gives VOLUME and 80, while "VOLUME =
// 80" gives VOLUME with an empty value. Both results are views into the line and are valid only as
// long as its text is.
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
    // A second equals sign ends the value: "a=b=c" yields b.
    const size_t eq2 = value->find('=');
    if (eq2 != std::string_view::npos) *value = value->substr(0, eq2);
  }
}

namespace {
// Returns the first table entry that fits, or null. Because a prefix is enough, "VOLUME2" also
// finds VOLUME; a new key that begins with an existing key's text must be placed before it in the
// table.
const KeyEntry* key_entry(std::string_view key) {
  for (const KeyEntry& e : kKeys) {
    const std::string_view text(e.text);
    // VoiceType alone must match in full, so a longer key that starts with it is not taken for it.
    const bool match = e.key == Key::VoiceType ? key == text : key.substr(0, text.size()) == text;
    if (match) return &e;
  }
  return nullptr;
}
}  // namespace

const char* config_key_of(std::string_view key) {
  const KeyEntry* e = key_entry(key);
  return e == nullptr ? nullptr : e->text;
}

// The views refer to string literals, so they stay valid after the call.
std::vector<std::string_view> config_keys() {
  std::vector<std::string_view> out;
  for (const KeyEntry& e : kKeys) out.emplace_back(e.text);
  return out;
}

// Handles one piece of config.ini. Text without an equals sign, such as a section heading or a
// blank line, returns -1 and changes nothing; an unknown key is ignored but still returns 0.
int config_elements(char* line) {
  if (line == nullptr || std::strchr(line, '=') == nullptr) return -1;
  std::string_view key;
  std::string_view value;
  config_split(line, &key, &value);
  const int v = value.empty() ? 0 : leading_int(value);
  if (const KeyEntry* e = key_entry(key)) apply(e->key, v, value);
  return 0;
}

// Reads up to three sections, in whatever order they appear. Within a section the entries are
// taken by position and their names are not compared, so their order in the file matters. Returns
// -1, with info untouched, when the file cannot be opened; values missing from an opened file
// leave the corresponding fields as the caller passed them.
int get_version_info(VERSION_INFO* info) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/Config/version.bin", config_base_dir());
  File f(platform::fopen(path, "rb"));
  if (!f) return -1;
  char word[40];
  char value[40];
  for (int section = 0; section < 3; ++section) {
    // Each pass expects a section heading. Any other word uses up one of the three passes without
    // storing anything.
    if (!next_word(f.get(), word)) break;
    if (std::strstr(word, "[firmware]")) {
      if (entry_value(f.get(), value)) info->firmware_version = std::strtod(value, nullptr);
      if (entry_value(f.get(), value)) copy_text(info->firmware_model, value);
      if (entry_value(f.get(), value)) copy_text(info->firmware_language, value);
    } else if (std::strstr(word, "[software]")) {
      if (entry_value(f.get(), value)) info->software_version = std::strtod(value, nullptr);
      if (entry_value(f.get(), value)) copy_text(info->software_model, value);
      if (entry_value(f.get(), value)) copy_text(info->software_language, value);
    } else if (std::strstr(word, "[config]")) {
      // This section has two entries, not three; asking for a third would swallow words of a
      // section that follows.
      if (entry_value(f.get(), value)) info->config_version = std::strtod(value, nullptr);
      if (entry_value(f.get(), value)) copy_text(info->config_model, value);
    }
  }
  sys_firmware_ver = info->firmware_version;
  return 0;
}

// Returns -1 when the system language file or config.ini cannot be opened, in both cases before
// any setting is changed. Once config.ini has been read the result is 0, even if no card language
// is found.
int readConfig(VERSION_INFO* info) {
  char system_lang[5];
  if (!read_language_file(kNandLanguage, system_lang)) {
    log_write(LogDest::SD, "[%s:%d]EOUT7-0\n", __func__, 1);
    return -1;
  }

  char path[64];
  std::snprintf(path, sizeof path, "%s/Config/config.ini", config_base_dir());
  {
    File f(platform::fopen(path, "rb"));
    if (!f) {
      log_write(LogDest::SD, "[%s:%d]EOUT7-0\n", __func__, 2);
      return -1;
    }
    // Reset only after the file is open, so a failed read keeps the settings in use.
    get_default_config();
    // A longer line arrives in several pieces, and each is parsed as a line of its own: a later
    // piece that contains an equals sign is treated as another setting.
    char chunk[100];  // at most 99 characters up to and including a line feed
    while (std::fgets(chunk, sizeof chunk, f.get()) != nullptr) config_elements(chunk);
  }

  char card_lang[5] = {};
  if (get_version_info(info) == 0) {
    // Four bytes go into a zeroed five-byte array, so the text is terminated whatever the fourth
    // byte is.
    std::memcpy(card_lang, info->firmware_language, 4);
  } else {
    char second[64];
    // Outside test mode this is the same file that system_lang was read from, so the comparison
    // below then finds no difference.
    std::snprintf(second, sizeof second, "%s/system_language",
                  quendTestMode() ? kTestBase : "/mnt/nand/System");
    if (!read_language_file(second, card_lang)) {
      log_write(LogDest::SD, "[%s:%d] nand system_language file open failed... default voice path:[%s]\n",
                __func__, 3, path_sys_lang);
      log_write(LogDest::NAND, "[%s:%d] nand system_language file open failed... default voice path:[%s]\n",
                __func__, 3, path_sys_lang);
      // The settings are already loaded, so this counts as success; the voice path and language
      // code keep their previous values.
      return 0;
    }
  }

  char lang[5];
  std::memcpy(lang, card_lang, sizeof lang);
  // Three letters are compared, which leaves a line feed in the fourth byte without effect. When
  // the two differ, the system's language wins over the card's.
  if (std::strncmp(card_lang, system_lang, 3) != 0) {
    log_write(LogDest::SD, "[%s:%d]EOUT7-1 card language different : Card[%s], System[%s]\n", __func__, 4,
              card_lang, system_lang);
    std::memcpy(lang, system_lang, sizeof lang);
  }

  static constexpr struct {
    const char* code;
    const char* folder;
  } kLanguages[] = {{"Kor", "/KOR"}, {"Eng", "/ENG"}, {"Tai", "/TWN"}, {"Chi", "/CHN"}, {"Rus", "/RUS"},
                    {"Jap", "/JPN"}, {"Ger", "/GER"}, {"Spa", "/SPN"}, {"Fre", "/FRE"}, {"Ita", "/ITA"}};
  // Clearing all four bytes first keeps the three-letter code terminated.
  std::memset(sys_firmware_lang, 0, sizeof sys_firmware_lang);
  const char* folder = nullptr;
  for (const auto& l : kLanguages) {
    if (std::strncmp(lang, l.code, 3) == 0) {
      std::memcpy(sys_firmware_lang, l.code, 3);
      folder = l.folder;
      break;
    }
  }
  if (folder == nullptr) {
    log_write(LogDest::SD, "[%s:%d]EOUT7-2 language unknown[%s]\n", __func__, 5, lang);
    // An unknown code falls back to Korean for both the language code and the folder, so the two
    // always agree.
    std::memcpy(sys_firmware_lang, "Kor", 3);
    folder = "/KOR";
  }
  // Built from the base each time so that a second read cannot stack folders.
  std::snprintf(path_sys_lang, sizeof path_sys_lang, "%s%s%s", kVoicesBase, folder,
                main_bb.bb_config.voice_type == 1 ? "/MAN" : "/WOMAN");
  std::printf("[%s:%d] path_sys_lang:[%s]\n", __func__, 6, path_sys_lang);
  return 0;
}
