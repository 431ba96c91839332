// config.ini lines and version.bin words from arbitrary bytes: nothing may
// read or write past a buffer, whatever the card holds.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "core/main_bb.h"
#include "platform/platform.h"

namespace {
std::string board_root() {
  static const std::string root = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "dashcam-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    std::filesystem::create_directories(templ + "/mnt/mmc/Torvanix/Config");
    platform::set_board_root(templ);
    return templ;
  }();
  return root;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string root = board_root();
  get_default_config();
  // config.ini arrives in chunks of at most 99 characters up to a line feed.
  size_t pos = 0;
  while (pos < size) {
    char chunk[100];
    size_t n = 0;
    while (pos < size && n < 99) {
      const char c = static_cast<char>(data[pos++]);
      chunk[n++] = c;
      if (c == '\n') break;
    }
    chunk[n] = '\0';
    config_elements(chunk);
  }
  {
    std::ofstream out(root + "/mnt/mmc/Torvanix/Config/version.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  VERSION_INFO info{};
  get_version_info(&info);
  // The texts must stay terminated within their fields.
  if (std::memchr(info.firmware_model, '\0', sizeof info.firmware_model) == nullptr) std::abort();
  if (std::memchr(info.firmware_language, '\0', sizeof info.firmware_language) == nullptr) std::abort();
  if (std::memchr(info.config_model, '\0', sizeof info.config_model) == nullptr) std::abort();
  return 0;
}
