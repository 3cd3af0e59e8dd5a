/*
 * Builds real directory trees on disk and checks what a walk over them lists, what the tool built
 * on that walk prints, returns and writes, and which arguments it takes. A walk puts the image
 * names into a tbkImageSequence and its side results, such as unreadable directories, into the
 * tbkTreeScan passed in; the tool turns both into messages, an exit status and a file that the
 * tests load back. Read failures come from swapping the directory reader for the length of a
 * scope. Very deep and random trees are held against a list worked out separately, by hand or by a
 * plain recursive lister.
 */
#include "makeImageSequence/makeImageSequence.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/directoryReader.h"
#include "testSupport.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

// The tree holds seven images by the default extensions: y.tif, 10.png, 2.jpg, x.Jpeg, 1.png,
// link.png and top.PNG. The counts in the tests rest on this, as does "5 directories", which are
// t, clip_a, clip_a/deep, clip_b and Z. The hidden .git and ._2.jpg, notes.txt, noext, "dot." and
// the link to a directory must stay out, so a new entry here changes many expectations.
class ImageTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before their children, since mkdir makes one level at a time.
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
    // The target is relative to the link's own directory, so it leads to t/clip_b/1.png. That
    // image is therefore listed twice, under both names.
    ASSERT_EQ(::symlink("1.png", dir_.path("t/clip_b/link.png").c_str()), 0);
  }
  ScratchDir dir_;
};

// Names sort by byte value over the whole relative path: "Z" comes before "clip_a" because
// capitals are lower, and "10.png" before "2.jpg" because '1' is below '2'. Extensions match in
// any letter case, while the listed name keeps its own.
TEST_F(ImageTreeTest, WalkAndSortRules) {
  static const struct {
    const char* what;
    bool recursive;
    // An empty list selects the default extensions.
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
    // A fresh sequence for each case, because the call appends to what is there.
    tbkImageSequence sequence;
    std::string error;
    // The two extra slashes check that the directory is stored with exactly one at its end,
    // whatever the caller typed.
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
  // Matches 10.png, 1.png, link.png and top.PNG, hence "png 4". All five directories still count,
  // also those without a match.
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

  // The second run reuses the settings and overwrites the first file. With the default extensions
  // the counts come in falling order and ties by name, so "png 4" leads and jpeg, jpg and tif
  // follow. Spellings are counted apart: jpeg and jpg are two extensions and help to bring on the
  // warning.
  settings.extensions.clear();
  // Replaces the directory recorded in the file; the images are still looked for under imageDir,
  // as the seven found show.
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

// Does nothing, as only its address matters: it is compared with what the logger holds after a
// run.
void callersCallback(const char*) {}

TEST_F(ImageTreeTest, ToolPutsBackTheCallersMessageCallback) {
  LoggerGuard restore;
  MakeImageSequenceSettings settings;
  settings.imageDir = dir_.path("t");
  settings.imageSeq = dir_.path("seq.xml");
  // Null is tried as well, so a run must also leave the logger without a callback if it had none.
  for (tbkLogCallback before : {&callersCallback, tbkLogCallback{nullptr}}) {
    tbkLogger::setMessageCallback(before);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMakeImageSequence(settings), 0);
    settings.imageDir = dir_.path("missing");  // and on the way out by error
    EXPECT_EQ(runMakeImageSequence(settings), 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tbkLogger::getMessageCallback(), before);
    // The settings outlive the pass, so the good directory has to be back before the next callback
    // is tried with a successful run.
    settings.imageDir = dir_.path("t");
  }
}

// Each row fails at another stage: opening the directory, finding nothing in it, or writing the
// result. In the messages '@' stands for the scratch directory, whose path is known only at run
// time.
TEST_F(ImageTreeTest, Errors) {
  // A marker that the failing runs must leave alone: a run may not empty or replace an earlier
  // result before it has a new one.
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
    // Looked for inside the output instead of compared with all of it, so other lines may stand
    // around the error. The newline in the search text makes sure that nothing follows the message
    // on its line.
    EXPECT_NE(err.find("-E- " + expected + "\n"), std::string::npos)
        << c.what << ": " << err;
    EXPECT_EQ(readFile(dir_.path("seq.xml")), "earlier") << c.what;
  }
}

