// The simulated AV server: the camera side of the board (see server.h).
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "sim/av_server/options.h"
#include "sim/av_server/server.h"

// Turns the command line into options, brings up the platform layer, then hands control to the
// server, whose run() result becomes the exit status. Status 2 means start-up failed before a
// server existed.
int main(int argc, char** argv) {
  avsim::Options opt;
  std::string error;
  if (!avsim::parse_options(argc, argv, &opt, &error)) {
    std::fprintf(stderr, "av_server: %s\n%s", error.c_str(), avsim::usage_text());
    return 2;
  }
  if (opt.help) {
    std::fputs(avsim::usage_text(), stdout);
    return 0;
  }
  if (!platform::init(&error)) {
    std::fprintf(stderr, "av_server: %s\n", error.c_str());
    return 2;
  }
  avsim::Server server(opt);
  return server.run();
}
