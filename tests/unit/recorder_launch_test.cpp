// How the simulated board starts a recorder through a wrapper program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/recorder_launch.h"

namespace {

// Each row is parsed afresh: a refused text must name its cause in the error, an accepted one must
// yield an absolute program path followed by the other words unchanged.
TEST(RecorderWrapper, WordsAndProgramLookUp) {
  const struct {
    const char* text;
    bool ok;
    const char* first_ends;          // the resolved program (ok) or a word of the error
    std::vector<std::string> rest;   // the remaining words
  } cases[] = {
      {"", false, "empty", {}},
      {" \t ", false, "empty", {}},
      {"no-such-emulator-here -L /x", false, "no-such-emulator-here", {}},
      {"/no/such/dir/qemu-arm", false, "/no/such/dir/qemu-arm", {}},
      {"sh", true, "/sh", {}},                        // looked up in PATH
      {"  sh   -L   /usr/arm-linux-gnueabi ", true, "/sh", {"-L", "/usr/arm-linux-gnueabi"}},
      {"/bin/sh -c", true, "/bin/sh", {"-c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled beforehand, so that a failing parse that clears or partly fills the vector shows up.
    std::vector<std::string> words = {"left alone on failure"};
    std::string error;
    ASSERT_EQ(sim::parse_recorder_wrapper(c.text, &words, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.first_ends), std::string::npos) << error;
      EXPECT_EQ(words, std::vector<std::string>{"left alone on failure"});
      continue;
    }
    // Runs of blanks must not give empty words: the padded "sh" row yields 3, the program plus 2.
    // The check stops the test before words[0] is read from an empty vector.
    ASSERT_EQ(words.size(), 1 + c.rest.size());
    EXPECT_EQ(words[0].front(), '/') << words[0];
    const std::string end = c.first_ends;
    // Only the tail is compared, since the folder depends on PATH: "/usr/bin/sh" and "/bin/sh"
    // both end in "/sh".
    EXPECT_EQ(words[0].substr(words[0].size() - end.size()), end);
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()), c.rest);
  }
}

TEST(RecorderWrapper, AFileThatIsNoProgramIsRefused) {
  const std::string path = ::testing::TempDir() + "recorder-wrapper-text";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a program\n", f);
  std::fclose(f);
  // Without an execute bit the file exists but cannot be run, which sets this case apart from a
  // missing path.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  std::vector<std::string> words;
  std::string error;
  EXPECT_FALSE(sim::parse_recorder_wrapper(path + " -x", &words, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  std::remove(path.c_str());
}

TEST(RecorderWrapper, ArgumentVector) {
  EXPECT_EQ(sim::recorder_argv("/b/dashcam", {}), std::vector<std::string>{"/b/dashcam"});
  // The recorder comes after the wrapper's own options, so that qemu-arm takes it as the program
  // to run.
  EXPECT_EQ(sim::recorder_argv("/b/dashcam", {"/usr/bin/qemu-arm", "-L", "/usr/arm-linux-gnueabi"}),
            (std::vector<std::string>{"/usr/bin/qemu-arm", "-L", "/usr/arm-linux-gnueabi", "/b/dashcam"}));
}

}  // namespace
