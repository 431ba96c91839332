/*
 * Starts a headless Chromium for a page load, drives it with DevTools commands and fills a
 * PageResult; a separate function decodes a PNG through ffmpeg. load_page_steps owns the sequence:
 * open a tab, switch on event reporting, navigate, wait for the load event, run the steps, take
 * the screenshot, and only then sift the collected events for errors. Browser handles one command
 * at a time, and events that arrive in between land in a list that both wait_event and the final
 * sift read. Failures inside travel as exceptions and end up as the result's error text.
 */
#include "support/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace testing_support {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Gathers 6 bits per character and emits a byte whenever 8 are there: "TWFu" gives 19, 22, 5, 46
// and so "Man". Characters outside the alphabet, '=' padding included, are skipped, and bits left
// over at the end are dropped.
std::string decode_base64(const std::string& in) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    // Bits already emitted are not cleared: the unsigned shift pushes them off the top in time,
    // and the 0xFF mask below cuts out just the current byte.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

// One DevTools session over the browser's pipe: messages are JSON texts
// ended by a NUL byte, fd 3 into the browser and fd 4 out of it.
class Browser {
 public:
  // log_file is filled in before the fork, so the caller knows the path even when a later step
  // throws.
  Browser(const std::string& program, int width, const std::string& work_dir, std::string* log_file) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    *log_file = work_dir + "/chromium.log";
    const std::string profile = work_dir + "/profile";
    ::mkdir(profile.c_str(), 0700);
    const std::vector<std::string> args = {program,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--mute-audio",
                                           "--hide-scrollbars",
                                           "--allow-file-access-from-files",
                                           "--user-data-dir=" + profile,
                                           "--window-size=" + std::to_string(width) + ",900",
                                           "--remote-debugging-pipe",
                                           "about:blank"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Close-on-exec applies to this descriptor alone; the copies on 1 and 2 stay open in the
      // browser.
      const int log = ::open(log_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      // The pipe ends may already sit on 3 or 4, where dup2 would keep their
      // close-on-exec: move them out of the way first. dup2 onto another
      // number clears close-on-exec on the copy.
      const int rd = ::fcntl(to[0], F_DUPFD_CLOEXEC, 10);
      const int wr = ::fcntl(from[1], F_DUPFD_CLOEXEC, 10);
      ::dup2(rd, 3);
      ::dup2(wr, 4);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process.
      _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    // The browser's ends are closed on this side, so that a read here meets end of file once no
    // browser process holds the write end any more.
    in_ = to[1];
    out_ = from[0];
    if (pid_ < 0) throw std::runtime_error("fork");
  }

  ~Browser() {
    // Closing the pipe comes before the wait, so a browser that was never sent Browser.close still
    // sees its command input end.
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      // Give it a moment to leave by itself after Browser.close.
      bool ended = false;
      // 50 tries 20 ms apart, so about one second at most before the kill.
      for (int i = 0; i < 50 && !ended; ++i) {
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) ::usleep(20000);
      }
      // Its helper processes share its process group.
      ::kill(-pid_, SIGKILL);
      // Needed only when the loop did not reap the browser; without it the killed process would
      // stay a zombie.
      if (!ended) ::waitpid(pid_, nullptr, 0);
    }
  }

  void set_deadline(Clock::time_point d) { deadline_ = d; }

  // Sends a command and waits for its answer; events seen meanwhile go to
  // on_event. Throws on an error answer or time-out.
  json call(const std::string& method, const json& params = json::object(), const std::string& session = "") {
    // One counter serves the browser and its page sessions alike, so an id is enough to match an
    // answer.
    const int id = ++next_id_;
    json msg = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) msg["sessionId"] = session;
    // The '\0' must be a char: appending the literal "\0" would add nothing, and the browser would
    // wait for the end of the message. dump() escapes control characters, so no NUL occurs inside
    // the text.
    const std::string text = msg.dump() + '\0';
    std::size_t done = 0;
    // A pipe may take only part of a long message, so the rest is sent from where the last write
    // stopped.
    while (done < text.size()) {
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the browser went away");
      done += static_cast<std::size_t>(n);
    }
    for (;;) {
      json m = next();
      if (m.contains("id") && m["id"] == id) {
        if (m.contains("error")) throw std::runtime_error(method + ": " + m["error"].dump());
        return m.value("result", json::object());
      }
      // Kept without moving checked_, so a later wait_event still finds an event that overtook
      // this answer, such as a load event that comes before the reply to Page.navigate.
      events_.push_back(std::move(m));
    }
  }

  // Waits for an event of this name.
  json wait_event(const std::string& method) {
    // Looks first at events that call() stored since the last wait. A match moves checked_ just
    // past it, so two waits for the same name need two events.
    for (std::size_t i = checked_; i < events_.size(); ++i) {
      if (events_[i].value("method", "") == method) {
        checked_ = i + 1;
        return events_[i];
      }
    }
    checked_ = events_.size();
    for (;;) {
      json m = next();
      events_.push_back(m);
      checked_ = events_.size();
      if (m.value("method", "") == method) return m;
    }
  }

  const std::vector<json>& events() const { return events_; }

 private:
  // Returns the next whole message. A read may bring half a message or several at once; the
  // surplus stays in buffer_ for the next round, and buffered messages are handed out without
  // looking at the deadline.
  json next() {
    for (;;) {
      const std::size_t nul = buffer_.find('\0');
      if (nul != std::string::npos) {
        const std::string text = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        return json::parse(text);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) throw std::runtime_error("the browser did not answer in time");
      pollfd p{out_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      // After a poll time-out the loop goes round once more, and the deadline test above does the
      // throwing.
      if (r <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("the browser went away");
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int next_id_ = 0;
  std::string buffer_;
  std::vector<json> events_;
  // Index of the first event no wait_event has looked at; events before it stay in the list for
  // the final sift.
  std::size_t checked_ = 0;
  // One point in time for the whole session, not an allowance per command.
  Clock::time_point deadline_ = Clock::now() + std::chrono::seconds(60);
};

// Joins the arguments as a console would show them: the string "loaded" and the number 3 give
// "loaded 3". Arguments without a plain value, such as objects, show their description or else
// their type.
std::string console_text(const json& params) {
  std::string s;
  for (const json& a : params.value("args", json::array())) {
    if (!s.empty()) s += ' ';
    if (a.contains("value")) {
      s += a["value"].is_string() ? a["value"].get<std::string>() : a["value"].dump();
    } else {
      s += a.value("description", a.value("type", ""));
    }
  }
  return s;
}

}  // namespace

std::string chromium_program() {
  // The order is the preference: the first path that is executable wins.
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

PageResult load_page(const std::string& url, const std::string& expression, int width, const std::string& work_dir,
                     int timeout_s) {
  return load_page_steps(url, {expression}, width, work_dir, timeout_s);
}

PageResult load_page_steps(const std::string& url, const std::vector<std::string>& steps, int width,
                           const std::string& work_dir, int timeout_s) {
  PageResult r;
  const std::string program = chromium_program();
  if (program.empty()) {
    r.error = "chromium is not installed";
    return r;
  }
  try {
    // Lives only inside the try block, so the browser is ended before the catch below runs.
    Browser b(program, width, work_dir, &r.log_file);
    b.set_deadline(Clock::now() + std::chrono::seconds(timeout_s));
    const json target = b.call("Target.createTarget", {{"url", "about:blank"}});
    // With flatten, commands for the tab travel on the same pipe and are told apart by the
    // sessionId that call() adds.
    const json attached =
        b.call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}});
    const std::string s = attached.at("sessionId");
    // These come before the navigation, so that errors raised while the page loads are reported
    // too.
    b.call("Page.enable", json::object(), s);
    b.call("Runtime.enable", json::object(), s);
    b.call("Log.enable", json::object(), s);
    b.call("Emulation.setDeviceMetricsOverride",
           {{"width", width}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}, s);
    const json nav = b.call("Page.navigate", {{"url", url}}, s);
    if (nav.contains("errorText")) throw std::runtime_error("navigation failed: " + nav["errorText"].dump());
    b.wait_event("Page.loadEventFired");
    for (const std::string& expression : steps) {
      const json eval = b.call(
          "Runtime.evaluate",
          {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}, {"userGesture", true}}, s);
      // A step that throws in the page is noted as a console error and the remaining steps still
      // run; its entry in values keeps the indexes in line with steps.
      if (eval.contains("exceptionDetails")) {
        r.console_errors.push_back("evaluation: " + eval["exceptionDetails"].dump());
      }
      r.values.push_back(eval.value("result", json::object()).value("value", json()));
    }
    if (!r.values.empty()) r.value = r.values.back();
    const json metrics = b.call("Page.getLayoutMetrics", json::object(), s);
    // Prefers the size in CSS pixels and falls back to the older field when the browser does not
    // send it.
    const json size = metrics.value("cssContentSize", metrics.value("contentSize", json::object()));
    // The defaults are doubles on purpose: value() returns the type of its default, so an int
    // would cut off a fractional size.
    const double w = size.value("width", 1.0 * width), h = size.value("height", 900.0);
    const json shot = b.call("Page.captureScreenshot",
                             {{"format", "png"},
                              {"captureBeyondViewport", true},
                              {"clip", {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}, {"scale", 1}}}},
                             s);
    r.png = decode_base64(shot.value("data", ""));
    for (const json& e : b.events()) {
      const std::string m = e.value("method", "");
      const json p = e.value("params", json::object());
      if (m == "Runtime.consoleAPICalled" && (p.value("type", "") == "error" || p.value("type", "") == "assert")) {
        r.console_errors.push_back("console." + p.value("type", "") + ": " + console_text(p));
      } else if (m == "Runtime.exceptionThrown") {
        const json d = p.value("exceptionDetails", json::object());
        r.console_errors.push_back("exception: " + d.value("text", "") + " " +
                                   d.value("exception", json::object()).value("description", ""));
      } else if (m == "Log.entryAdded") {
        const json entry = p.value("entry", json::object());
        if (entry.value("level", "") == "error") {
          r.console_errors.push_back(entry.value("source", "") + ": " + entry.value("text", "") + " " +
                                     entry.value("url", ""));
        }
      }
    }
    try {
      b.call("Browser.close");
    } catch (const std::exception&) {
      // It may leave before it answers.
    }
    // Set last, so ok means that each stage before it succeeded; after a failure the fields filled
    // so far remain.
    r.ok = true;
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