// -exclude matches anywhere in the name, the path under the top with "/"
// between the parts; what it leaves out is counted, never listed, and no
// image for the extension counts either.
TEST_F(ImageTreeTest, ExcludeLeavesOutMatchingNames) {
  // In each row the names left plus the number excluded make seven. For "^clip_a/" four names stay
  // and three are excluded, though clip_a and its subdirectory are still walked, which is why the
  // directory count below is a constant 5.
  static const struct {
    const char* expression;
    std::vector<std::string> names;
    const char* counts;  // the summary's end
  } cases[] = {
      {"^clip_a/",
       {"Z/y.tif", "clip_b/1.png", "clip_b/link.png", "top.PNG"},
       "(png 3, tif 1); 3 excluded by -exclude"},
      // Partial: "deep" in the middle of the path; the directory is still
      // walked and counted.
      {"deep",
       {"Z/y.tif", "clip_a/10.png", "clip_a/2.jpg", "clip_b/1.png",
        "clip_b/link.png", "top.PNG"},
       "(png 4, jpg 1, tif 1); 1 excluded by -exclude"},
      // Names as written (top.PNG), not lowered; "/" only between parts.
      {"png$",
       {"Z/y.tif", "clip_a/2.jpg", "clip_a/deep/x.Jpeg", "top.PNG"},
       "(jpeg 1, jpg 1, png 1, tif 1); 3 excluded by -exclude"},
      {"^[^/]+$",
       {"Z/y.tif", "clip_a/10.png", "clip_a/2.jpg", "clip_a/deep/x.Jpeg",
        "clip_b/1.png", "clip_b/link.png"},
       "(png 3, jpeg 1, jpg 1, tif 1); 1 excluded by -exclude"},
      // A link is excluded by its own name, not its target's.
      {"link",
       {"Z/y.tif", "clip_a/10.png", "clip_a/2.jpg", "clip_a/deep/x.Jpeg",
        "clip_b/1.png", "top.PNG"},
       "(png 3, jpeg 1, jpg 1, tif 1); 1 excluded by -exclude"},
      {"nothing",
       {"Z/y.tif", "clip_a/10.png", "clip_a/2.jpg", "clip_a/deep/x.Jpeg",
        "clip_b/1.png", "clip_b/link.png", "top.PNG"},
       "(png 4, jpeg 1, jpg 1, tif 1); 0 excluded by -exclude"},
  };
  for (const auto& c : cases) {
    MakeImageSequenceSettings settings;
    settings.imageDir = dir_.path("t");
    settings.imageSeq = dir_.path("seq.xml");
    settings.exclude = c.expression;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMakeImageSequence(settings), 0) << c.expression;
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string summary = "--- found " + std::to_string(c.names.size()) +
                                " images in 5 directories " + c.counts + "\n";
    // Takes the first line only, as the warning about mixed extensions and the "wrote" line come
    // after it. Without any newline, find() gives npos, npos + 1 wraps to 0 and the empty string
    // fails the comparison.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), summary) << c.expression;
    tbkImageSequence back;
    ASSERT_TRUE(back.load(settings.imageSeq)) << c.expression;
    EXPECT_EQ(namesOf(back), c.names) << c.expression;
  }
}

// An expression RE2 refuses stops the run before the walk; one that leaves
// out every image is "no image found", saying how many it took.  Either
// way the earlier file stays.
TEST_F(ImageTreeTest, ExcludeErrors) {
  writeFile(dir_.path("seq.xml"), "earlier");
  // The last expression ignores letter case because names are matched as written: it has to take
  // top.PNG along with the three lower-case names to reach the four excluded.
  static const struct {
    const char* imageDir;
    const char* expression;
    std::vector<std::string> extensions;
    const char* error;
  } cases[] = {
      {"t",
       "clip_(a",
       {},
       "invalid -exclude expression \"clip_(a\": missing ): clip_(a"},
      // Checked first: a mistyped expression is named even for a missing
      // directory.
      {"none",
       "[z-a]",
       {},
       "invalid -exclude expression \"[z-a]\": invalid character class range: "
       "z-a"},
      {"t",
       "\\.(?i:png)$",
       {"png"},
       "no image found under @/t (extensions: png); 4 excluded by -exclude"},
  };
  for (const auto& c : cases) {
    MakeImageSequenceSettings settings;
    settings.imageDir = dir_.path(c.imageDir);
    settings.imageSeq = dir_.path("seq.xml");
    settings.exclude = c.expression;
    settings.extensions = c.extensions;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMakeImageSequence(settings), 1) << c.expression;
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string expected = c.error;
    // Two of the messages carry no path, and replace() at npos would throw std::out_of_range.
    if (expected.find('@') != std::string::npos) {
      expected.replace(expected.find('@'), 1, dir_.path());
    }
    // The whole output is compared, so a run refused here may print neither a summary nor a
    // warning besides the error.
    EXPECT_EQ(err, "-E- " + expected + "\n") << c.expression;
    EXPECT_EQ(readFile(dir_.path("seq.xml")), "earlier") << c.expression;
  }
}

