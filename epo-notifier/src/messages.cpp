// The message lines of epo-notifier.
#include "messages.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/system.h"

namespace qf::epo {
namespace {

std::mutex gMessages;  // the provider callback may report from the agent's thread
// Stays null while no debug log is open; every writer checks it under gMessages.
FILE* gDebugLog = nullptr;

void WriteLine(FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  // Each line is flushed at once, so it reaches the stream without waiting for the program's end.
  std::fflush(out);
}

}  // namespace

void OpenDebugLog() {
  const char* path = std::getenv("EPO_NOTIFIER_DEBUG");
  if (path == nullptr || *path == '\0') return;
  {
    std::lock_guard<std::mutex> lock(gMessages);
    // A second call keeps the log already open.
    if (gDebugLog != nullptr) return;
    // Opened for appending; the 'e' flag is glibc's close-on-exec.
    gDebugLog = std::fopen(path, "ab+e");
    if (gDebugLog == nullptr) return;
    WriteLine(gDebugLog, "\r\n**************************************\r\n");
  }
  // Called after the lock is released: EpoMessage takes gMessages itself, and std::mutex cannot be
  // locked twice by one thread.
  EpoMessage("epo-notifier debug-logging started");
}

void CloseDebugLog() {
  std::lock_guard<std::mutex> lock(gMessages);
  if (gDebugLog != nullptr) std::fclose(gDebugLog);
  gDebugLog = nullptr;
}

void EpoMessage(const std::string& text) {
  // The line is built before taking the lock, so other writers wait only for the writing.
  const std::string line = qf::platform::ctime_text(std::time(nullptr)) + ": " + text + "\r\n";
  std::lock_guard<std::mutex> lock(gMessages);
  WriteLine(stderr, line);
  if (gDebugLog != nullptr) WriteLine(gDebugLog, line);
}

void EpoConsole(const std::string& text) {
  std::lock_guard<std::mutex> lock(gMessages);
  WriteLine(stdout, text);
}

}  // namespace qf::epo
