#include "makeImageSequence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tbkImageSequence.h"
#include "tbkLogger.h"
#include "testSupport.h"

namespace {

class ImageTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d :
         {"t", "t/clip_b", "t/clip_a", "t/clip_a/deep", "t/.git", "t/Z"}) {
      ASSERT_EQ(::mkdir(dir_.path(d).c_str(), 0777), 0) << d;
    }
    for (const char* f :
         {"t/top.PNG", "t/clip_b/1.png", "t/clip_a/2.jpg", "t/clip_a/10.png",
          "t/clip_a/deep/x.Jpeg", "t/clip_a/notes.txt", "t/clip_a/._2.jpg",
          "t/.git/h.png", "t/Z/y.tif", "t/noext", "t/dot."}) {
      writeFile(dir_.path(f), "x");
    }
    // A loop and a link to a file.
    ASSERT_EQ(::symlink("..", dir_.path("t/clip_b/up").c_str()), 0);
    ASSERT_EQ(::symlink("1.png", dir_.path("t/clip_b/link.png").c_str()), 0);
  }
  ScratchDir dir_;
};

TEST_F(ImageTreeTest, WalkAndSortRules) {
  static const struct {
    const char* what;
    bool recursive;
    std::vector<std::string> extensions;
    std::vector<std::string> names;
  } cases[] = {
      {"default",
       true,
       {},
       {"Z/y.tif", "clip_a/10.png", "clip_a/2.jpg", "clip_a/deep/x.Jpeg",
        "clip_b/1.png", "clip_b/link.png", "top.PNG"}},
      {"flat", false, {}, {"top.PNG"}},
      {"own list", true, {"jpeg", "tif"}, {"Z/y.tif", "clip_a/deep/x.Jpeg"}},
  };
  for (const auto& c : cases) {
    tbkTreeScan scan;
    scan.recursive = c.recursive;
    scan.extensions = c.extensions;
    tbkImageSequence sequence;
    std::string error;
    ASSERT_TRUE(sequence.appendImageTree(dir_.path("t") + "//", scan, error))
        << c.what;
    EXPECT_EQ(namesOf(sequence), c.names) << c.what;
    EXPECT_EQ(sequence.getDirectory(), dir_.path("t") + "/") << c.what;
    EXPECT_TRUE(scan.unreadable.empty()) << c.what;
  }
}

TEST_F(ImageTreeTest, ToolWritesTheFileAndSaysWhatItFound) {
  MakeImageSequenceSettings settings;
  settings.imageDir = dir_.path("t/");
  settings.imageSeq = dir_.path("seq.xml");
  settings.extensions = {"png"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runMakeImageSequence(settings), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "--- found 4 images in 5 directories (png 4)\n--- wrote " +
                settings.imageSeq + ": 4 images\n");
  tbkImageSequence back;
  ASSERT_TRUE(back.load(settings.imageSeq));
  EXPECT_EQ(back.getDirectory(), dir_.path("t") + "/");
  EXPECT_EQ(namesOf(back),
            (std::vector<std::string>{"clip_a/10.png", "clip_b/1.png",
                                      "clip_b/link.png", "top.PNG"}));

  settings.extensions.clear();
  settings.globalPath = "/elsewhere";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runMakeImageSequence(settings), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "--- found 7 images in 5 directories (png 4, jpeg 1, jpg 1, tif "
            "1)\n-W- the images do not share one extension (png 4, jpeg 1, "
            "jpg 1, tif 1)\n--- wrote " +
                settings.imageSeq + ": 7 images\n");
  EXPECT_NE(readFile(settings.imageSeq).find("dir=\"/elsewhere\""),
            std::string::npos);
}

void callersCallback(const char*) {}