TEST_F(ImageTreeTest, UnreadableDirectoryIsWarnedAndSkipped) {
  // Permission bits do not stop root, so clip_a would be listed in full and the expectations below
  // could not hold.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ASSERT_EQ(::chmod(dir_.path("t/clip_a").c_str(), 0), 0);
  tbkTreeScan scan;
  tbkImageSequence sequence;
  std::string error;
  ASSERT_TRUE(sequence.appendImageTree(dir_.path("t"), scan, error));
  ::chmod(dir_.path("t/clip_a").c_str(), 0777);
  // One entry is enough for the whole branch: clip_a/deep is never reached, so it is not reported
  // on its own.
  EXPECT_EQ(scan.unreadable, std::vector<std::string>{dir_.path("t/clip_a") +
                                                      ": Permission denied"});
  // Seven less 10.png, 2.jpg and deep/x.Jpeg.
  EXPECT_EQ(sequence.size(), 4u);
}

// Puts `reader` in place of the system's directory reader while it lives.
class ReaderSwap {
 public:
  // replaceDirectoryReader() hands back the reader it replaces, which is kept for the destructor.
  // Swaps that overlap undo themselves in reverse order, as locals do.
  explicit ReaderSwap(DirectoryReader reader)
      : before_(replaceDirectoryReader(std::move(reader))) {}
  ~ReaderSwap() { replaceDirectoryReader(std::move(before_)); }
  // A copy would put the old reader back a second time.
  ReaderSwap(const ReaderSwap&) = delete;
  ReaderSwap& operator=(const ReaderSwap&) = delete;

 private:
  DirectoryReader before_;
};

// Follows links and gives 0 when the path cannot be examined.
ino_t inodeOf(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A reader is given a descriptor and no path, so a directory is recognised by its inode number.
// Such numbers are unique within one file system, which is enough for a tree made in one scratch
// directory.
bool isDirectory(int fd, ino_t inode) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && info.st_ino == inode;
}

// The system's reader, but every entry without its type, as on file
// systems that do not store it.
int readWithoutTypes(int fd, const DirectoryVisitor& visit) {
  // DT_UNKNOWN makes the walk find out itself what each entry is. The status of the real read is
  // passed on unchanged.
  return readDirectoryEntries(
      fd, [&](const char* name, unsigned char) { visit(name, DT_UNKNOWN); });
}

// The system's reader, but the read of the directory `inode` fails with EIO
// after its first two entries.
DirectoryReader failingIn(ino_t inode) {
  // The inode is captured by value, as the returned reader lives on after this function ends.
  return [inode](int fd, const DirectoryVisitor& visit) {
    if (!isDirectory(fd, inode)) return readDirectoryEntries(fd, visit);
    int seen = 0;
    // Reads to the end but passes on two entries at most. Which two depends on the file system's
    // order, so the tests may not expect any particular one; they expect that what was seen before
    // the failure is dropped.
    readDirectoryEntries(fd, [&](const char* name, unsigned char type) {
      if (seen++ < 2) visit(name, type);
    });
    return EIO;
  };
}

