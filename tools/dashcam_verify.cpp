// dashcam-verify: checks the camera's seals. For every recording: unaltered,
// altered (and which file), unsealed, or sealed by another device; for the
// chain of seals: recordings removed from the middle of what is kept, told
// apart from the oldest-first deletions of a full card and from the camera's
// own removals; the camera's starts between them.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/seal_verify.h"

namespace {

// The wording promises particular exit codes: 1 comes from the early returns in main, the others
// from the status of the result. Change them together.
constexpr const char kHelp[] =
    "Usage: dashcam-verify [OPTIONS] PATH\n"
    "\n"
    "Checks that the dash camera's recordings are as the camera wrote them. PATH is\n"
    "the card (the folder that holds Torvanix), a Record folder, or one recording\n"
    "(any of its files, or its name without extension).\n"
    "\n"
    "The camera seals every recording it closes (NAME.seal beside it): the SHA-256\n"
    "of each of its files, its times, its number in the camera's chain of seals and\n"
    "the camera's signature (Ed25519). For each recording this prints one of\n"
    "  unaltered     every file as the camera wrote it\n"
    "  ALTERED       a file differs, is missing or was added (named), or the seal\n"
    "                itself was edited\n"
    "  unsealed      no seal (made with sealing off, before sealing, or the camera\n"
    "                could not write it: then a later seal says so)\n"
    "  OTHER DEVICE  sealed with a key that is not this card's camera's\n"
    "  unconfirmed   unaltered, but there is no key of the camera to compare with\n"
    "and between the recordings what the chain shows: the camera's starts,\n"
    "recordings deleted oldest first (a full card, or on a PC), recordings the\n"
    "camera removed itself (as it noted), and recordings REMOVED from the middle\n"
    "of what is kept.\n"
    "\n"
    "The camera's keys are read from the card (Torvanix/System/seal_ID.pub). A key\n"
    "file taken from the camera earlier is a stronger reference: give it with --key.\n"
    "\n"
    "Options:\n"
    "  -k, --key FILE   trust only this key file (seal_ID.pub); may be repeated\n"
    "  -q, --quiet      no progress lines, only the table\n"
    "  -h, --help       this text\n"
    "\n"
    "Exit status: 0 every recording sealed by the camera, unaltered, and nothing\n"
    "removed; 1 usage or the path cannot be read; 2 something altered, removed or\n"
    "sealed by another device; 3 otherwise: unsealed or unconfirmed recordings.\n";

}  // namespace

// Collects the options, runs the check in one call, and prints the finished table. The verdict
// reaches scripts through the exit status.
int main(int argc, char** argv) {
  VerifyOptions opt;
  bool quiet = false;
  // Each long option maps to the letter of its short form, so both spellings share one case below;
  // the all-zero entry ends the list.
  static const option kLong[] = {{"key", required_argument, nullptr, 'k'},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "k:qh", kLong, nullptr)) != -1) {
    switch (c) {
      // Appends, so repeated --key options add up instead of the last one replacing the others.
      case 'k': opt.key_files.emplace_back(optarg); break;
      case 'q': quiet = true; break;
      // Returns at once, so help works without a PATH and ignores whatever arguments follow.
      case 'h': std::fputs(kHelp, stdout); return 0;
      default: std::fputs("dashcam-verify: see dashcam-verify --help\n", stderr); return 1;
    }
  }
  // Exactly one argument must remain after the options; both none and two or more are refused.
  if (optind + 1 != argc) {
    std::fputs("dashcam-verify: name one card, folder or recording (see --help)\n", stderr);
    return 1;
  }
  // Progress goes to stderr and only when that is a terminal, so redirected logs stay free of it
  // and the table on stdout can be piped.
  if (!quiet && ::isatty(STDERR_FILENO)) {
    // The index counts from zero, so the first of three recordings shows as "1/3". The carriage
    // return makes each line overwrite the one before, and the newline after the last one keeps
    // the line from being overwritten by later output.
    opt.progress = [](std::size_t i, std::size_t n, const std::string& name) {
      std::fprintf(stderr, "\rchecking %zu/%zu %s", i + 1, n, name.c_str());
      if (i + 1 == n) std::fputs("\n", stderr);
    };
  }
  VerifyResult r;
  std::string error;
  // False means the check could not be carried out, which exits with 1. Altered or missing
  // recordings are not errors here: they are part of the result and show in the table and its
  // status.
  if (!verify_recordings(argv[optind], opt, &r, &error)) {
    std::fprintf(stderr, "dashcam-verify: %s\n", error.c_str());
    return 1;
  }
  std::fputs(verify_table(r).c_str(), stdout);
  return r.status();
}
