#include "common/decodeProgress.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

namespace tobrik {

namespace {

using Clock = std::chrono::steady_clock;

// A terminal is redrawn often; a log file gets a line now and then.
constexpr std::chrono::milliseconds kTerminalEvery(250);
constexpr std::chrono::seconds kLogEvery(5);

}  // namespace

std::string DecodeProgress::line(size_t done, size_t total, double seconds) {
  std::string text = "decoding images: " + std::to_string(done) + " of " +
                     std::to_string(total) + " done";
  if (seconds > 0 && done > 0) {
    const double rate = static_cast<double>(done) / seconds;
    char figures[96];
    std::snprintf(figures, sizeof figures, ", %.0f per second", rate);
    text += figures;
    if (done < total) {
      std::snprintf(figures, sizeof figures, ", about %.0f s left",
                    static_cast<double>(total - done) / rate);
      text += figures;
    }
  }
  return text;
}

DecodeProgress::DecodeProgress(size_t total, const std::atomic<size_t>& done,
                               std::FILE* stream)
    : total_(total),
      done_(done),
      stream_(stream),
      terminal_(::isatty(::fileno(stream)) == 1),
      start_(Clock::now()) {
  // Progress is a courtesy: where no thread can be had (a process or memory
  // limit), the pass goes on without it.
  try {
    thread_ = std::thread([this] {
      const auto every =
          terminal_
              ? std::chrono::duration_cast<Clock::duration>(kTerminalEvery)
              : std::chrono::duration_cast<Clock::duration>(kLogEvery);
      std::unique_lock<std::mutex> lock(mutex_);
      while (!wake_.wait_for(lock, every, [this] { return stopping_; })) {
        show(false);
      }
    });
  } catch (const std::system_error&) {
  }
}

DecodeProgress::~DecodeProgress() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (terminal_) show(true);
}

void DecodeProgress::show(bool last) {
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start_).count();
  std::string text = line(done_.load(), total_, seconds);
  if (terminal_) {
    // Blanks wipe the rest of a longer earlier line.
    std::fprintf(stream_, "\r%-78s%s", text.c_str(), last ? "\n" : "");
  } else {
    std::fprintf(stream_, "%s\n", text.c_str());
  }
  std::fflush(stream_);
}

}  // namespace tobrik