TEST_F(ImageTreeTest, ReadFaultsLeaveTheDirectoryOutAndSayWhy) {
  const std::vector<std::string> all = {
      "Z/y.tif",      "clip_a/10.png",   "clip_a/2.jpg", "clip_a/deep/x.Jpeg",
      "clip_b/1.png", "clip_b/link.png", "top.PNG"};
  // Not static, unlike the other tables: the inode belongs to the tree of this very test.
  const struct {
    const char* what;
    DirectoryReader reader;
    std::vector<std::string> names;
    std::vector<std::string> unreadable;  // after the scratch directory
  } cases[] = {
      {"no entry types: links to files are still listed",
       readWithoutTypes,
       all,
       {}},
      {"a read error inside clip_a: none of it, nor of its subdirectories",
       failingIn(inodeOf(dir_.path("t/clip_a"))),
       {"Z/y.tif", "clip_b/1.png", "clip_b/link.png", "top.PNG"},
       {"/t/clip_a: Input/output error"}},
  };
  for (const auto& c : cases) {
    // Ends with each pass, so the system's reader is back before the next row.
    ReaderSwap swap(c.reader);
    tbkTreeScan scan;
    tbkImageSequence sequence;
    std::string error;
    ASSERT_TRUE(sequence.appendImageTree(dir_.path("t"), scan, error))
        << c.what;
    EXPECT_EQ(namesOf(sequence), c.names) << c.what;
    std::vector<std::string> unreadable;
    for (const std::string& u : c.unreadable) {
      unreadable.push_back(dir_.path() + u);
    }
    EXPECT_EQ(scan.unreadable, unreadable) << c.what;
  }

  // The top directory itself: an error, as when it cannot be opened.
  ReaderSwap swap(failingIn(inodeOf(dir_.path("t"))));
  tbkTreeScan scan;
  tbkImageSequence sequence;
  std::string error;
  EXPECT_FALSE(sequence.appendImageTree(dir_.path("t"), scan, error));
  // The walk gives the bare reason; the tool puts "cannot read image directory" and the path in
  // front of it.
  EXPECT_EQ(error, "Input/output error");
  // The entries passed on before the failure must not be left in the sequence.
  EXPECT_EQ(sequence.size(), 0u);
}

TEST_F(ImageTreeTest, ToolSaysTheListIsIncomplete) {
  MakeImageSequenceSettings settings;
  settings.imageDir = dir_.path("t");
  settings.imageSeq = dir_.path("seq.xml");
  {
    // The inner block ends this swap and so gives back the system's reader before the second swap
    // below takes its place.
    ReaderSwap swap(failingIn(inodeOf(dir_.path("t/clip_a"))));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runMakeImageSequence(settings), kIncompleteListing);
    // Three directories are counted: t, clip_b and Z. The failed clip_a is not among them, and
    // clip_a/deep is never reached. The images left are 1.png, link.png and top.PNG, hence "png
    // 3", and y.tif.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "-W- cannot read directory " + dir_.path("t/clip_a") +
                  ": Input/output error; skipped\n--- found 4 images in 3 "
                  "directories (png 3, tif 1)\n-W- the images do not share "
                  "one extension (png 3, tif 1)\n--- wrote " +
                  dir_.path("seq.xml") + ": 4 images\n");
  }
  tbkImageSequence back;
  ASSERT_TRUE(back.load(settings.imageSeq));
  EXPECT_EQ(back.size(), 4u) << "what could be read is written";

  // Now the top directory fails. Nothing can be listed, so this is an error and the marker must
  // survive, whereas a failure further down still writes what was found.
  writeFile(settings.imageSeq, "earlier");
  ReaderSwap swap(failingIn(inodeOf(dir_.path("t"))));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runMakeImageSequence(settings), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "-E- cannot read image directory " + dir_.path("t") +
                ": Input/output error\n");
  EXPECT_EQ(readFile(settings.imageSeq), "earlier");
}

// Makes `depth` directories "d", each inside the one before, under `top`
// (through descriptors, as a walk must), with the image "i<k>.png" at each
// depth k in `images`.
void makeChain(const std::string& top, int depth,
               const std::vector<int>& images) {
  // An ASSERT in a helper returns from the helper alone, so the calling test goes on even if the
  // chain is not complete.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int k = 1; k <= depth; ++k) {
    ASSERT_EQ(::mkdirat(fd, "d", 0777), 0) << k;
    // The child is opened before its parent is closed, so at most two directories are open at
    // once. The check comes after the close, so that a failure leaves no descriptor behind.
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0) << k;
    fd = next;
    if (std::find(images.begin(), images.end(), k) != images.end()) {
      std::string name = "i" + std::to_string(k) + ".png";
      ::close(::openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0666));
    }
  }
  ::close(fd);
}

