// The simulated AV server: the camera side of the board (see server.h).
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "sim/av_server/options.h"
#include "sim/av_server/server.h"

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
  // A board whose camera is broken (see sim/README.md, "camera absent"):
  // the program is on the NAND and starts, but ends at once, before any
  // queue or frame memory is there.
  if (avsim::camera_module_absent()) {
    std::fprintf(stderr, "av_server: the image sensor does not answer (sys/camera: absent); ending\n");
    return 1;
  }
  avsim::Server server(opt);
  return server.run();
}
