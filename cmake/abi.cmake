# What the machine the build is for needs from the build: a library for
# 64-bit atomics, and 64-bit time_t and off_t on 32-bit machines.
#
# Sets DASHCAM_ATOMIC_LIBRARIES (empty where the compiler needs no library)
# and, on a 32-bit machine whose C library offers them, the compile
# definitions _FILE_OFFSET_BITS=64 and _TIME_BITS=64 for everything built.

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

# --- 64-bit atomics ----------------------------------------------------------
# ARMv5 has no instructions for them: GCC calls libatomic, which takes a lock.
# Such atomics are fine for counters, never for state a signal handler
# touches (see signal_safe_atomic in core/globals.h).
set(DASHCAM_ATOMIC_PROBE [=[
#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> counter{0};
int main() { counter.fetch_add(1); return static_cast<int>(counter.load() & 1u); }
]=])
check_cxx_source_compiles("${DASHCAM_ATOMIC_PROBE}" DASHCAM_ATOMICS_WITHOUT_LIBRARY)
set(DASHCAM_ATOMIC_LIBRARIES "")
if(NOT DASHCAM_ATOMICS_WITHOUT_LIBRARY)
  # libatomic lives beside the compiler's own libraries, not in the usual
  # library folders: ask the compiler where.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libatomic.so
                  OUTPUT_VARIABLE DASHCAM_LIBATOMIC_HINT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(hint_dir "")
  if(IS_ABSOLUTE "${DASHCAM_LIBATOMIC_HINT}")
    get_filename_component(hint_dir "${DASHCAM_LIBATOMIC_HINT}" DIRECTORY)
  endif()
  find_library(DASHCAM_LIBATOMIC NAMES atomic libatomic.so.1 HINTS ${hint_dir} NO_CMAKE_FIND_ROOT_PATH)
  if(NOT DASHCAM_LIBATOMIC)
    find_library(DASHCAM_LIBATOMIC NAMES atomic libatomic.so.1)
  endif()
  if(NOT DASHCAM_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics need libatomic, which the compiler ${CMAKE_CXX_COMPILER} does not have")
  endif()
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_LIBRARIES ${DASHCAM_LIBATOMIC})
  check_cxx_source_compiles("${DASHCAM_ATOMIC_PROBE}" DASHCAM_ATOMICS_WITH_LIBATOMIC)
  cmake_pop_check_state()
  if(NOT DASHCAM_ATOMICS_WITH_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics do not link, not even with ${DASHCAM_LIBATOMIC}")
  endif()
  set(DASHCAM_ATOMIC_LIBRARIES ${DASHCAM_LIBATOMIC})
  message(STATUS "64-bit atomics: ${DASHCAM_LIBATOMIC} (lock-based)")
endif()

# --- time_t and off_t on 32-bit machines ------------------------------------
# Debian 12's armel keeps a 32-bit time_t unless asked: the clock, file names
# and file times would go wrong on 2038-01-19. glibc 2.34 and later offer the
# 64-bit one with _TIME_BITS=64, which needs _FILE_OFFSET_BITS=64.
option(DASHCAM_TIME64 "On 32-bit machines, build with 64-bit time_t and off_t where the C library offers them" ON)
set(DASHCAM_TIME_BITS 64)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(DASHCAM_TIME_BITS 32)
  if(DASHCAM_TIME64)
    cmake_push_check_state(RESET)
    set(CMAKE_REQUIRED_DEFINITIONS -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)
    check_cxx_source_compiles([=[
#include <sys/types.h>
#include <ctime>
static_assert(sizeof(std::time_t) == 8 && sizeof(off_t) == 8);
int main() { return 0; }
]=] DASHCAM_HAVE_TIME64)
    cmake_pop_check_state()
    if(DASHCAM_HAVE_TIME64)
      add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
      set(DASHCAM_TIME_BITS 64)
    endif()
  endif()
  message(STATUS "32-bit machine: ${DASHCAM_TIME_BITS}-bit time_t")
endif()
