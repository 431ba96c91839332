/*
 * Checks how scenario text is turned into a sim::Scenario and what is done with the result. Text
 * goes through sim::parse_scenario, which either fills settings, time-ordered events and
 * expectations or returns false with an error that names the offending lines. Later steps work on
 * the parsed parts: place_recording_times turns offsets from the first recording into plain times,
 * scenario_length_ms reads the length from them, and check_expectation weighs one expectation
 * against a sim::Facts. The tests share no state, and the last one reads the scenario files from
 * the source tree instead of inline text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/recordings.h"
#include "sim/scenario.h"

namespace {

// Accepted forms are a number followed by a unit, with several parts allowed when the units go
// from large to small and none repeats: 1h2m3s4ms is 3600000 + 120000 + 3000 + 4 = 3723004. Hence
// 30s1m and 5s5s are refused, as are a bare number, a bare unit, a sign and a fraction without a
// leading digit.
TEST(ScenarioDuration, Forms) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t ms;
  } cases[] = {{"90s", true, 90000}, {"2m", true, 120000},  {"1m30s", true, 90000}, {"500ms", true, 500},
               {"1.5s", true, 1500}, {"14m50s", true, 890000}, {"", false, 0},      {"5x", false, 0},
               {"m", false, 0},      {"-3s", false, 0},     {"5", false, 0},      {"5s5s", false, 0},
               {"30s1m", false, 0},  {"1.2.3s", false, 0},  {".5s", false, 0},    {"1h2m3s4ms", true, 3723004}};
  for (const auto& c : cases) {
    std::uint64_t ms = 0;
    EXPECT_EQ(sim::parse_duration_ms(c.text, &ms), c.ok) << c.text;
    // The value is compared for accepted texts alone, so what a refused text leaves in ms is not
    // pinned down here.
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

TEST(ScenarioParse, CoreVocabularyInTimeOrder) {
  sim::Scenario sc;
  std::string error;
  // The events are written out of order on purpose, and the first line carries a trailing comment,
  // so one text exercises sorting and comment stripping together.
  ASSERT_TRUE(sim::parse_scenario("config NormalRecordTime=1   # one minute\n"
                                  "config userString=Car 7\n"
                                  "language Kor\n"
                                  "gps off\n"
                                  "at 40s shock 2.5\n"
                                  "at 0s power on\n"
                                  "at 13m button 0.3s\n"
                                  "expect recordings E >= 1\n",
                                  &sc, &error))
      << error;
  // Config lines are kept in file order without the leading word; the comment and the blanks
  // before it are gone, while the blank inside a value (Car 7) survives.
  EXPECT_EQ(sc.config_lines, (std::vector<std::string>{"NormalRecordTime=1", "userString=Car 7"}));
  EXPECT_EQ(sc.language, "Kor");
  EXPECT_FALSE(sc.gps);
  // Sorted by time, not by place in the file: power at 0, shock at 40 s, then the button at 13 m,
  // which is 13 * 60 * 1000 = 780000 ms. The size is asserted because the lines below index into
  // the vector.
  ASSERT_EQ(sc.events.size(), 3u);
  EXPECT_EQ(sc.events[0].action, "power");
  EXPECT_EQ(sc.events[1].action, "shock");
  EXPECT_EQ(sc.events[1].at_ms, 40000u);
  EXPECT_EQ(sc.events[2].at_ms, 780000u);
  ASSERT_EQ(sc.expectations.size(), 1u);
}

// An offset from the first recording cannot be compared with a plain time before that recording
// exists, so such events form a second group behind the timed ones, sorted within itself. Here
// rec+1s and rec+3s follow the end at 90 s although their numbers are smaller.
TEST(ScenarioParse, TimesFromTheFirstRecordingComeAfterTheTimedOnes) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("factory test\n"
                                  "at rec+3s shock 2.5\n"
                                  "at 0s power on\n"
                                  "at rec+1s drive 50\n"
                                  "at 90s end\n",
                                  &sc, &error))
      << error;
  EXPECT_TRUE(sc.factory_test);
  ASSERT_EQ(sc.events.size(), 4u);
  const std::pair<const char*, bool> order[] = {{"power", false}, {"end", false}, {"drive", true}, {"shock", true}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sc.events[i].action, order[i].first) << i;
    EXPECT_EQ(sc.events[i].after_recording, order[i].second) << i;
  }
  // Until the recording times are placed, at_ms of such an event holds the bare offset, and
  // after_recording is what tells it from a plain time of 3 s.
  EXPECT_EQ(sc.events[3].at_ms, 3000u);
  // The plus sign needs a duration behind it, and factory takes no word but test.
  EXPECT_FALSE(sim::parse_scenario("at rec+ shock 2\n", &sc, &error));
  EXPECT_FALSE(sim::parse_scenario("factory mode\n", &sc, &error));
}

TEST(ScenarioParse, SpeakerPromptsAndGpsGarble) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\n", &sc, &error)) << error;
  EXPECT_TRUE(sc.speaker_codec) << "the board's codec by default";
  EXPECT_FALSE(sc.prompts_damaged);
  // Starting from a fresh scenario makes the checks below rest on this text alone, not on what the
  // first parse left behind.
  sc = sim::Scenario{};
  ASSERT_TRUE(sim::parse_scenario("speaker any\n"
                                  "prompts damaged\n"
                                  "at 5s gps garble\n",
                                  &sc, &error))
      << error;
  EXPECT_FALSE(sc.speaker_codec);
  EXPECT_TRUE(sc.prompts_damaged);
  ASSERT_EQ(sc.events.size(), 1u);
  EXPECT_EQ(sc.events[0].action, "gps");
  EXPECT_EQ(sc.events[0].args, std::vector<std::string>{"garble"});
  // An unknown word, a missing argument and a surplus one are each refused; gps as an event has to
  // say what happens.
  for (const char* bad : {"speaker loud\n", "prompts missing\n", "at 1s gps\n", "at 1s gps garble twice\n"}) {
    EXPECT_FALSE(sim::parse_scenario(bad, &sc, &error)) << bad;
  }
}

// The two camera forms are not interchangeable: absent is a setting on a line of its own, dies is
// an event with a time. Each is refused in the other's place, as the list of bad lines below
// shows.
TEST(ScenarioParse, ACameraThatNeverStartsOrDies) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\n", &sc, &error)) << error;
  EXPECT_FALSE(sc.camera_absent);
  sc = {};
  ASSERT_TRUE(sim::parse_scenario("camera absent\nat 0s power on\nat rec+20s camera dies\n", &sc, &error)) << error;
  EXPECT_TRUE(sc.camera_absent);
  ASSERT_EQ(sc.events.size(), 2u);
  EXPECT_EQ(sc.events[1].action, "camera");
  EXPECT_EQ(sc.events[1].args, std::vector<std::string>{"dies"});
  EXPECT_TRUE(sc.events[1].after_recording);
  for (const char* bad : {"camera\n", "camera dies\n", "camera absent now\n", "at 1s camera\n",
                          "at 1s camera absent\n", "at 1s camera dies twice\n"}) {
    EXPECT_FALSE(sim::parse_scenario(bad, &sc, &error)) << bad;
    // The message has to mention the camera, so that a refusal for an unrelated reason does not
    // pass for the right one.
    EXPECT_NE(error.find("camera"), std::string::npos) << error;
  }
}

TEST(ScenarioParse, SupplyDipsHoldUpAndCardStalls) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\n", &sc, &error)) << error;
  EXPECT_EQ(sc.holdup_ms, 20000u);  // the default reserve
  sc = {};
  // A stall needs no card of its own size: it holds writes to any card.
  ASSERT_TRUE(sim::parse_scenario("holdup 12s\n"
                                  "at 0s power on\n"
                                  "at rec+10s card stall 3s\n"
                                  "at rec+10.5s power dip 1.5s\n",
                                  &sc, &error))
      << error;
  EXPECT_EQ(sc.holdup_ms, 12000u);
  ASSERT_EQ(sc.events.size(), 3u);
  EXPECT_EQ(sc.events[1].action, "card");
  // The duration stays in the arguments as the text that was written, although the parser has
  // already refused bad ones; whoever applies the event has to convert it.
  EXPECT_EQ(sc.events[1].args, (std::vector<std::string>{"stall", "3s"}));
  EXPECT_EQ(sc.events[2].action, "power");
  EXPECT_EQ(sc.events[2].args, (std::vector<std::string>{"dip", "1.5s"}));
  // Fractions work behind rec+ too: 10.5 s becomes 10500 ms and sorts after the stall at 10 s.
  EXPECT_EQ(sc.events[2].at_ms, 10500u);
}

TEST(ScenarioParse, CardReadErrorsNeedAReaderAndMayWaitForItsReads) {
  sim::Scenario sc;
  std::string error;
  // Like a stall, a read error needs no card of its own size.
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\n"
                                  "at rec+30s card read error cut-complete after 300\n"
                                  "at rec+31s card read error dashcam\n",
                                  &sc, &error))
      << error;
  ASSERT_EQ(sc.events.size(), 3u);
  // Each word is an argument of its own, so the optional count is found by position: after is the
  // fourth and 300 the fifth, and both are absent in the shorter form.
  EXPECT_EQ(sc.events[1].args, (std::vector<std::string>{"read", "error", "cut-complete", "after", "300"}));
  EXPECT_EQ(sc.events[2].args, (std::vector<std::string>{"read", "error", "dashcam"}));
  // One usage text answers every malformed variant, compared in full below, so a change of its
  // wording has to be made here as well.
  const std::string usage =
      "line 1: card read error READER [after N]: READER a thread of the recorder (at most 15 letters, digits, '-'), "
      "N a whole number of its reads, e.g. card read error cut-complete after 300";
  // Covered in turn: no reader, the word error left out, a name of 22 characters where 15 are
  // allowed, a slash in the name, after without a number, a count that is no number, and a wrong
  // word in place of after.
  for (const char* bad : {"at 1s card read error\n", "at 1s card read cut-complete\n",
                          "at 1s card read error a-thread-name-too-long\n", "at 1s card read error cut/complete\n",
                          "at 1s card read error cut-complete after\n", "at 1s card read error cut-complete after x\n",
                          "at 1s card read error cut-complete before 3\n"}) {
    sc = {};
    EXPECT_FALSE(sim::parse_scenario(bad, &sc, &error)) << bad;
    EXPECT_EQ(error, usage) << bad;
  }
}

TEST(ScenarioParse, ErrorsNameTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"at 5s fly\n", "line 1: unknown action 'fly'"},
      {"\nat xx power on\n", "line 2: bad time 'xx'"},
      {"at 1s power maybe\n", "line 1: power on|off"},
      {"gps sometimes\n", "line 1: gps on|off"},
      {"config VOLUME\n", "line 1: config needs KEY=VALUE"},
      {"hello\n", "line 1: unknown word 'hello'"},
      {"at 1s motion\n", "line 1: motion needs a duration"},
      {"at 1s power dip\n", "line 1: power dip needs a duration, e.g. power dip 1.5s"},
      {"at 1s power dip soon\n", "line 1: power dip needs a duration, e.g. power dip 1.5s"},
      {"at 1s card stall\n", "line 1: card stall needs a duration, e.g. card stall 3s"},
      {"at 1s card stall 0s\n", "line 1: card stall needs a duration, e.g. card stall 3s"},
      {"at 1s card readonly\n", "line 1: at T card needs the card to be a file system: add a 'card SIZE' line"},
      {"holdup\n", "line 1: holdup needs the reserve's length, e.g. holdup 20s"},
      {"holdup 0s\n", "line 1: holdup needs the reserve's length, e.g. holdup 20s"},
  };
  for (const auto& c : cases) {
    sim::Scenario sc;
    std::string error;
    EXPECT_FALSE(sim::parse_scenario(c.text, &sc, &error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(ScenarioExpect, Checks) {
  // One recording of class N and one of class E, differing in the flag after the length; the false
  // one makes expect complete all fail. The initialisers go by position, so a member added in the
  // middle of the type would shift them.
  sim::Facts f;
  f.recordings = {{"20240101_000000_N.mp4", 'N', 60, true, 1}, {"20240101_000100_E.mp4", 'E', 60, false, 1}};
  f.reboots = 2;
  f.resets = 1;
  f.board_log = "sh: reboot -f\n";
  const struct {
    const char* line;
    bool ok;
  } cases[] = {{"expect recordings E >= 1", true}, {"expect recordings P >= 1", false},
               {"expect recordings all == 2", true}, {"expect complete all", false},
               {"expect reboots == 2", true},      {"expect board reboot -f", true},
               {"expect board mkfs", false},
               {"expect resets == 0", false},      {"expect resets == 1", true}};
  // The lines end without a newline, so this also shows that the last line of a text need not have
  // one. A false result is an unmet expectation, not a parse error, hence the separate assertion
  // on parsing.
  for (const auto& c : cases) {
    sim::Scenario sc;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(c.line, &sc, &error)) << error;
    std::string why;
    EXPECT_EQ(sim::check_expectation(sc.expectations[0], f, &why), c.ok) << c.line;
  }
}

// Every malformed line of a file is reported with its line number, in one
// go: the scenario is refused whole before any board is laid out.
TEST(ScenarioParse, MalformedLinesEachNamedWithWhatWasExpected) {
  const struct {
    const char* line;
    const char* expected;  // part of the error
  } cases[] = {
      {"at 5s drive fast", "drive needs one speed in whole km/h (0 to 300), e.g. drive 50 (not 'fast')"},
      {"at 5s drive 50 now", "drive needs one speed in whole km/h (0 to 300), e.g. drive 50 (not '50 now')"},
      {"at 5s drive 50.5", "whole km/h"},
      {"at 5s drive", "drive needs one speed"},
      {"at 5s shock 2,5", "shock needs one strength in g above 0 and at most 16, with a decimal point, e.g. shock 2.5 "
                          "(not '2,5')"},
      {"at 5s shock 0", "shock needs one strength"},
      {"at 5s shock 2.5g", "shock needs one strength"},
      {"at 5s park now", "park takes nothing after it (not 'now')"},
      {"at 5s cut hard", "cut takes nothing after it"},
      {"at 5 power on", "bad time '5'"},
      {"at 5s5s power on", "bad time '5s5s'"},
      {"at 5s sensor", "sensor fail|ok"},
      {"at 5s fly", "unknown action 'fly'"},
      {"expect recordings X >= 1", "expect recordings N|E|P|M|all OP COUNT"},
      {"expect recordings N => 1", "expect recordings N|E|P|M|all OP COUNT"},
      {"expect recordings N >= 1.5", "expect recordings N|E|P|M|all OP COUNT"},
      {"expect boots == one", "expect boots OP COUNT (OP one of >= <= == > < !=, COUNT a whole number)"},
      {"expect resets 1", "expect resets OP COUNT"},
      {"expect complete some", "expect complete all"},
      {"expect console", "expect console TEXT"},
      {"expect nonsense", "expect what? one of recordings, complete, reboots, boots, resets, board, console (not "
                          "'nonsense')"},
      {"config kmLimt=100", "config key 'kmLimt' is none the recorder reads; the nearest known key is kmLimit"},
      {"config normalrecordtime=1", "the nearest known key is NormalRecordTime"},
      {"config VoiceTypes=1", "config key 'VoiceTypes' is none the recorder reads; the nearest known key is VoiceType"},
      {"config kmLimit = 100", "no blanks around '='"},
      {"config kmLimit=", "config kmLimit needs a value after '='"},
      {"config kmLimit=fast", "config kmLimit takes a whole number, e.g. kmLimit=1 (the recorder would read 'fast' as 0)"},
      {"config kmLimit=100km", "takes a whole number"},
      {"language English", "language needs one code the recorder knows"},
      {"language Xyz", "language needs one code the recorder knows"},
  };
  // One good line comes first, so cases[i] ends up on line i + 2 of the combined text; the check
  // at the end relies on that offset.
  std::string file = "at 0s power on\n";
  for (const auto& c : cases) {
    sim::Scenario sc;
    std::string error;
    EXPECT_FALSE(sim::parse_scenario(std::string("# one bad line\n") + c.line + "\n", &sc, &error)) << c.line;
    // rfind with position 0 looks at the start of the string alone, so this is a test for a
    // prefix. The bad line is the second because a comment line precedes it.
    EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << c.line << " -> " << error;
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.line << " -> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one error for one bad line: " << error;
    file += std::string(c.line) + "\n";
  }
  // All of them in one file: every one reported, each with its own line.
  sim::Scenario sc;
  std::string error;
  ASSERT_FALSE(sim::parse_scenario(file, &sc, &error));
  std::vector<std::string> lines;
  std::istringstream in(error);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Equal counts are asserted before the loop, since it uses the same index for the reported lines
  // and for the cases.
  ASSERT_EQ(lines.size(), std::size(cases)) << error;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("line " + std::to_string(i + 2) + ": ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(cases[i].expected), std::string::npos) << lines[i];
  }
}

// The recorder matches a key by its beginning (NormalRecordTime before
// NormalRecord); what it would take is taken, VoiceType only whole.
TEST(ScenarioParse, ConfigKeysAsTheRecorderMatchesThem) {
  // kmLimitX passes because it begins with the known key kmLimit, whereas VoiceTypeX further down
  // is refused. A whole number may be negative (TimeZone=-5), and userString takes free text with
  // blanks.
  for (const char* ok : {"config kmLimit=100", "config NormalRecordTime=1", "config NormalRecord=1",
                         "config kmLimitX=100", "config VoiceType=1", "config TimeZone=-5", "config userString=Car 7",
                         "config ImageSetting=111"}) {
    sim::Scenario sc;
    std::string error;
    EXPECT_TRUE(sim::parse_scenario(std::string(ok) + "\n", &sc, &error)) << ok << ": " << error;
  }
  sim::Scenario sc;
  std::string error;
  EXPECT_FALSE(sim::parse_scenario("config VoiceTypeX=1\n", &sc, &error));
  EXPECT_NE(error.find("nearest known key is VoiceType"), std::string::npos) << error;
  EXPECT_FALSE(sim::parse_scenario("config userString=" + std::string(90, 'x') + "\n", &sc, &error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
}

// The scenario's length, which the progress line gives, counts the rec+
// times once the first recording opened; before that it is not known (a
// scenario of "at 5s drive 50" and "at rec+55s end" is no 5 s scenario).
TEST(ScenarioParse, LengthCountsTimesFromTheFirstRecordingOnceItOpened) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\nat 5s drive 50\nat rec+55s end\nat rec+10s shock 2.5\n", &sc,
                                  &error))
      << error;
  std::uint64_t ms = 1;
  // One event still waiting for the recording is enough to leave the length unknown, even though
  // power and drive already have their times.
  EXPECT_FALSE(sim::scenario_length_ms(sc.events, &ms));
  // The first recording opens 20 s in, after the power event was applied.
  sim::place_recording_times(&sc.events, 1, 20000);
  // The end is the last event: 20000 + 55000 = 75000 ms.
  ASSERT_TRUE(sim::scenario_length_ms(sc.events, &ms));
  EXPECT_EQ(ms, 75000u);
  // Placing adds 20000 to the waiting events and sorts them again: the shock lands at 30000, ahead
  // of the end it followed in the file. The drive at 5000 is a plain time and stays as it was.
  const std::pair<const char*, std::uint64_t> order[] = {{"power", 0}, {"drive", 5000}, {"shock", 30000}, {"end", 75000}};
  ASSERT_EQ(sc.events.size(), std::size(order));
  for (size_t i = 0; i < sc.events.size(); ++i) {
    EXPECT_EQ(sc.events[i].action, order[i].first) << i;
    EXPECT_EQ(sc.events[i].at_ms, order[i].second) << i;
  }
  // Without any rec+ time the length is known straight after parsing, with nothing to place.
  sim::Scenario plain;
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\nat 1m30s end\n", &plain, &error)) << error;
  ASSERT_TRUE(sim::scenario_length_ms(plain.events, &ms));
  EXPECT_EQ(ms, 90000u);
}

// Every scenario shipped with the simulator is accepted as it stands.
TEST(ScenarioParse, EveryShippedScenarioIsAccepted) {
  size_t files = 0;
  // DASHCAM_SOURCE_DIR has to be a string literal, as it is joined with the path at compile time.
  // A missing directory makes the iterator throw, which fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(DASHCAM_SOURCE_DIR "/sim/scenarios")) {
    if (entry.path().extension() != ".txt") continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    sim::Scenario sc;
    std::string error;
    // A failed expectation does not end the loop, so one run names every scenario that is refused,
    // with its errors.
    EXPECT_TRUE(sim::parse_scenario(text.str(), &sc, &error)) << entry.path() << ":\n" << error;
    EXPECT_FALSE(sc.events.empty()) << entry.path();
  }
  // Guards against passing with nothing checked, for instance when the files move or change their
  // extension. Adding scenarios needs no change here; going below 20 does.
  EXPECT_GE(files, 20u);
}

}  // namespace