// Removes what makeChain() made (and the images), deepest first.
void removeChain(const std::string& top, int depth) {
  std::string path = top;
  // Builds the full path to the deepest directory first; the loop below then shortens it level by
  // level, because rmdir needs an empty directory.
  for (int k = 1; k <= depth; ++k) path += "/d";
  for (int k = depth; k >= 1; --k) {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        // The child "d" is already gone by now, so regular files are all that is left to delete.
        if (entry->d_type == DT_REG) {
          ::unlink((path + "/" + entry->d_name).c_str());
        }
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
    // Drops one "/d", two characters: "top/d/d" becomes "top/d".
    path.resize(path.size() - 2);
  }
}

// Runs `body` on a thread whose stack is `bytes` large, and waits for it.
void onSmallStack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  // Fails for sizes below the system's minimum, and on some systems for those that are not a
  // multiple of the page size.
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer that pthread_create takes; the
  // task travels through the void pointer.
  auto run = [](void* task) -> void* {
    (*static_cast<const std::function<void()>*>(task))();
    return nullptr;
  };
  // The thread gets a pointer to the caller's object, without a copy. It stays valid because the
  // join below comes before this function returns.
  ASSERT_EQ(::pthread_create(&thread, &attributes, run,
                             const_cast<std::function<void()>*>(&body)),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
}

// A thousand levels, under a descriptor limit of 48 and on a stack of 256
// KB: a walk that keeps every parent open, or recurses, loses the images
// below the limit or overflows the stack.
TEST(DeepTreeTest, EveryLevelListedWithFewDescriptorsAndASmallStack) {
  constexpr int kDepth = 1000;
  ScratchDir dir;
  // Images lie at the first level, at 40, just under the limit of 48 descriptors, far beyond it at
  // 500, and at the very bottom.
  makeChain(dir.path(), kDepth, {1, 40, 500, kDepth});
  writeFile(dir.path("z.png"), "");
  std::vector<std::string> expected;
  std::string prefix;
  for (int k = 1; k <= kDepth; ++k) {
    prefix += "d/";
    if (k == 1 || k == 40 || k == 500 || k == kDepth) {
      expected.push_back(prefix + "i" + std::to_string(k) + ".png");
    }
  }
  expected.push_back("z.png");
  // Since 'd' is below 'i', deeper images sort first: i1000, i500, i40, i1 and then z.png.
  std::sort(expected.begin(), expected.end());

  // The results are declared outside the thread's body and checked at the end, so a failed check
  // cannot return before the limit is restored and the chain removed.
  tbkTreeScan scan;
  tbkImageSequence sequence;
  bool walked = false;
  std::string error;
  rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit few = before;
  // Lowers the soft limit alone; the hard one stays, so the process may raise the soft one again
  // without privileges.
  few.rlim_cur = 48;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  onSmallStack(256 << 10, [&] {
    walked = sequence.appendImageTree(dir.path(), scan, error);
  });
  ::setrlimit(RLIMIT_NOFILE, &before);
  removeChain(dir.path(), kDepth);

  ASSERT_TRUE(walked) << error;
  EXPECT_EQ(namesOf(sequence), expected);
  EXPECT_EQ(scan.unreadable, std::vector<std::string>());
  // The thousand levels and the top directory.
  EXPECT_EQ(scan.directoriesVisited, size_t{kDepth + 1});
}

