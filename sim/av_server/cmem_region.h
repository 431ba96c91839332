// The server's frame memory: the file behind the board's "/dev/cmem", whose
// byte offset is the physical address. The region [phys, phys + size) is
// mapped shared so that the recorder's mapping of the same range sees every
// frame written here.
//
// RAM backing: when <root>/dev is a tmpfs the file is made there. Otherwise,
// when /dev/shm is a tmpfs, the file is made there under a unique name and
// <root>/dev/cmem becomes a symlink to it; both are removed at exit, and a
// stale pair left by a killed server is removed at the next start. As a last
// resort the file is an ordinary file in <root>/dev.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace avsim {

class CmemRegion {
 public:
  CmemRegion() = default;
  ~CmemRegion();
  CmemRegion(const CmemRegion&) = delete;
  CmemRegion& operator=(const CmemRegion&) = delete;

  // phys must be page aligned. false with a message on failure.
  bool create(std::uint32_t phys, std::size_t size, std::string* error);
  void destroy();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::uint32_t phys() const { return phys_; }
  // Where the bytes really are (the symlink's target, or the file itself).
  const std::string& backing_path() const { return backing_; }

 private:
  void destroy_files();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint32_t phys_ = 0;
  std::string link_;     // the board's dev/cmem
  std::string backing_;  // the file holding the bytes
};

}  // namespace avsim
