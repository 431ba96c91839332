// What start-up does once capture runs, each step at its time, between two
// frames of the capture loop: the boot show (the boot prompt, the GPS and
// record LEDs on, off, on, a second apart), the start prompt, the recording
// thread once that prompt has played, then the workers (watchdog, GPS) and
// the LEDs' patterns. They used to come before capture, their pauses costing
// the first seconds of every drive; the recording thread reads the frame
// buffer from its oldest key frame, so what capture took meanwhile is in the
// first file.
#pragma once

#include <cstdint>

struct StartupActions {
  void (*boot_prompt)() = nullptr;
  void (*leds)(int mode) = nullptr;  // the GPS and record LEDs' mode
  void (*announce)() = nullptr;      // the start prompt (qnd_main_announce)
  bool (*prompt_playing)() = nullptr;
  bool (*start_recording)() = nullptr;  // false: it did not start
  void (*start_workers)() = nullptr;
};

struct StartupOptions {
  bool boot_show = true;  // alert_booting
  bool recording = true;  // not the factory test mode
};

class StartupSteps {
 public:
  // The mixer is given this long after the volume was set before the first
  // prompt plays.
  static constexpr std::uint64_t kVolumeSettleMs = 1000;
  static constexpr std::uint64_t kShowStepMs = 1000;
  // The longest the recording thread waits for the start prompt.
  static constexpr std::uint64_t kStartPromptMs = 6000;

  StartupSteps(std::uint64_t volume_set_ms, StartupOptions options, const StartupActions& actions)
      : options_(options), actions_(actions), due_ms_(volume_set_ms + kVolumeSettleMs) {}

  bool done() const { return step_ == Step::Done; }

  // Runs the steps due at now_ms (monotonic). False when start-up must shut
  // down at once (the recording thread did not start).
  bool run(std::uint64_t now_ms);

 private:
  enum class Step { Booting, ShowOn, ShowOff, ShowOnAgain, Announce, Recording, Workers, Done };

  // The next step, after_ms after this one ran (the first may run late: it
  // waits for capture, which waits for the camera).
  void next(Step s, std::uint64_t now_ms, std::uint64_t after_ms) {
    step_ = s;
    due_ms_ = now_ms + after_ms;
  }

  StartupOptions options_;
  StartupActions actions_;
  Step step_ = Step::Booting;
  std::uint64_t due_ms_;
  std::uint64_t announced_ms_ = 0;
};
