// The board's SD card as a file system of its own: a tmpfs of the scenario's
// size mounted at <root>/mnt/mmc in the simulator's private mount namespace,
// so that it really fills up and can turn read-only. While the run lasts the
// card's earlier files wait in <root>/run/card.plain; when it ends the card's
// files are copied back into a plain folder at <root>/mnt/mmc (the card as a
// PC reads it) and the mount goes (it never existed outside the simulator's
// namespace anyway).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// "80MB", "512KB", "1GB", "4096" (bytes); K, M, G are powers of 1024. False
// for anything else and for sizes below 1 MB or above 64 GB.
bool parse_card_size(const std::string& text, std::uint64_t* bytes);
// The same notation without the card's range: any count up to 64 GB.
bool parse_byte_count(const std::string& text, std::uint64_t* bytes);

class Card {
 public:
  Card() = default;
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // Enters a private mount namespace and mounts the card, carrying over what
  // the card folder held. False with a one-line reason when the machine does
  // not allow mounts (no root) or the files do not fit.
  bool attach(const std::string& root, std::uint64_t bytes, std::string* error);
  bool attached() const { return attached_; }

  // A card that turns read-only, and writable again. The kernel refuses to
  // make a file system read-only while files on it are open for writing, so
  // the card turns read-only at the first moment the recorder has none open
  // (between two recordings), retried until then.
  void request_readonly();
  void request_writable();

  // What happened to the card since the last call, one line each.
  std::vector<std::string> poll();

  // Copies the files back into a plain folder and unmounts. False with the
  // reason when the copy failed (the card's earlier files are then restored).
  bool detach(std::string* error);

 private:
  enum class Want { Nothing, ReadOnly, Writable, Stop };
  void worker();
  void report(const std::string& line);

  std::string root_, card_, keep_;
  bool attached_ = false;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  Want want_ = Want::Nothing;
  std::vector<std::string> reports_;
};

}  // namespace sim