// The listing rules, as simply as they can be said, on the real tree.
void modelListing(const std::string& path, const std::string& prefix,
                  std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  // The names are collected and the directory closed before descending, so the recursion holds no
  // descriptor for its parents.
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(dir))
    entries.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : entries) {
    // Also skips "." and "..", without which the recursion would not end.
    if (name[0] == '.') continue;
    const std::string full = path + "/" + name;
    struct stat info;
    // lstat does not follow links, so a link to a directory is not taken for one and loops are
    // never entered.
    if (::lstat(full.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      modelListing(full, prefix + name + "/", names);
      continue;
    }
    // Overwrites info with the target's data. The next check then judges the target: a link to a
    // file passes, one to a directory is dropped, and one to nowhere already fails here.
    if (S_ISLNK(info.st_mode) && ::stat(full.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    // The last dot counts: "h.png.txt" has the extension txt, and "e." an empty one that matches
    // nothing.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(c));
    if (extension == "png" || extension == "jpg")
      names.push_back(prefix + name);
  }
}

// Random trees with deep chains (past the descriptors the walk keeps, so it
// climbs back through reopened directories), links to files, directories
// and nowhere, hidden entries, odd bytes and letter cases: the walk, with
// and without entry types, lists what the model lists.
TEST(DeepTreeTest, RandomTreesListAsTheModelDoes) {
  // The tag is put in front of these, so ".g.png" becomes for example "7.g.png", which is not
  // hidden. Directory names take it at the end and ".hidden7" stays hidden. The index below is
  // taken modulo the length of each list, so a new entry needs a new modulus.
  static const char* const kFiles[] = {
      "a.png", "B.PNG",  "c.jpg",     "d.tar.gz",     "e.",
      "f",     ".g.png", "h.png.txt", "\xc3\xa9.Jpg", "\xff.png"};
  static const char* const kDirs[] = {"x", "Y", "z z", ".hidden", "\xfe"};
  // The fixed seed and the plain modulo give the same trees on every run, so a failing round can
  // be repeated.
  std::mt19937 random(19);
  for (int round = 0; round < 12; ++round) {
    ScratchDir dir;
    std::vector<std::string> directories = {dir.path("t")};
    ASSERT_EQ(::mkdir(directories[0].c_str(), 0777), 0);
    int made = 0;
    while (made < 40) {
      // Hidden directories and the ends of chains can be picked too, so images also land under
      // hidden parents and chains can grow from chains.
      const std::string parent = directories[random() % directories.size()];
      // Each step has its own number, which keeps the names made in one directory apart.
      const std::string tag = std::to_string(made++);
      switch (random() % 6) {
        case 0:
        case 1:
          writeFile(parent + "/" + tag + kFiles[random() % 10], "");
          break;
        case 2: {
          std::string sub = parent + "/" + kDirs[random() % 5] + tag;
          ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
          directories.push_back(sub);
          break;
        }
        case 3: {  // a chain of 17 to 40 levels with an image at its end
          std::string sub = parent;
          for (int k = 17 + static_cast<int>(random() % 24); k > 0; --k) {
            sub += "/" + tag;
            ASSERT_EQ(::mkdir(sub.c_str(), 0777), 0);
          }
          writeFile(sub + "/deep.png", "");
          directories.push_back(sub);
          break;
        }
        case 4:  // to a file that may or may not be there
          ::symlink(("../" + tag + "a.png").c_str(),
                    (parent + "/" + tag + "l.png").c_str());
          ::symlink((tag + "x.png").c_str(),
                    (parent + "/" + tag + "m.jpg").c_str());
          // Made after the link "m.jpg" that points to it; symlink does not ask for its target. By
          // the time of the walk the link leads to a file and is listed by its own name and
          // extension.
          writeFile(parent + "/" + tag + "x.png", "");
          break;
        // An image's name on a link to a directory, which must be neither listed nor entered.
        default:
          ::symlink("..", (parent + "/" + tag + "up.png").c_str());
          break;
      }
    }
    std::vector<std::string> expected;
    modelListing(dir.path("t"), "", expected);
    std::sort(expected.begin(), expected.end());
    for (bool types : {true, false}) {
      // The second pass hides the entry types, and both passes are held to the same list.
      ReaderSwap swap(types ? DirectoryReader() : readWithoutTypes);
      tbkTreeScan scan;
      scan.extensions = {"png", "jpg"};
      tbkImageSequence sequence;
      std::string error;
      ASSERT_TRUE(sequence.appendImageTree(dir.path("t"), scan, error));
      EXPECT_EQ(namesOf(sequence), expected)
          << "round " << round << (types ? "" : ", without entry types");
      EXPECT_TRUE(scan.unreadable.empty()) << "round " << round;
    }
  }
}

TEST_F(ImageTreeTest, OutputThatIsAListedImageIsRefused) {
  ASSERT_EQ(
      ::symlink(dir_.path("t/Z/y.tif").c_str(), dir_.path("to-y.xml").c_str()),
      0);
  // A hard link has a path of its own and is no symbolic link to resolve, so the output can be
  // matched to the image only by the identity of the file.
  ASSERT_EQ(::link(dir_.path("t/clip_a/10.png").c_str(),
                   dir_.path("hard.xml").c_str()),
            0);
  static const struct {
    const char* what;
    const char* output;
    const char* input;  // null: written, status 0
  } cases[] = {
      {"an image in the tree", "t/top.PNG", "t/top.PNG"},
      {"an image listed twice, once through a link", "t/clip_b/1.png",
       "t/clip_b/1.png"},
      {"a link outside to an image", "to-y.xml", "t/Z/y.tif"},
      {"a hard link to an image", "hard.xml", "t/clip_a/10.png"},
      {"an existing file that is not an image", "t/clip_a/notes.txt", nullptr},
      // Last: once written, it is an image of the tree.
      {"an image name that is not there yet", "t/new.png", nullptr},
  };
  for (const auto& c : cases) {
    MakeImageSequenceSettings settings;
    settings.imageDir = dir_.path("t") + "/";
    settings.imageSeq = dir_.path(c.output);
    // Used only for the refused rows, whose output exists beforehand.
    const std::string before = readFile(settings.imageSeq);
    ::testing::internal::CaptureStderr();
    int status = runMakeImageSequence(settings);
    std::string err = ::testing::internal::GetCapturedStderr();
    if (c.input == nullptr) {
      EXPECT_EQ(status, 0) << c.what << ": " << err;
      tbkImageSequence back;
      EXPECT_TRUE(back.load(settings.imageSeq)) << c.what;
      // Seven also for new.png: the walk is over before the file is created, so the sequence does
      // not list itself as an eighth image.
      EXPECT_EQ(back.size(), 7u) << c.what << ": listed before written";
      continue;
    }
    EXPECT_EQ(status, 1) << c.what;
    // Names the output as the caller gave it and the listed image it collides with. For 1.png,
    // which link.png reaches too, the plain name is given, which is also first in order.
    EXPECT_EQ(err, "-E- " + settings.imageSeq + " is the input " +
                       dir_.path(c.input) + "\n")
        << c.what;
    EXPECT_EQ(readFile(settings.imageSeq), before) << c.what;
  }
}

TEST_F(ImageTreeTest, LongExtensionsMatch) {
  writeFile(dir_.path("t/clip_b/scan.Sixteen_Letters"), "x");
  MakeImageSequenceSettings settings;
  // Goes through the parser so that both steps are checked together: it lowers "PNG", and the walk
  // lowers the names it compares.
  const char* argv[] = {"m", "-ext", "sixteen_letters,PNG", "t", "s.xml"};
  ASSERT_TRUE(parseMakeImageSequenceArgs(5, argv, settings));
  tbkTreeScan scan;
  scan.extensions = settings.extensions;
  tbkImageSequence sequence;
  std::string error;
  ASSERT_TRUE(sequence.appendImageTree(dir_.path("t"), scan, error));
  EXPECT_EQ(namesOf(sequence),
            (std::vector<std::string>{
                "clip_a/10.png", "clip_b/1.png", "clip_b/link.png",
                "clip_b/scan.Sixteen_Letters", "top.PNG"}));
}

// The messages are in the shared command-line table test.
TEST(MakeImageSequenceArgsTest, ExtensionsThatCanNeverMatchAreRefused) {
  // The longest extension a listed name can have: one character before the dot, since a leading
  // dot would hide the file, then the dot and the rest. With a NAME_MAX of 255 that is 253; one
  // more character cannot occur in a file name.
  const std::string longest(NAME_MAX - 2, 'x');
  // One leading dot is dropped, so ".png" is accepted while "..png" still has a dot. An extension
  // begins after the last dot, so one with a dot inside, such as tar.gz, cannot match, and a file
  // name holds no slash.
  static const struct {
    std::string value;
    bool fits;
  } cases[] = {
      {"png,tar.gz", false}, {"..png", false}, {"png/", false},
      {".png", true},        {longest, true},  {longest + "x", false},
  };
  for (const auto& c : cases) {
    const char* argv[] = {"m", "-ext", c.value.c_str(), "d", "s.xml"};
    MakeImageSequenceSettings s;
    EXPECT_EQ(parseMakeImageSequenceArgs(5, argv, s), c.fits) << c.value;
  }
}

TEST(MakeImageSequenceArgsTest, OptionsAndUsage) {
  // An option without its value takes the next argument: in "-ext d s.xml" the d becomes the
  // extension and only one of the two paths is left. The trailing comma in "png," leaves an empty
  // extension, which is refused.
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
      {{"-exclude", "^raw/", "d", "s.xml"}, true},
      {{"-exclude", "d", "s.xml"}, false},
  };
  for (const auto& c : cases) {
    // The first element is the program's name, which the parser does not count as an argument.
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
  // Lowered, without the leading dot, and in the order given.
  EXPECT_EQ(s.extensions, (std::vector<std::string>{"png", "jpg"}));
}

}  // namespace

}  // namespace tobrik
