// Loads a page in headless Chromium and reports what a person would see:
// the console errors (script errors, console.error, resources that failed to
// load), the value of an expression run in the page after it has loaded, and
// a screenshot of the whole page. Talks to the browser over the DevTools
// protocol on a pipe (--remote-debugging-pipe), so no port is opened.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// The browser program, or "" when none is installed.
std::string chromium_program();

struct PageResult {
  bool ok = false;    // the page loaded and everything below was taken
  std::string error;  // when not ok: what went wrong
  std::vector<std::string> console_errors;
  nlohmann::json value;                // of the (last) expression
  std::vector<nlohmann::json> values;  // of each step, in order
  std::string png;       // screenshot of the whole page
  std::string log_file;  // the browser's own output
};

// Loads url in a window of the given width, waits for its load event, runs
// expression (awaiting it when it is a promise; its result must be plain
// data) and takes a screenshot. The browser runs with a fresh profile in
// work_dir and is ended afterwards.
PageResult load_page(const std::string& url, const std::string& expression, int width, const std::string& work_dir,
                     int timeout_s = 90);

// The same with several expressions run one after another, each as a
// person's gesture would (so that a script may start a video's playback),
// awaiting each before the next; the screenshot is taken after the last.
PageResult load_page_steps(const std::string& url, const std::vector<std::string>& steps, int width,
                           const std::string& work_dir, int timeout_s = 90);

// A PNG's pixels as RGB bytes (decoded with ffmpeg); false when it is not a
// readable PNG.
bool png_pixels(const std::string& png, const std::string& work_dir, int* width, int* height,
                std::vector<unsigned char>* rgb);

}  // namespace testing_support
