// The user configuration (config.ini), the version file (version.bin) and the
// voice-prompt language, read once at start before any worker thread exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct BBConfig {
  int Protected_Event;
  int Protected_Normal;
  int Protected_Parking;
  int brightness;
  int video_imagesetting;
  int video_profile_type;
  int led_normalmode_color;
  int led_parkingmode_color;
  int mod_sensitivity;
  int g3_sensitivity_x;
  int g3_sensitivity_y;
  int g3_sensitivity_z;
  int g3_modsensitivity_x;
  int g3_modsensitivity_y;
  int g3_modsensitivity_z;
  int time_zone_index;
  int alert_sound_volume;
  std::uint8_t alert_power_off;
  std::uint8_t alert_storage_shortage;
  std::uint8_t alert_booting;
  std::uint8_t alert_record_periodic;
  std::uint8_t alert_record_start;
  std::uint8_t alert_record_3g_event;
  std::uint8_t alert_record_mod_event;
  std::uint8_t audio_disable;
  std::uint8_t button_led;
  std::uint8_t led_recording;
  std::uint8_t led_gps;
  std::uint8_t normal_recording;
  std::uint8_t recording_type;
  std::uint8_t overwrite;
  std::uint8_t no_overlay_text;
  std::uint8_t no_auto_parking;
  int normal_recording_filesize;
  int g3_event_recording_filesize;
  int avout_type;
  int speed_type;
  int voice_type;
  char serial_num[16];
  char name[128];
  char web_id[128];
  char web_pw[128];
  char wifimode[32];
  char ap_ssid[128];
  char ap_pw[128];
  char sta_ssid[128];
  char sta_pw[128];
  int ap_channel;
  int ap_11n;
  int onstart;
  int longkey_sec;
  int enc_wep;
  int video_quality;
  int speedalert;
  int kmNumber;
  int mileNumber;
  std::uint8_t alert_speed_over;
  // Not necessarily terminated when all 20 bytes are used.
  char userString[20];
  // 1: every recording gets its seal (RecordSeal).
  std::uint8_t seal_recordings;
};

struct VERSION_INFO {
  double firmware_version;
  double software_version;
  double config_version;
  char firmware_model[16];
  char software_model[16];
  char config_model[16];
  char firmware_language[8];
  char software_language[8];
};

// Start-up defaults; a few keys fall back to them.
extern BBConfig def_bb_config;
// Firmware version of the version file, written into every recording.
extern double sys_firmware_ver;
// Three-letter language code and a terminating zero.
extern char sys_firmware_lang[4];
// Voice-prompt folder, e.g. "/mnt/nand/voices/ENG/WOMAN".
extern char path_sys_lang[100];

// 0, or -1 when the NAND language file cannot be opened. Without config.ini
// the defaults hold; a card that lacks the file gets them written as one.
int readConfig(VERSION_INFO* info);
void get_default_config();
// -1 for a line without "=", otherwise 0.
int config_elements(char* line);
// The KEY and VALUE of a config.ini line as the recorder reads them: its first
// blank-delimited word split at the first '=', the value cut at a second '='.
void config_split(std::string_view line, std::string_view* key, std::string_view* value);
// The known key that a line's KEY selects as the recorder matches it (a KEY
// that begins with a known key selects it; VoiceType only whole), or nullptr.
const char* config_key_of(std::string_view key);
// Every key config.ini understands, in the order they are matched.
std::vector<std::string_view> config_keys();
// config.ini for a configuration: a KEY=VALUE line (CR LF) for every key that
// stores something, in the order they are matched; read back it gives the
// same configuration.
std::string config_text(const BBConfig& c);
// 0, or -1 when version.bin cannot be opened.
int get_version_info(VERSION_INFO* info);

// Folder of config.ini and version.bin: the card's, or "/etc/sysconfig" in
// the factory test mode.
const char* config_base_dir();
