/*
 * Keeps the newest 4096 trace entries in a deque under one mutex: adding to a full trace drops the
 * oldest, and a snapshot is a copy, so its reader needs no lock.
 */
#include <deque>
#include <mutex>

#include "platform/platform.h"

namespace platform {
namespace {
std::mutex g_trace_mutex;
std::deque<std::string> g_trace;
constexpr std::size_t kTraceMax = 4096;
}  // namespace

void trace_add(std::string entry) {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  if (g_trace.size() >= kTraceMax) g_trace.pop_front();
  g_trace.push_back(std::move(entry));
}

std::vector<std::string> trace_snapshot() {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  return {g_trace.begin(), g_trace.end()};
}

void trace_clear() {
  std::lock_guard<std::mutex> lock(g_trace_mutex);
  g_trace.clear();
}

}  // namespace platform