// width and height are written before the decoding, so they may be set even when this returns
// false. The work files have fixed names, so parallel calls need different work_dirs.
bool png_pixels(const std::string& png, const std::string& work_dir, int* width, int* height,
                std::vector<unsigned char>* rgb) {
  // The size is in the IHDR chunk, right after the 8-byte signature.
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return false;
  // Big-endian: bytes 0, 0, 5, 0 give 5 << 8 = 1280. The casts keep bytes from 0x80 up from being
  // sign-extended.
  const auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  *width = be32(16);
  *height = be32(20);
  const std::string in = work_dir + "/decode.png", out = work_dir + "/decode.rgb";
  {
    // The inner block closes and flushes the file before ffmpeg opens it.
    std::ofstream f(in, std::ios::binary);
    f << png;
  }
  int status = -1;
  run_command("ffmpeg -nostdin -v error -y -i '" + in + "' -f rawvideo -pix_fmt rgb24 '" + out + "'", &status);
  if (status != 0) return false;
  const std::string data = read_file(out);
  // Three bytes per pixel, so 1280 x 900 must give 3456000 bytes; a different length counts as a
  // failed decode.
  if (data.size() != static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height) * 3) return false;
  rgb->assign(data.begin(), data.end());
  return true;
}

}  // namespace testing_support