TEST_F(ImageTreeTest, ToolPutsBackTheCallersMessageCallback) {
  LoggerGuard restore;
  MakeImageSequenceSettings settings;
  settings.imageDir = dir_.path("t");
  settings.imageSeq = dir_.path("seq.xml");
  for (tbkLogCallback before : {&callersCallback, tbkLogCallback{nullptr}}) {
    tbkLogger::setMessageCallback(before);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMakeImageSequence(settings), 0);
    settings.imageDir = dir_.path("missing");  // and on the way out by error
    EXPECT_EQ(runMakeImageSequence(settings), 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tbkLogger::getMessageCallback(), before);
    settings.imageDir = dir_.path("t");
  }
}

TEST_F(ImageTreeTest, Errors) {
  writeFile(dir_.path("seq.xml"), "earlier");
  ASSERT_EQ(::mkdir(dir_.path("empty").c_str(), 0777), 0);
  static const struct {
    const char* what;
    const char* imageDir;
    const char* output;
    const char* error;  // after the scratch directory's path
  } cases[] = {
      {"missing", "none", "seq.xml",
       "cannot read image directory @/none: No such file or directory"},
      {"a file", "t/top.PNG", "seq.xml",
       "cannot read image directory @/t/top.PNG: Not a directory"},
      {"no image", "empty", "seq.xml",
       "no image found under @/empty (extensions: png, jpg, jpeg, jpe, bmp, "
       "dib, tif, tiff, webp, jp2, pbm, pgm, ppm, pnm, pxm, pfm, sr, ras, exr, "
       "hdr, pic)"},
      {"unwritable", "t", "t/top.PNG/seq.xml",
       "cannot write image sequence @/t/top.PNG/seq.xml: Not a directory"},
  };
  for (const auto& c : cases) {
    MakeImageSequenceSettings settings;
    settings.imageDir = dir_.path(c.imageDir);
    settings.imageSeq = dir_.path(c.output);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMakeImageSequence(settings), 1) << c.what;
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string expected = c.error;
    expected.replace(expected.find('@'), 1, dir_.path());
    EXPECT_NE(err.find("-E- " + expected + "\n"), std::string::npos)
        << c.what << ": " << err;
    EXPECT_EQ(readFile(dir_.path("seq.xml")), "earlier") << c.what;
  }
}

TEST_F(ImageTreeTest, UnreadableDirectoryIsWarnedAndSkipped) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ASSERT_EQ(::chmod(dir_.path("t/clip_a").c_str(), 0), 0);
  tbkTreeScan scan;
  tbkImageSequence sequence;
  std::string error;
  ASSERT_TRUE(sequence.appendImageTree(dir_.path("t"), scan, error));
  ::chmod(dir_.path("t/clip_a").c_str(), 0777);
  EXPECT_EQ(scan.unreadable, std::vector<std::string>{dir_.path("t/clip_a") +
                                                      ": Permission denied"});
  EXPECT_EQ(sequence.size(), 4u);
}

TEST(MakeImageSequenceArgsTest, OptionsAndUsage) {
  static const struct {
    std::vector<const char*> args;
    bool fits;
  } cases[] = {
      {{"d", "s.xml"}, true},
      {{"-flat", "-ext", "PNG,.jpg", "d", "s.xml"}, true},
      {{"d"}, false},
      {{"-unknown", "d", "s.xml"}, false},
      {{"-ext", "png,", "d", "s.xml"}, false},
      {{"-ext", "d", "s.xml"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"makeImageSequence"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    MakeImageSequenceSettings s;
    EXPECT_EQ(parseMakeImageSequenceArgs(static_cast<int>(argv.size()),
                                         argv.data(), s),
              c.fits)
        << ::testing::PrintToString(c.args);
  }
  MakeImageSequenceSettings s;
  const char* argv[] = {"m", "-ext", "PNG,.jpg", "d", "s.xml"};
  ASSERT_TRUE(parseMakeImageSequenceArgs(5, argv, s));
  EXPECT_EQ(s.extensions, (std::vector<std::string>{"png", "jpg"}));
}

}  // namespace
