/*
 * Checks how settings text becomes the recorder's configuration, first one line at a time and then
 * through whole files. The single-line tests feed config_elements, which changes the global
 * main_bb.bb_config, so each of them starts with get_default_config to drop what an earlier line
 * left there. The file tests lay out language, config.ini and version.bin files on a TempBoard,
 * run readConfig and look at its return value, the globals it sets, the VERSION_INFO it fills and
 * the card's log. Many rows hold out-of-range or malformed input, because the value that replaces
 * it differs from key to key.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "support/temp_board.h"

namespace {

// Returns a copy of the global configuration, so a result stays valid when the next call resets
// the global. Lines are applied in the order given, and a later one can replace what an earlier
// one set.
BBConfig apply_lines(std::initializer_list<const char*> lines) {
  get_default_config();
  for (const char* l : lines) {
    // config_elements takes a writable char*, so the literal is copied first; text beyond 99
    // characters would be cut here, before the parser sees it.
    char buf[100];
    std::snprintf(buf, sizeof buf, "%s", l);
    config_elements(buf);
  }
  return main_bb.bb_config;
}

// The pointer to member lets one table check many different int fields with the same loop.
struct FieldCase {
  const char* line;
  int BBConfig::*field;
  int expected;
};

TEST(ConfigElements, IntegerFieldsAreRangeCheckedAndReplaced) {
  const FieldCase cases[] = {
      {"VOLUME=150", &BBConfig::alert_sound_volume, 100},
      {"VOLUME=-1", &BBConfig::alert_sound_volume, 100},
      {"VOLUME=abc", &BBConfig::alert_sound_volume, 0},
      {"VOLUME=50\r\n", &BBConfig::alert_sound_volume, 50},
      {"VOLUME=99999999999999", &BBConfig::alert_sound_volume, 100},
      {"NORMALSENSOR1=0", &BBConfig::g3_sensitivity_x, 140},
      {"NORMALSENSOR1=100", &BBConfig::g3_sensitivity_x, 12},
      {"NORMALSENSOR1=200", &BBConfig::g3_sensitivity_x, 114},
      {"NORMALSENSOR2=-5", &BBConfig::g3_sensitivity_y, 101},
      {"NORMALSENSOR3=101", &BBConfig::g3_sensitivity_z, 101},
      {"PARKINGSENSOR1=500", &BBConfig::g3_modsensitivity_x, 37},
      {"PARKINGSENSOR3=50", &BBConfig::g3_modsensitivity_z, 76},
      {"NormalRecordTimeX=2", &BBConfig::normal_recording_filesize, 2},
      {"NormalRecordTime=4", &BBConfig::normal_recording_filesize, 1},
      {"EventRecordTime=3", &BBConfig::g3_event_recording_filesize, 3},
      {"VoiceType=1", &BBConfig::voice_type, 1},
      {"VoiceTypeX=1", &BBConfig::voice_type, 0},
      {"longkey_sec=", &BBConfig::longkey_sec, 10},
      {"longkey_sec=0", &BBConfig::longkey_sec, 0},
      {"longkey_sec=25", &BBConfig::longkey_sec, 25},
      {"ImageSetting = 2", &BBConfig::video_imagesetting, 0},
      {"ImageSetting=2", &BBConfig::video_imagesetting, 2},
      {"  ImageSetting=3  ", &BBConfig::video_imagesetting, 3},
      {"VideoQuality=9", &BBConfig::video_quality, 1},
      {"SpeedAlert=7", &BBConfig::speedalert, 2},
      {"kmLimit=301", &BBConfig::kmNumber, 0},
      {"kmLimit=300", &BBConfig::kmNumber, 300},
      {"mileLimit=120=5", &BBConfig::mileNumber, 120},
      {"Brightness=5", &BBConfig::brightness, 0},
      {"NORMALCOLOR=8", &BBConfig::led_normalmode_color, 4},
      {"MOTIONSENSOR=101", &BBConfig::mod_sensitivity, 40},
      {"TimeZone=-7", &BBConfig::time_zone_index, -7},
      {"UnknownKey=3", &BBConfig::alert_sound_volume, 95},
  };
  for (const auto& c : cases) {
    BBConfig cfg = apply_lines({c.line});
    EXPECT_EQ(cfg.*c.field, c.expected) << c.line;
  }
}

// Separate from FieldCase because a pointer to an int member cannot point to a std::uint8_t
// member.
struct FlagCase {
  const char* line;
  std::uint8_t BBConfig::*field;
  int expected;
};

// The replacement depends on the key: LED2=2 becomes 1, but NormalRecord=3 becomes 0. LED1 ends as
// 1 even when the line says 0.
TEST(ConfigElements, FlagsAndTheirReplacements) {
  const FlagCase cases[] = {
      {"LED1=0", &BBConfig::button_led, 1},
      {"LED1=7", &BBConfig::button_led, 1},
      {"LED2=2", &BBConfig::led_recording, 1},
      {"LED2=0", &BBConfig::led_recording, 0},
      {"NormalRecord=1", &BBConfig::normal_recording, 1},
      {"NormalRecord=3", &BBConfig::normal_recording, 0},
      {"StorageSetting=1", &BBConfig::overwrite, 1},
      {"CHANGERECORDMODEVOICE=2", &BBConfig::alert_record_mod_event, 1},
      {"PARKINGMODEVOICE=9", &BBConfig::alert_record_periodic, 1},
      {"ENDVOICE=0", &BBConfig::alert_power_off, 0},
      {"AutoParking=5", &BBConfig::no_auto_parking, 0},
      {"VoiceRecord=1", &BBConfig::audio_disable, 1},
  };
  for (const auto& c : cases) {
    BBConfig cfg = apply_lines({c.line});
    EXPECT_EQ(cfg.*c.field, c.expected) << c.line;
  }
}

// The three shares of a row add up to 100, as in 40 + 60 + 0 for rate 15. Rates outside the table,
// here 99 and -1, give the same shares as rate 0.
TEST(ConfigElements, StorageRateRows) {
  const struct {
    const char* line;
    int normal, event, parking;
  } cases[] = {
      {"StorageRate=0", 20, 60, 20}, {"StorageRate=4", 60, 20, 20},  {"StorageRate=14", 20, 20, 60},
      {"StorageRate=15", 40, 60, 0}, {"StorageRate=17", 60, 40, 0},  {"StorageRate=99", 20, 60, 20},
      {"StorageRate=-1", 20, 60, 20},
  };
  for (const auto& c : cases) {
    // Another rate is applied first, so the row's own line has to set all three shares over an
    // earlier choice.
    BBConfig cfg = apply_lines({"StorageRate=5", c.line});
    EXPECT_EQ(cfg.Protected_Normal, c.normal) << c.line;
    EXPECT_EQ(cfg.Protected_Event, c.event) << c.line;
    EXPECT_EQ(cfg.Protected_Parking, c.parking) << c.line;
  }
}

TEST(ConfigElements, UserStringIsCutToTwentyBytesWithoutTerminator) {
  BBConfig cfg = apply_lines({"userString=ABCDEFGHIJKLMNOPQRSTUVWXYZ"});
  // The length is passed explicitly because a full userString has no terminator to stop at.
  EXPECT_EQ(std::string(cfg.userString, 20), "ABCDEFGHIJKLMNOPQRST");
  cfg = apply_lines({"userString=ABCDEFGHIJKLMNOPQRSTUVWXYZ", "userString=Car 7"});
  // The value ends at the space, so "Car 7" stores 3 letters; the other 17 bytes must be zero, or
  // the tail of the longer first string would show through.
  EXPECT_EQ(std::string(cfg.userString, 20), std::string("Car", 3) + std::string(17, '\0'));
  cfg = apply_lines({"userString=Abc", "userString="});
  EXPECT_EQ(std::string(cfg.userString, 20), std::string(20, '\0'));
}

TEST(ConfigElements, LinesWithoutEqualsAreRejected) {
  get_default_config();
  char garbage[] = "just some words\n";
  EXPECT_EQ(config_elements(garbage), -1);
  char empty[] = "";
  EXPECT_EQ(config_elements(empty), -1);
  char only_eq[] = "=";
  // A lone "=" counts as a well-formed line with an unknown key: it is accepted but sets nothing.
  EXPECT_EQ(config_elements(only_eq), 0);
  // Comparing the whole struct shows that none of the three lines changed a setting.
  EXPECT_EQ(std::memcmp(&main_bb.bb_config, &def_bb_config, sizeof(BBConfig)), 0);
}

TEST(ConfigDefaults, StartUpDefaults) {
  get_default_config();
  const BBConfig& c = main_bb.bb_config;
  EXPECT_EQ(c.Protected_Event, 60);
  EXPECT_EQ(c.g3_sensitivity_x, 114);
  EXPECT_EQ(c.g3_modsensitivity_z, 37);
  EXPECT_EQ(c.alert_sound_volume, 95);
  EXPECT_EQ(c.time_zone_index, 256);
  EXPECT_EQ(c.longkey_sec, 10);
  EXPECT_EQ(c.speedalert, 2);
  EXPECT_EQ(c.video_profile_type, 1);
  EXPECT_EQ(c.alert_storage_shortage, 0);
}

// Gives each test a fresh board and VERSION_INFO, and puts back the globals that outlive a test.
class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(path_sys_lang, "/mnt/nand/voices");
    is_quendTestMode = 0;
  }
  testing_support::TempBoard board;
  VERSION_INFO info{};

  // Only the firmware language varies; the software section stays at Eng, and the config section
  // has no language entry.
  void write_version(const std::string& lang) {
    board.write("/mnt/mmc/Torvanix/Config/version.bin",
                "[firmware]\nversion = 1.5\nmodel = QD100\nlanguage = " + lang +
                    "\n[software]\nversion = 2.25\nmodel = SW9\nlanguage = Eng\n[config]\nversion = 3\nmodel = CF1\n");
  }
};

// The language file is looked for before config.ini, so adding it moves the failure from
// readConfig:1 to readConfig:2. The log is read once, after both calls.
TEST_F(ReadConfigTest, MissingFilesFailWithEout70) {
  EXPECT_EQ(readConfig(&info), -1);  // no language file
  board.write("/mnt/nand/System/system_language", "Eng");
  EXPECT_EQ(readConfig(&info), -1);  // no config.ini
  const std::string log = board.all_sd_logs();
  EXPECT_NE(log.find("[readConfig:1]EOUT7-0\n\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[readConfig:2]EOUT7-0\n\r\n"), std::string::npos) << log;
}

// The system language wins over the card's, and an unknown one falls back to Kor. The folder is
// not simply the language in capitals: Tai maps to TWN. A missing version.bin is no error.
TEST_F(ReadConfigTest, LanguageDecisionsAndPromptFolder) {
  const struct {
    const char* system;
    const char* card;  // nullptr: no version.bin
    const char* voice;
    const char* folder;
    const char* lang;
    const char* logged;  // nullptr: nothing expected
  } cases[] = {
      {"Eng", "Eng", "VoiceType=0", "/mnt/nand/voices/ENG/WOMAN", "Eng", nullptr},
      {"Ger", "Ger", "VoiceType=1", "/mnt/nand/voices/GER/MAN", "Ger", nullptr},
      {"Kor", "Eng", "VoiceType=0", "/mnt/nand/voices/KOR/WOMAN", "Kor",
       "EOUT7-1 card language different : Card[Eng], System[Kor]"},
      {"Xyz", "Xyz", "VoiceType=0", "/mnt/nand/voices/KOR/WOMAN", "Kor", "EOUT7-2 language unknown[Xyz]"},
      {"Tai", nullptr, "VoiceType=1", "/mnt/nand/voices/TWN/MAN", "Tai", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + "/" + (c.card ? c.card : "-"));
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    // Rows without a card language must not find the version.bin of the row before.
    board.remove("/mnt/mmc/Torvanix/Config/version.bin");
    board.write("/mnt/nand/System/system_language", c.system);
    board.write("/mnt/mmc/Torvanix/Config/config.ini", std::string("VOLUME=40\n") + c.voice + "\n");
    if (c.card) write_version(c.card);
    info = VERSION_INFO{};
    ASSERT_EQ(readConfig(&info), 0);
    // The path is not put back between rows: after ENG/WOMAN the second row must yield GER/MAN,
    // not a folder appended to the first result.
    EXPECT_STREQ(path_sys_lang, c.folder);
    EXPECT_STREQ(sys_firmware_lang, c.lang);
    EXPECT_EQ(main_bb.bb_config.alert_sound_volume, 40);
    if (c.logged) {
      EXPECT_NE(board.all_sd_logs().find(c.logged), std::string::npos) << board.all_sd_logs();
    }
  }
}

TEST_F(ReadConfigTest, VersionFileSections) {
  board.write("/mnt/nand/System/system_language", "Eng");
  board.write("/mnt/mmc/Torvanix/Config/config.ini", "VOLUME=40\n");
  write_version("Eng");
  ASSERT_EQ(readConfig(&info), 0);
  EXPECT_DOUBLE_EQ(info.firmware_version, 1.5);
  EXPECT_DOUBLE_EQ(sys_firmware_ver, 1.5);
  EXPECT_STREQ(info.firmware_model, "QD100");
  EXPECT_STREQ(info.firmware_language, "Eng");
  EXPECT_DOUBLE_EQ(info.software_version, 2.25);
  EXPECT_STREQ(info.software_model, "SW9");
  EXPECT_DOUBLE_EQ(info.config_version, 3.0);
  EXPECT_STREQ(info.config_model, "CF1");

  // Long words are cut to fit; a section word that names no section uses up a slot.
  board.write("/mnt/mmc/Torvanix/Config/version.bin",
              "junk [config] a = 7 b = " + std::string(60, 'M') + " [firmware] a = 9 b = x c = y\n");
  // Cleared so that the values below can only come from the second file. Its keys are just a, b
  // and c, so values are taken by position: version, model, then language.
  info = VERSION_INFO{};
  ASSERT_EQ(get_version_info(&info), 0);
  EXPECT_DOUBLE_EQ(info.config_version, 7.0);
  // The 60 letters are cut to 15, and the field must still end in a terminator for this conversion
  // to stop there.
  EXPECT_EQ(std::string(info.config_model), std::string(15, 'M'));
  EXPECT_DOUBLE_EQ(info.firmware_version, 9.0);
  EXPECT_STREQ(info.firmware_language, "y");
}

TEST_F(ReadConfigTest, LongLinesAreReadInChunks) {
  board.write("/mnt/nand/System/system_language", "Eng");
  // A line longer than a chunk: its tail is a chunk of its own and, lacking "=", ignored.
  board.write("/mnt/mmc/Torvanix/Config/config.ini",
              "userString=" + std::string(150, 'Q') + "\nVOLUME=33\n" + std::string(98, 'x') + "VOLUME=1\n");
  ASSERT_EQ(readConfig(&info), 0);
  EXPECT_EQ(std::string(main_bb.bb_config.userString, 20), std::string(20, 'Q'));
  // The last line hides VOLUME=1 behind 98 other characters; 33 survives only if no chunk is taken
  // as a VOLUME setting of its own.
  EXPECT_EQ(main_bb.bb_config.alert_sound_volume, 33);
}

}  // namespace

namespace {
// Found by fuzzing: a key that begins like a known one but has no "=" in its
// word carries an empty value.
TEST(ConfigElements, KeyWithoutValueInItsWord) {
  get_default_config();
  // The "=" belongs to the next word, so the line is not rejected, yet neither "ABC" nor "1" may
  // end up in userString.
  char line[] = "userString}ABC x=1\n";
  EXPECT_EQ(config_elements(line), 0);
  EXPECT_EQ(std::string(main_bb.bb_config.userString, 20), std::string(20, '\0'));
}
}  // namespace
