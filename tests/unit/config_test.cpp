/*
 * Checks how lines of config.ini become the recorder's settings, how settings are written back as
 * text, and how a whole start reads the card. Settings live in the global main_bb.bb_config, so
 * get_default_config has to run before lines are fed to config_elements, or values of an earlier
 * case show through. The table-driven cases feed single lines, the round trip sends config_text
 * back through the same parser, and the fixture at the end lays out files on a temporary board and
 * calls readConfig. There the outcome is judged by the globals, the files left on the board and
 * the log on the card.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/globals.h"
#include "core/main_bb.h"
#include "support/temp_board.h"

namespace {

// Starts from the defaults and feeds the lines in order, so a later line for the same key wins.
// The return value of config_elements is dropped; a rejected line shows as an unchanged field. The
// result is a copy, but main_bb keeps the same settings afterwards.
BBConfig apply_lines(const std::vector<const char*>& lines) {
  get_default_config();
  for (const char* l : lines) {
    char buf[100];
    // config_elements takes a writable buffer, so the literal is copied first. The copy is cut at
    // 99 characters plus the terminator; a longer test line would lose its end here.
    std::snprintf(buf, sizeof buf, "%s", l);
    config_elements(buf);
  }
  return main_bb.bb_config;
}

// The member pointer lets one table cover many settings. It fits int fields and nothing else,
// which is why the one-byte flags need FlagCase.
struct FieldCase {
  const char* line;
  int BBConfig::*field;
  int expected;
};

TEST(ConfigElements, IntegerFieldsAreRangeCheckedAndReplaced) {
  // A rejected value is not simply the default: VOLUME=150 gives 100 while the default is 95, and
  // text without digits reads as 0. Sensor settings are turned round and scaled; the expected
  // numbers fit 140 - 1.28 x setting, cut to a whole number, so 0 gives 140, 50 gives 76 and 100
  // gives 12. Matching differs by key: NormalRecordTimeX still sets the record time, VoiceTypeX
  // sets nothing. In "ImageSetting = 2" the blank ends the key's word before the "=", so the value
  // counts as empty.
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

struct FlagCase {
  const char* line;
  std::uint8_t BBConfig::*field;
  int expected;
};

TEST(ConfigElements, FlagsAndTheirReplacements) {
  // The replacement depends on the key: LED2=2 becomes 1, NormalRecord=3 becomes 0. Each case
  // therefore names its own result, and a new flag needs its out-of-range value listed too.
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

TEST(ConfigElements, StorageRateRows) {
  // One key sets three shares, and in each row here they add up to 100, as in 60 + 40 + 0 for 17.
  // Values outside the table, 99 and -1, take the row of 0.
  const struct {
    const char* line;
    int normal, event, parking;
  } cases[] = {
      {"StorageRate=0", 20, 60, 20}, {"StorageRate=4", 60, 20, 20},  {"StorageRate=14", 20, 20, 60},
      {"StorageRate=15", 40, 60, 0}, {"StorageRate=17", 60, 40, 0},  {"StorageRate=99", 20, 60, 20},
      {"StorageRate=-1", 20, 60, 20},
  };
  for (const auto& c : cases) {
    // The defaults are themselves written out as StorageRate=0, the row that bad values fall back
    // to. With 5 read first, the line under test has to store that row itself; it cannot be left
    // over from the reset.
    BBConfig cfg = apply_lines({"StorageRate=5", c.line});
    EXPECT_EQ(cfg.Protected_Normal, c.normal) << c.line;
    EXPECT_EQ(cfg.Protected_Event, c.event) << c.line;
    EXPECT_EQ(cfg.Protected_Parking, c.parking) << c.line;
  }
}

TEST(ConfigElements, UserStringIsCutToTwentyBytesWithoutTerminator) {
  BBConfig cfg = apply_lines({"userString=ABCDEFGHIJKLMNOPQRSTUVWXYZ"});
  // The field may fill all 20 bytes with no terminator, so the length is given explicitly; reading
  // it as a C string could run into the next field.
  EXPECT_EQ(std::string(cfg.userString, 20), "ABCDEFGHIJKLMNOPQRST");
  cfg = apply_lines({"userString=ABCDEFGHIJKLMNOPQRSTUVWXYZ", "userString=Car 7"});
  // The value ends at the blank, so " 7" is dropped. The 17 zero bytes matter as much as the text:
  // without them the D to T of the longer string before it would remain.
  EXPECT_EQ(std::string(cfg.userString, 20), std::string("Car", 3) + std::string(17, '\0'));
  cfg = apply_lines({"userString=Abc", "userString="});
  EXPECT_EQ(std::string(cfg.userString, 20), std::string(20, '\0'));
}

// A long press formats the card: a press of a second or two must never do
// it, and the button counts tenths of the time, which a huge value overflows.
TEST(ConfigElements, LongPressTimeIsThreeToSixtySecondsOtherwiseTheDefault) {
  testing_support::TempBoard board;
  // 214748365 is the smallest value whose tenths overflow an int: times 10 it is 2147483650, past
  // 2147483647. An empty value takes the default silently, while abc counts as a wrong value and
  // is logged.
  const struct {
    const char* line;
    int expected;
    bool logged;
  } cases[] = {
      {"longkey_sec=0", 10, true},   {"longkey_sec=2", 10, true},    {"longkey_sec=3", 3, false},
      {"longkey_sec=60", 60, false}, {"longkey_sec=61", 10, true},   {"longkey_sec=-4", 10, true},
      {"longkey_sec=abc", 10, true}, {"longkey_sec=214748365", 10, true}, {"longkey_sec=99999999999", 10, true},
      {"longkey_sec=", 10, false},
  };
  for (const auto& c : cases) {
    // Emptying the log folder keeps the message of one case from satisfying, or failing, the
    // search of the next.
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    EXPECT_EQ(apply_lines({c.line}).longkey_sec, c.expected) << c.line;
    const std::string log = board.all_sd_logs();
    EXPECT_EQ(log.find("is outside 3 to 60 seconds: 10 used") != std::string::npos, c.logged) << c.line << ": " << log;
  }
}

// Settings that differ from the defaults in every field a key stores (LED1
// always stores 1).
const char* const kEveryKeyChanged[] = {
    "AutoParking=1",    "AVOUT=1",           "Brightness=3",      "CHANGERECORDMODEVOICE=0", "DateDisplay=1",
    "ENDVOICE=0",       "EventRecordTime=3", "EVENTSTARTVOICE=1", "FileFormat=1",            "ImageSetting=45",
    "LED2=0",           "MOTIONSENSOR=70",   "NORMALCOLOR=7",     "NormalRecordTime=2",      "NormalRecord=1",
    "NORMALSENSOR1=50", "NORMALSENSOR2=60",  "NORMALSENSOR3=70",  "NORMALSTARTVOICE=0",      "PARKINGCOLOR=3",
    "PARKINGMODEVOICE=1", "PARKINGSENSOR1=10", "PARKINGSENSOR2=20", "PARKINGSENSOR3=30",     "PROFILETYPE=0",
    "STARTVOICE=0",     "SpeedUnit=1",       "StorageRate=13",    "StorageSetting=1",        "TimeZone=-7",
    "VoiceRecord=1",    "VoiceType=1",       "VOLUME=40",         "longkey_sec=30",          "VideoQuality=3",
    "SPEEDALERTVOICE=1", "SpeedAlert=0",     "kmLimit=120",       "mileLimit=75",            "userString=Car7",
    "RecordSeal=0",
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  // The position moves past each CR LF by hand: in "A=1\r\nB=2\r\n" the first end is 3 and the
  // next line starts at 5. Text after the last CR LF is reported and left out of the result.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      // ADD_FAILURE records the failure and goes on; the fatal macros return without a value and
      // would not compile in a function that returns a vector.
      ADD_FAILURE() << "a line without CR LF: " << text.substr(at);
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// The settings after reading text, as the reader takes its chunks, over what
// main_bb holds.
BBConfig read_over(const std::string& text) {
  // Unlike apply_lines there is no reset to the defaults, so a key absent from the text leaves the
  // old value standing for the caller's comparison to find. Each line is taken by value because CR
  // LF is added and the parser needs a writable buffer.
  for (std::string line : lines_of(text)) {
    line += "\r\n";
    config_elements(line.data());
  }
  return main_bb.bb_config;
}

// What the recorder writes back onto a card without config.ini: every key
// that stores something, in the order the recorder matches them, as KEY=VALUE,
// and read back it gives the very settings it was made from.
TEST(ConfigText, EveryKeyInOrderAndReadBackGivesTheSameSettings) {
  get_default_config();
  const BBConfig defaults = main_bb.bb_config;
  const BBConfig changed = apply_lines(std::vector<const char*>(std::begin(kEveryKeyChanged), std::end(kEveryKeyChanged)));
  const std::string text = config_text(defaults);

  std::vector<std::string_view> keys;
  for (const std::string& line : lines_of(text)) {
    EXPECT_LT(line.size(), 99u) << "one chunk of the reader";
    std::string_view key, value;
    config_split(line, &key, &value);
    EXPECT_EQ(line, std::string(key) + "=" + std::string(value)) << "no blanks, nothing else on the line";
    // The name from config_key_of is stored, not the key view, which points into lines that are
    // gone once the loop ends. An unknown key gives null, from which no string_view may be built;
    // "?" makes the comparison below fail instead.
    keys.push_back(config_key_of(key) ? config_key_of(key) : "?");
  }
  std::vector<std::string_view> stored;  // micbias and MicVolume store nothing
  for (std::string_view k : config_keys()) {
    if (k != "micbias" && k != "MicVolume") stored.push_back(k);
  }
  EXPECT_EQ(keys, stored);
  // Sensor values are written as the setting, not as the stored threshold: 20 stands for 114,
  // since 140 - 25.6 is 114.4, cut to 114.
  for (const char* line : {"NORMALSENSOR1=20", "PARKINGSENSOR3=80", "StorageRate=0", "VOLUME=95", "longkey_sec=10",
                           "TimeZone=256", "userString=", "RecordSeal=1"}) {
    EXPECT_NE(text.find(std::string(line) + "\r\n"), std::string::npos) << line << " in\n" << text;
  }

  // Each line carries its own field: the two texts differ on every line but
  // LED1, and each gives back its settings over the other's.
  const std::string changed_text = config_text(changed);
  const auto a = lines_of(text), b = lines_of(changed_text);
  ASSERT_EQ(a.size(), b.size());
  // A new key that config_text writes also needs a changed value in kEveryKeyChanged; otherwise
  // both texts carry the same line and this check fails.
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != "LED1=1") {
      EXPECT_NE(a[i], b[i]);
    }
  }
  // Reading starts from the opposite settings, so a line that stores nothing, or stores into the
  // wrong field, leaves a difference in the bytes. The second half does the same the other way
  // round.
  main_bb.bb_config = changed;
  BBConfig back = read_over(text);
  EXPECT_EQ(std::memcmp(&back, &defaults, sizeof(BBConfig)), 0);
  main_bb.bb_config = defaults;
  back = read_over(changed_text);
  EXPECT_EQ(std::memcmp(&back, &changed, sizeof(BBConfig)), 0);
}

TEST(ConfigElements, LinesWithoutEqualsAreRejected) {
  get_default_config();
  char garbage[] = "just some words\n";
  EXPECT_EQ(config_elements(garbage), -1);
  char empty[] = "";
  EXPECT_EQ(config_elements(empty), -1);
  char only_eq[] = "=";
  // A lone "=" passes as a line with an empty key: it is accepted with 0, matches no setting and,
  // as the comparison below shows, changes nothing.
  EXPECT_EQ(config_elements(only_eq), 0);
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

// Gives each test a fresh board and version record, and puts back the globals that steer
// readConfig. Those globals outlive a test, so one that stops early in factory mode would
// otherwise pass that mode on to the next.
class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::strcpy(path_sys_lang, "/mnt/nand/voices");
    is_quendTestMode = 0;
  }
  testing_support::TempBoard board;
  VERSION_INFO info{};

  void write_version(const std::string& lang) {
    board.write("/mnt/mmc/Torvanix/Config/version.bin",
                "[firmware]\nversion = 1.5\nmodel = QD100\nlanguage = " + lang +
                    "\n[software]\nversion = 2.25\nmodel = SW9\nlanguage = Eng\n[config]\nversion = 3\nmodel = CF1\n");
  }
};

TEST_F(ReadConfigTest, MissingLanguageFileFailsWithEout70) {
  // The settings file is there, so the failure can come from the missing system_language alone. A
  // missing language file makes readConfig fail, whereas a missing config.ini does not.
  board.write("/mnt/mmc/Torvanix/Config/config.ini", "VOLUME=40\n");
  EXPECT_EQ(readConfig(&info), -1);
  const std::string log = board.all_sd_logs();
  EXPECT_NE(log.find("[readConfig:1]EOUT7-0\n\r\n"), std::string::npos) << log;
}

// A new card, or one formatted on a PC or by the long press, has no
// config.ini (nor a Config folder): the recorder runs on the defaults and
// writes them back, so that the next start and the PC tools find the file.
TEST_F(ReadConfigTest, CardWithoutConfigRunsOnTheDefaultsAndGetsThemWrittenBack) {
  board.write("/mnt/nand/System/system_language", "Eng");
  // The first round lacks just the file, the second the whole folder, including the System folder
  // made two lines earlier, so the recorder has to create its folders before it can log or write
  // back.
  for (const char* gone : {"/mnt/mmc/Torvanix/Config/config.ini", "/mnt/mmc/Torvanix"}) {
    SCOPED_TRACE(gone);
    board.remove("/mnt/mmc/Torvanix/System");
    board.mkdirs("/mnt/mmc/Torvanix/System");
    board.remove(gone);
    // A leftover that must not survive: if readConfig wrote back what main_bb held, the file would
    // say VOLUME=3 and differ from the default text below.
    main_bb.bb_config.alert_sound_volume = 3;
    ASSERT_EQ(readConfig(&info), 0);
    get_default_config();
    const BBConfig defaults = main_bb.bb_config;
    ASSERT_EQ(readConfig(&info), 0);  // now from the file written back
    EXPECT_EQ(std::memcmp(&main_bb.bb_config, &defaults, sizeof(BBConfig)), 0);
    EXPECT_EQ(board.read("/mnt/mmc/Torvanix/Config/config.ini"), config_text(defaults));
    EXPECT_FALSE(board.exists("/mnt/mmc/Torvanix/Config/config.ini.new"));
    EXPECT_STREQ(path_sys_lang, "/mnt/nand/voices/ENG/WOMAN");  // no version.bin either
    const std::string log = board.all_sd_logs();
    const size_t eout = log.find("[readConfig:2]EOUT7-0\n\r\n");
    EXPECT_NE(eout, std::string::npos) << log;
    // The tag "[readConfig:2]" is 14 characters long, so the first EOUT7-0 starts at eout + 14.
    // Searching from eout + 20 is past that start and finds a second one only.
    EXPECT_EQ(log.find("EOUT7-0", eout + 20), std::string::npos) << "once, not again once written: " << log;
    EXPECT_NE(log.find("no config.ini: recording on the defaults, written back as Config/config.ini"),
              std::string::npos)
        << log;
  }
}

// A configuration that is there but cannot be read is never replaced, and
// the factory's own settings are not the card's to write.
TEST_F(ReadConfigTest, UnreadableConfigOrTheFactoryModeRunOnTheDefaultsWithoutWriting) {
  board.write("/mnt/nand/System/system_language", "Eng");
  board.remove("/mnt/mmc/Torvanix/Config");
  // A plain file in place of the folder makes config.ini impossible to open in a way other than
  // being absent, so the write-back has to stay away and leave these bytes alone.
  board.write("/mnt/mmc/Torvanix/Config", "not a folder");
  ASSERT_EQ(readConfig(&info), 0);
  EXPECT_EQ(board.read("/mnt/mmc/Torvanix/Config"), "not a folder");
  EXPECT_EQ(main_bb.bb_config.alert_sound_volume, 95);
  EXPECT_NE(board.all_sd_logs().find("config.ini unreadable"), std::string::npos) << board.all_sd_logs();

  board.remove("/mnt/mmc/Torvanix/Config");
  // In this mode the language comes from /etc/sysconfig. Both that folder and the card are checked
  // below, so a write-back to either place is noticed.
  is_quendTestMode = 1;
  board.write("/etc/sysconfig/system_language", "Eng");
  ASSERT_EQ(readConfig(&info), 0);
  is_quendTestMode = 0;
  EXPECT_EQ(main_bb.bb_config.alert_sound_volume, 95);
  EXPECT_FALSE(board.exists("/etc/sysconfig/Config/config.ini"));
  EXPECT_FALSE(board.exists("/mnt/mmc/Torvanix/Config/config.ini"));
}

TEST_F(ReadConfigTest, LanguageDecisionsAndPromptFolder) {
  // The system's language wins over the card's, and an unknown one becomes Kor. The folder is not
  // just the language in capitals: Tai maps to TWN. VoiceType 0 picks WOMAN and 1 MAN. A null in
  // the last column means the log is not checked at all.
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
    // Without this the last case, which has no version.bin, would still find the one written for
    // the case before it.
    board.remove("/mnt/mmc/Torvanix/Config/version.bin");
    board.write("/mnt/nand/System/system_language", c.system);
    board.write("/mnt/mmc/Torvanix/Config/config.ini", std::string("VOLUME=40\n") + c.voice + "\n");
    if (c.card) write_version(c.card);
    info = VERSION_INFO{};
    ASSERT_EQ(readConfig(&info), 0);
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
  // Cleared so that values of the first file cannot pass for values of the second. The keys there
  // are named a, b and c, so it is their order in a section, not their names, that makes them
  // version, model and language.
  info = VERSION_INFO{};
  ASSERT_EQ(get_version_info(&info), 0);
  EXPECT_DOUBLE_EQ(info.config_version, 7.0);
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
  // The 98 x's place the chunk border inside the word VOLUME=1. Were a chunk to begin exactly at
  // its V, it would be read as a setting and 33 would become 1.
  EXPECT_EQ(main_bb.bb_config.alert_sound_volume, 33);
}

}  // namespace

namespace {
// Found by fuzzing: a key that begins like a known one but has no "=" in its
// word carries an empty value.
TEST(ConfigElements, KeyWithoutValueInItsWord) {
  get_default_config();
  char line[] = "userString}ABC x=1\n";
  // The "=" in the later word x=1 is enough for the line to be accepted, so the result is 0 and
  // not -1, yet that 1 must not end up in userString.
  EXPECT_EQ(config_elements(line), 0);
  EXPECT_EQ(std::string(main_bb.bb_config.userString, 20), std::string(20, '\0'));
}
}  // namespace
