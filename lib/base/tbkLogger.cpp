#include "tobrik/tbkLogger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

#include "base/utf8.h"

namespace {

// The level is read without the lock on every call (a suppressed message
// must cost one comparison); everything else is changed and used under
// `state`.  The lock is recursive because a callback may log again on its own
// thread: that message goes to the console, inside the same lock.
std::atomic<int> logLevel{TBK_LOG_MESSAGE};
std::recursive_mutex state;
std::ofstream logFile;
tbkLogCallback errorCallback = nullptr;
tbkLogCallback warningCallback = nullptr;
tbkLogCallback messageCallback = nullptr;
// Per thread: a callback running on another thread must not send this
// thread's messages to the console.
thread_local bool inCallback = false;

void writeFileLine(const char* marker, const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "-%02d:%02d:%02d", local.tm_hour,
                local.tm_min, local.tm_sec);
  // No flush: file lines are buffered, unlike console lines.
  logFile << stamp << marker << ' ' << message << '\n';
}

}  // namespace

void tbkLogger::logMessage(int level, const std::string& message) {
  if (level > logLevel.load(std::memory_order_relaxed)) return;

  char marker[4] = "---";
  switch (level) {
    case TBK_LOG_FATAL:
      marker[1] = '*';
      break;
    case TBK_LOG_ERROR:
      marker[1] = 'E';
      break;
    case TBK_LOG_WARNING:
      marker[1] = 'W';
      break;
    case TBK_LOG_DEBUG:
      marker[1] = 'D';
      break;
    default:
      break;
  }

  std::lock_guard<std::recursive_mutex> lock(state);
  if (logFile.is_open()) writeFileLine(marker, message);

  tbkLogCallback callback;
  std::ostream* console;
  if (level < TBK_LOG_WARNING) {
    callback = errorCallback;
    console = &std::cerr;
  } else if (level == TBK_LOG_WARNING) {
    callback = warningCallback;
    console = &std::cerr;
  } else {
    callback = messageCallback;
    console = &std::cout;
  }
  // A message logged from inside a callback goes to the console: handing it
  // to a callback again could recurse without end.
  if (callback != nullptr && !inCallback) {
    struct Entered {
      Entered() { inCallback = true; }
      ~Entered() { inCallback = false; }
    } entered;
    callback(message.c_str());
  } else {
    *console << marker << ' ' << message << std::endl;
  }

  if (level == TBK_LOG_FATAL) {
    if (logFile.is_open()) logFile.flush();
    std::abort();
  }
}

int tbkLogger::getLogLevel() {
  return logLevel.load(std::memory_order_relaxed);
}

void tbkLogger::openLogFile(const char* fileName, bool append) {
  std::lock_guard<std::recursive_mutex> lock(state);
  if (logFile.is_open()) logFile.close();
  logFile.clear();
  if (fileName == nullptr) return;
  logFile.open(fileName, append ? std::ios::out | std::ios::app
                                : std::ios::out | std::ios::trunc);
}

void tbkLogger::initialize(const char* fileName, bool append, int level) {
  std::lock_guard<std::recursive_mutex> lock(state);
  logLevel.store(level, std::memory_order_relaxed);
  openLogFile(fileName, append);
}

void tbkLogger::setErrorCallback(tbkLogCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(state);
  errorCallback = callback;
}

void tbkLogger::setWarningCallback(tbkLogCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(state);
  warningCallback = callback;
}

void tbkLogger::setMessageCallback(tbkLogCallback callback) {
  std::lock_guard<std::recursive_mutex> lock(state);
  messageCallback = callback;
}

tbkLogCallback tbkLogger::getErrorCallback() {
  std::lock_guard<std::recursive_mutex> lock(state);
  return errorCallback;
}

tbkLogCallback tbkLogger::getWarningCallback() {
  std::lock_guard<std::recursive_mutex> lock(state);
  return warningCallback;
}

tbkLogCallback tbkLogger::getMessageCallback() {
  std::lock_guard<std::recursive_mutex> lock(state);
  return messageCallback;
}

std::string tbkPrintable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t length = tobrik::utf8Length(text.substr(i));
    // C1 controls (U+0080 to U+009F, C2 80 to C2 9F) act on a terminal as
    // the C0 ones do: CSI alone starts an escape sequence on many.
    const bool control = length == 2 && c == 0xC2 &&
                         static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (length == 0 || control) {
      // A byte that starts no character is escaped alone; the bytes after
      // it are looked at afresh.
      const size_t bytes = control ? 2 : 1;
      for (size_t k = 0; k < bytes; ++k) {
        escape(static_cast<unsigned char>(text[i + k]));
      }
      i += bytes;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}
