// Taking over a C library call in the recorder program (host build): the
// hooks of host_write_hook.cpp and host_read_hook.cpp pass the call on to
// the next definition of it (the C library's, or a sanitizer's in front of
// it), looked up once.
#pragma once

#include <dlfcn.h>

#include <atomic>

namespace platform {

template <typename Fn>
Fn next_definition(std::atomic<Fn>& slot, const char* name) {
  Fn f = slot.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_release);
  }
  return f;
}

}  // namespace platform
