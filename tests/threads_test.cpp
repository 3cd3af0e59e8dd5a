// Several threads using the library at once: each with its own sequence,
// loading (through the parallel reader for a large file), fingerprinting and
// logging; and several reading the images of one shared const sequence.  The
// results must equal one thread's; the ThreadSanitizer build checks that
// nothing is shared unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <thread>
#include <vector>

#include "duplicates/imageFingerprint.h"
#include "testSupport.h"
#include "texturedImage.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

std::atomic<int> warnings{0};
void countWarning(const char*) { warnings += 1; }

TEST(ThreadsTest, ThreadsLoadFingerprintAndLogAtOnce) {
  LoggerGuard restore;
  ScratchDir dir;
  // Large enough for the reader's pieces (8 MB and more).
  std::string big = "<ImageSequence dir=\"d\">\n";
  const int kNames = 200000;
  for (int i = 0; i < kNames; ++i) {
    big += "  <Image name=\"clip_" + std::to_string(i % 97) + "/frame_" +
           std::to_string(i) + ".png\"/>\n";
  }
  big += "</ImageSequence>\n";
  ASSERT_GE(big.size(), size_t{8} << 20);
  writeFile(dir.path("big.xml"), big);

  tbkImageSequence pictures;
  for (int i = 0; i < 12; ++i) {
    std::string name = std::to_string(i) + ".png";
    ASSERT_TRUE(cv::imwrite(dir.path(name), texturedImage(i % 5, 32)));
    pictures.appendName(name);
  }
  pictures.setDirectory(dir.path("") + "/");
  const std::vector<ImageFingerprint> alone = fingerprintSequence(pictures, 1);

  tbkLogger::setWarningCallback(countWarning);
  warnings = 0;
  constexpr int kThreads = 4;
  std::vector<size_t> loaded(kThreads);
  std::vector<std::vector<ImageFingerprint>> prints(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tbkImageSequence sequence;
      if (sequence.load(dir.path("big.xml"))) loaded[t] = sequence.size();
      // A file that is refused logs its warning through the logger.
      tbkImageSequence missing;
      missing.load(dir.path("missing.xml"));
      prints[t] = fingerprintSequence(pictures, 2);
      tbkLogger::logMessage(TBK_LOG_WARNING, "thread done");
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(loaded[t], size_t{kNames}) << t;
    ASSERT_EQ(prints[t].size(), alone.size()) << t;
    for (size_t i = 0; i < alone.size(); ++i) {
      EXPECT_EQ(prints[t][i].exact, alone[i].exact) << t << " " << i;
      EXPECT_EQ(prints[t][i].difference, alone[i].difference) << t << " " << i;
    }
  }
  EXPECT_GE(warnings, kThreads);
}

// Threads that share one const sequence each decode into their own image:
// every thread reads every image, starting at a different one, and gets what
// one thread reading them in turn got, with the same reasons for the files
// that are no images.
TEST(ThreadsTest, ThreadsReadImagesOfOneSharedSequence) {
  ScratchDir dir;
  tbkImageSequence pictures;
  for (int i = 0; i < 24; ++i) {
    std::string name = std::to_string(i) + ".png";
    ASSERT_TRUE(cv::imwrite(dir.path(name), texturedImage(i, 24 + i)));
    pictures.appendName(name);
  }
  writeFile(dir.path("text.png"), "not an image");
  pictures.appendName("text.png");
  pictures.appendName("gone.png");
  pictures.setDirectory(dir.path("") + "/");
  const tbkImageSequence& shared = pictures;

  const size_t n = shared.size();
  std::vector<cv::Mat> alone(n);
  std::vector<std::string> reasons(n);
  for (size_t i = 0; i < n; ++i) {
    alone[i] = shared.readImage(i, 0, reasons[i]);
  }
  ASSERT_FALSE(alone[0].empty()) << reasons[0];
  ASSERT_TRUE(alone[n - 1].empty());

  constexpr size_t kThreads = 4;
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (size_t k = 0; k < 3 * n; ++k) {
        const size_t i = (k + t * 7) % n;
        std::string problem;
        const cv::Mat image = shared.readImage(i, 0, problem);
        const bool same =
            problem == reasons[i] && image.size() == alone[i].size() &&
            (image.empty() || cv::norm(image, alone[i], cv::NORM_INF) == 0);
        if (!same) mismatches[t].push_back(std::to_string(i) + ": " + problem);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], std::vector<std::string>()) << t;
  }
}

}  // namespace

}  // namespace tobrik
