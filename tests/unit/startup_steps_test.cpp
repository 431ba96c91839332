// The start-up's steps once capture runs: the boot show a second apart from
// whenever it begins, the recording thread once the start prompt has played
// (six seconds at most), then the workers; each step in its old order.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/startup_steps.h"
#include "device/led.h"

namespace {

struct Done {
  std::uint64_t ms;
  std::string what;
};

std::vector<Done> g_done;
std::uint64_t g_now = 0;
std::uint64_t g_prompt_ms = 0;       // how long the start prompt plays
std::uint64_t g_prompt_end = UINT64_MAX;
bool g_recording_starts = true;

void note(const std::string& what) { g_done.push_back({g_now, what}); }

StartupActions fake_actions() {
  StartupActions a;
  a.boot_prompt = [] { note("boot prompt"); };
  a.leds = [](int mode) { note(mode == LEDMODE_ON ? "leds on" : "leds off"); };
  a.announce = [] {
    note("start prompt");
    g_prompt_end = g_now + g_prompt_ms;
  };
  a.prompt_playing = [] { return g_now < g_prompt_end; };
  a.start_recording = [] {
    note("recording");
    return g_recording_starts;
  };
  a.start_workers = [] { note("workers"); };
  return a;
}

constexpr std::uint64_t kFrameMs = 33;

// Runs the steps as the capture loop does, once a frame, from the first
// frame on. True when they asked for the shutdown.
bool drive(StartupSteps& steps, std::uint64_t first_frame_ms) {
  bool shut_down = false;
  for (g_now = first_frame_ms; g_now <= first_frame_ms + 60000 && !steps.done(); g_now += kFrameMs) {
    if (!steps.run(g_now)) shut_down = true;
  }
  return shut_down;
}

void fresh(std::uint64_t prompt_ms) {
  g_done.clear();
  g_prompt_ms = prompt_ms;
  g_prompt_end = UINT64_MAX;
  g_recording_starts = true;
}

std::vector<std::string> whats() {
  std::vector<std::string> out;
  for (const auto& d : g_done) out.push_back(d.what);
  return out;
}

// The time of a step; fails the test when it did not run.
std::uint64_t at(const std::string& what, int nth = 0) {
  for (const auto& d : g_done) {
    if (d.what == what && nth-- == 0) return d.ms;
  }
  ADD_FAILURE() << "no " << what;
  return 0;
}

TEST(StartupSteps, TheBootShowAndTheStartPromptKeepTheirOrderAndPacing) {
  const struct {
    const char* what;
    std::uint64_t first_frame_ms, prompt_ms;
  } cases[] = {
      {"capture before the mixer's second is over: the show waits for it", 200, 1700},
      {"the first frame late (a slow camera): the show begins with it, its steps a second apart all the same",
       3500, 1700},
      {"a start prompt that plays on: the recording thread 6 s after it was asked for", 200, 60000},
      {"no start prompt to play", 200, 0},
  };
  const std::uint64_t volume_ms = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh(c.prompt_ms);
    StartupSteps steps(volume_ms, StartupOptions{}, fake_actions());
    EXPECT_FALSE(drive(steps, c.first_frame_ms));
    EXPECT_TRUE(steps.done());
    const std::vector<std::string> order = {"boot prompt", "leds on",      "leds off", "leds on",
                                            "start prompt", "recording", "workers"};
    EXPECT_EQ(order, whats());
    // Each step at the first frame at or after its time.
    const std::uint64_t boot_due = std::max<std::uint64_t>(volume_ms + StartupSteps::kVolumeSettleMs, c.first_frame_ms);
    EXPECT_GE(at("boot prompt"), boot_due);
    EXPECT_LT(at("boot prompt"), boot_due + kFrameMs);
    const std::uint64_t show[] = {at("boot prompt"), at("leds on"), at("leds off"), at("leds on", 1)};
    for (int i = 1; i < 4; ++i) {
      EXPECT_GE(show[i] - show[i - 1], StartupSteps::kShowStepMs) << i;
      EXPECT_LT(show[i] - show[i - 1], StartupSteps::kShowStepMs + kFrameMs) << i;
    }
    EXPECT_EQ(at("start prompt"), show[3]);
    const std::uint64_t recording_due =
        at("start prompt") + std::min<std::uint64_t>(c.prompt_ms, StartupSteps::kStartPromptMs);
    EXPECT_GE(at("recording"), recording_due);
    EXPECT_LT(at("recording"), recording_due + kFrameMs);
    EXPECT_EQ(at("workers"), at("recording"));
  }
}

TEST(StartupSteps, WithoutTheShowOrTheRecordingTheirStepsAreLeftOut) {
  {
    fresh(1700);
    StartupOptions o;
    o.boot_show = false;
    StartupSteps steps(0, o, fake_actions());
    drive(steps, 200);
    const std::vector<std::string> want = {"start prompt", "recording", "workers"};
    EXPECT_EQ(want, whats());
    EXPECT_GE(at("start prompt"), StartupSteps::kVolumeSettleMs);
  }
  {
    // The factory test mode: no start prompt, no recording thread.
    fresh(1700);
    StartupOptions o;
    o.recording = false;
    StartupSteps steps(0, o, fake_actions());
    drive(steps, 200);
    const std::vector<std::string> want = {"boot prompt", "leds on", "leds off", "leds on", "workers"};
    EXPECT_EQ(want, whats());
  }
}

TEST(StartupSteps, ARecordingThreadThatDoesNotStartEndsTheStart) {
  fresh(0);
  g_recording_starts = false;
  StartupSteps steps(0, StartupOptions{}, fake_actions());
  EXPECT_TRUE(drive(steps, 200));
  EXPECT_TRUE(steps.done());
  ASSERT_FALSE(g_done.empty());
  EXPECT_EQ("recording", g_done.back().what) << "no workers after it";
}

}  // namespace
