// Scenario files: what happens to the simulated car and board, and what is
// expected of the recorder afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Event {
  // When: ms after the start of the scenario, or, with after_recording, ms
  // after the recorder opened its first recording of the run ("at rec+3s").
  std::uint64_t at_ms = 0;
  bool after_recording = false;
  std::string action;             // "power" (on, off, dip D), "drive", "shock", "park", "motion", "button", "avout",
                                  // "cut", "card" (readonly, writable, stall D, read error READER [after N],
                                  // remove FOLDER), "sensor", "fix", "clock", "gps" (garble), "camera" (dies),
                                  // "end"
  std::vector<std::string> args;  // the words after the action
  int line = 0;
};

struct Expectation {
  std::string text;  // the line as written, for the summary
  std::vector<std::string> words;
  int line = 0;
};

// "card stray NAME [SIZE]": a folder NAME in the card's Record folder holding
// one file of SIZE bytes. Named like a recording it is an entry the recorder
// lists but cannot delete; named otherwise, space taken on the card.
struct CardStray {
  std::string name;
  std::uint64_t bytes = 1024;
};

struct Scenario {
  std::vector<std::string> config_lines;  // written into config.ini before the first boot
  std::string language = "Eng";
  bool gps = true;
  std::uint64_t card_bytes = 0;  // "card SIZE": the card is a file system of that size; 0 = a plain folder
  std::vector<CardStray> card_strays;  // laid out on the card before the first boot
  // "card fresh": the card is laid out empty, as a new card or one formatted
  // on a PC: no Torvanix folder, so no config.ini, version.bin or Record/.
  bool card_fresh = false;
  // "gps at LAT LON": where the route starts (degrees, north and east positive).
  bool gps_start_set = false;
  double gps_lat = 0;
  double gps_lon = 0;
  // "clock behind|ahead D": the board's clocks this far from GPS time at the
  // first boot (seconds, negative = behind).
  bool clock_set = false;
  std::int64_t clock_offset_s = 0;
  std::uint64_t watchdog_timeout_ms = 60000;  // the board's watchdog timeout
  // "holdup D": how long the unit runs on its own reserve once the supply is
  // gone; a unit still holding its power then dies as at "cut".
  std::uint64_t holdup_ms = 20000;
  bool factory_test = false;  // "factory test": the recorder starts in its factory test mode
  // "speaker codec|any": the board's ALSA "default" is its codec (1 or 2
  // channels, 8 to 48 kHz, the default) or takes any parameters.
  bool speaker_codec = true;
  bool prompts_damaged = false;  // "prompts damaged": the installed prompts' headers are damaged
  // "camera absent": the board's camera does not work; its program on the
  // NAND starts and ends at once, every boot.
  bool camera_absent = false;
  std::vector<Event> events;  // in time order, those after the first recording last
  std::vector<Expectation> expectations;
};

// Parses "90s", "2m", "1m30s", "500ms", "1.5s"; false on anything else.
bool parse_duration_ms(const std::string& text, std::uint64_t* ms);

// Parses "behind D" / "ahead D" into signed seconds (behind negative).
bool parse_clock_offset(const std::string& dir, const std::string& d, std::int64_t* seconds);

// The first recording of the run opened at_ms after the scenario's start:
// the events from index from on that count from it ("at rec+D") get their
// time from the start, and those events are put back in time order.
void place_recording_times(std::vector<Event>* events, std::size_t from, std::uint64_t at_ms);

// How long the scenario runs: the time of its last event, once every time is
// known. False while events counted from the first recording wait for it
// (their times are not known yet).
bool scenario_length_ms(const std::vector<Event>& events, std::uint64_t* ms);

// The voice folder of a language code the recorder knows ("Eng" -> "ENG"),
// or nullptr for a code it does not know.
const char* language_folder(const std::string& code);

// Parses and checks a whole scenario: every word, number and unit, every
// config key as the recorder matches it, every expect line. On failure
// returns false with one "line N: reason" a line for every error, in line
// order.
bool parse_scenario(const std::string& text, Scenario* out, std::string* error);

}  // namespace sim
