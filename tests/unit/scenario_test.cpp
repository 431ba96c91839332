#include <gtest/gtest.h>

#include "sim/recordings.h"
#include "sim/scenario.h"

namespace {

TEST(ScenarioDuration, Forms) {
  const struct {
    const char* text;
    bool ok;
    std::uint64_t ms;
  } cases[] = {{"90s", true, 90000}, {"2m", true, 120000},  {"1m30s", true, 90000}, {"500ms", true, 500},
               {"1.5s", true, 1500}, {"14m50s", true, 890000}, {"", false, 0},      {"5x", false, 0},
               {"m", false, 0},      {"-3s", false, 0}};
  for (const auto& c : cases) {
    std::uint64_t ms = 0;
    EXPECT_EQ(sim::parse_duration_ms(c.text, &ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

TEST(ScenarioParse, CoreVocabularyInTimeOrder) {
  sim::Scenario sc;
  std::string error;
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
  EXPECT_EQ(sc.config_lines, (std::vector<std::string>{"NormalRecordTime=1", "userString=Car 7"}));
  EXPECT_EQ(sc.language, "Kor");
  EXPECT_FALSE(sc.gps);
  ASSERT_EQ(sc.events.size(), 3u);
  EXPECT_EQ(sc.events[0].action, "power");
  EXPECT_EQ(sc.events[1].action, "shock");
  EXPECT_EQ(sc.events[1].at_ms, 40000u);
  EXPECT_EQ(sc.events[2].at_ms, 780000u);
  ASSERT_EQ(sc.expectations.size(), 1u);
}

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
  EXPECT_EQ(sc.events[3].at_ms, 3000u);
  EXPECT_FALSE(sim::parse_scenario("at rec+ shock 2\n", &sc, &error));
  EXPECT_FALSE(sim::parse_scenario("factory mode\n", &sc, &error));
}

TEST(ScenarioParse, SpeakerPromptsAndGpsGarble) {
  sim::Scenario sc;
  std::string error;
  ASSERT_TRUE(sim::parse_scenario("at 0s power on\n", &sc, &error)) << error;
  EXPECT_TRUE(sc.speaker_codec) << "the board's codec by default";
  EXPECT_FALSE(sc.prompts_damaged);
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
  for (const char* bad : {"speaker loud\n", "prompts missing\n", "at 1s gps\n", "at 1s gps garble twice\n"}) {
    EXPECT_FALSE(sim::parse_scenario(bad, &sc, &error)) << bad;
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
  EXPECT_EQ(sc.events[1].args, (std::vector<std::string>{"stall", "3s"}));
  EXPECT_EQ(sc.events[2].action, "power");
  EXPECT_EQ(sc.events[2].args, (std::vector<std::string>{"dip", "1.5s"}));
  EXPECT_EQ(sc.events[2].at_ms, 10500u);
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
               {"expect board mkfs", false},       {"expect nonsense", false},
               {"expect resets == 0", false},      {"expect resets == 1", true}};
  for (const auto& c : cases) {
    sim::Scenario sc;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(c.line, &sc, &error)) << error;
    std::string why;
    EXPECT_EQ(sim::check_expectation(sc.expectations[0], f, &why), c.ok) << c.line;
  }
}

}  // namespace
