// The board's speaker. ALSA's "default" on the board (etc/asound.conf) is a
// file sink writing into the FIFO run/speaker.sink; the speaker takes the
// bytes from there at the pace of sound (kSpeakerBytesPerSecond), so a prompt
// lasts as long as it sounds, appends them to run/speaker.raw and names
// every installed prompt it recognises in the board log ("speaker: NAME").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

class Speaker {
 public:
  using Note = std::function<void(const std::string&)>;

  explicit Speaker(std::string root) : root_(std::move(root)) {}
  ~Speaker();
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Makes the FIFO and opens its read end; false with *error when it cannot.
  bool open(std::string* error);
  // Learns the sound of every prompt file in the folders (real paths).
  void learn(const std::vector<std::string>& folders);
  // Takes what the pace allows since the last call; notes recognised prompts.
  void poll(std::uint64_t now_ms, const Note& note);
  // Prompts recognised so far, in order.
  const std::vector<std::string>& heard() const { return heard_; }

 private:
  void recognise(bool idle, const Note& note);

  std::string root_;
  int fd_ = -1;
  std::uint64_t last_ms_ = 0;
  double credit_ = 0;
  std::uint64_t last_sound_ms_ = 0;
  std::vector<std::uint8_t> pending_;
  struct Known {
    std::string name;
    std::vector<std::uint8_t> pcm;
  };
  std::vector<Known> known_;
  std::vector<std::string> heard_;
};

}  // namespace sim
