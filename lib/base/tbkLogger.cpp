#include "tbkLogger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

namespace {

int logLevel = TBK_LOG_MESSAGE;
std::ofstream logFile;
tbkLogCallback errorCallback = nullptr;
tbkLogCallback warningCallback = nullptr;
tbkLogCallback messageCallback = nullptr;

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
  if (level > logLevel) return;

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
  if (callback != nullptr) {
    callback(message.c_str());
  } else {
    *console << marker << ' ' << message << std::endl;
  }

  if (level == TBK_LOG_FATAL) std::abort();
}

int tbkLogger::getLogLevel() { return logLevel; }

void tbkLogger::openLogFile(const char* fileName, bool append) {
  if (logFile.is_open()) logFile.close();
  logFile.clear();
  if (fileName == nullptr) return;
  logFile.open(fileName, append ? std::ios::out | std::ios::app
                                : std::ios::out | std::ios::trunc);
}

void tbkLogger::initialize(const char* fileName, bool append, int level) {
  logLevel = level;
  openLogFile(fileName, append);
}

void tbkLogger::setErrorCallback(tbkLogCallback callback) {
  errorCallback = callback;
}

void tbkLogger::setWarningCallback(tbkLogCallback callback) {
  warningCallback = callback;
}

void tbkLogger::setMessageCallback(tbkLogCallback callback) {
  messageCallback = callback;
}
