#include "io/sequenceWriter.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "base/atomicFile.h"
#include "testSupport.h"
#include "tobrik/tbkImageSequence.h"

// Short writes, as a signal, a pipe or a quota can give them: while
// shortWriteLimit is not 0, each writev() of the process takes at most that
// many bytes.  Defined here, it stands in for the C library's in the whole
// test program; unarmed it passes every call on unchanged.
namespace {
std::atomic<size_t> shortWriteLimit{0};
std::atomic<int> shortWrites{0};
}  // namespace

extern "C" ssize_t writev(int fd, const struct iovec* pieces, int count) {
  const size_t limit = shortWriteLimit.load();
  size_t total = 0;
  for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
  if (limit == 0 || total <= limit) {
    return ::syscall(SYS_writev, fd, pieces, count);
  }
  std::vector<iovec> cut;
  for (int i = 0, left = static_cast<int>(limit); i < count && left > 0; ++i) {
    iovec piece = pieces[i];
    piece.iov_len = std::min(piece.iov_len, static_cast<size_t>(left));
    left -= static_cast<int>(piece.iov_len);
    cut.push_back(piece);
  }
  ++shortWrites;
  return ::syscall(SYS_writev, fd, cut.data(), static_cast<int>(cut.size()));
}

namespace tobrik {

namespace {

using tobrik::NameRange;
using tobrik::SequenceWriter;

// Names that need escaping, so that kept lines are checked byte for byte;
// `unfit` names XML cannot carry at the given indices.
tbkImageSequence namesFor(size_t count, const std::vector<size_t>& unfit = {}) {
  tbkImageSequence names;
  for (size_t i = 0; i < count; ++i) {
    bool bad = std::find(unfit.begin(), unfit.end(), i) != unfit.end();
    names.appendName(bad ? "bad\x02" + std::to_string(i)
                         : "c/i&" + std::to_string(i) +
                               (i % 3 == 0 ? "\t\"<" : ""));
  }
  return names;
}

// The sequence the file of `ranges` stands for, built name by name.
tbkImageSequence sequenceOf(const tbkImageSequence& source,
                            const std::vector<NameRange>& ranges,
                            const std::string& directory) {
  tbkImageSequence file;
  file.setDirectory(directory);
  for (const NameRange& range : ranges) {
    for (size_t i = range.first; i < std::min(range.last, source.size()); ++i) {
      for (uint32_t t = 0; t < range.times; ++t) {
        file.appendName(source.nameView(i));
      }
    }
  }
  return file;
}

// Kept stretches of one name each, on every other name from the first:
// kept lines and lines formatted on the way alternate.
std::vector<NameRange> everyOtherName(size_t count) {
  std::vector<NameRange> kept;
  for (size_t i = 0; i < count; i += 2) kept.push_back(NameRange{i, i + 1, 1});
  return kept;
}

// Checks text(), storable() and write() of the file of `ranges` against the
// sequence it stands for; returns whether the file was refused.
bool checkFile(const SequenceWriter& writer, const tbkImageSequence& source,
               const std::vector<NameRange>& ranges,
               const std::string& directory, const std::string& what) {
  const tbkImageSequence expected = sequenceOf(source, ranges, directory);
  EXPECT_EQ(writer.text(ranges), expected.toXml()) << what;
  const std::string problem = writer.storable(ranges).message();
  EXPECT_EQ(problem, expected.storageProblem()) << what;
  ScratchDir dir;
  AtomicFile file;
  EXPECT_TRUE(file.open(dir.path("f.xml"))) << what;
  EXPECT_EQ(writer.write(ranges, file).message(),
            refusedAs(dir.path("f.xml"), problem))
      << what;
  if (!problem.empty()) return true;
  EXPECT_TRUE(file.commit()) << what;
  EXPECT_EQ(readFile(dir.path("f.xml")), expected.toXml()) << what;
  EXPECT_TRUE(writer.write(ranges, dir.path("g.xml")).ok()) << what;
  EXPECT_EQ(readFile(dir.path("g.xml")), expected.toXml()) << what;
  return false;
}

// Ranges that start and end inside kept stretches and outside them, cross
// from one to the next, repeat names, are empty or reach past the source.
TEST(SequenceWriterTest, AnyRangesGiveTheBytesOfTheSequenceTheyStandFor) {
  std::mt19937 random(20270105);
  int refused = 0, written = 0;
  for (int round = 0; round < 200; ++round) {
    const size_t count = random() % 40;
    std::vector<size_t> unfit;
    if (round % 4 == 0 && count > 0) unfit.push_back(random() % count);
    const tbkImageSequence source = namesFor(count, unfit);
    const std::string directory =
        round % 5 == 0 ? "" : (round % 17 == 0 ? "/d\xE9/" : "/d&/");
    SequenceWriter writer(source, directory);
    std::vector<NameRange> kept;
    for (size_t at = random() % 4; at < count; at += 1 + random() % 5) {
      const size_t last = std::min(count, at + 1 + random() % 6);
      kept.push_back(NameRange{at, last, 1});
      at = last;
    }
    if (round % 3 != 0) writer.keepLines(kept);
    std::vector<NameRange> ranges;
    for (int r = static_cast<int>(random() % 6); r > 0; --r) {
      const size_t first = random() % (count + 3);
      ranges.push_back(NameRange{first, first + random() % 12,
                                 static_cast<uint32_t>(random() % 4)});
    }
    const std::string what = "round " + std::to_string(round);
    (checkFile(writer, source, ranges, directory, what) ? refused : written)++;
    for (const NameRange& range : ranges) {
      EXPECT_EQ(writer.linesSize(range.first, range.last) + writer.frameSize(),
                writer.text({NameRange{range.first, range.last, 1}}).size())
          << what;
    }
  }
  EXPECT_GT(refused, 0) << "the fixture must hold both kinds of file";
  EXPECT_GT(written, 0) << "the fixture must hold both kinds of file";
}

// Every other name kept: a file of all of them alternates kept lines with
// lines formatted on the way, more pieces than one gathered write takes, and
// repeated lines make more still.
TEST(SequenceWriterTest, ManyPiecesMixingKeptAndFormattedLines) {
  const size_t count = 5000;
  const tbkImageSequence source = namesFor(count);
  SequenceWriter writer(source, "/d/");
  writer.keepLines(everyOtherName(count));
  checkFile(writer, source, {NameRange{0, count, 1}}, "/d/", "once each");
  checkFile(
      writer, source,
      {NameRange{3, 2000, 2}, NameRange{1000, count, 3}, NameRange{0, 10, 1}},
      "/d/", "repeated");
}

// Many kept stretches of one name each, with a name between them that is
// not kept: a file that passes over 0 to 1,000 stretches at a time, in
// order, starting on kept names and on names between them, gives the
// sequence's bytes (the lookup of the stretch searches on from the last one
// it found, in doubling steps that must stay within the stretches).
TEST(SequenceWriterTest, RangesThatPassOverManyKeptStretchesInOrder) {
  const size_t count = 6000;
  const tbkImageSequence source = namesFor(count);
  SequenceWriter writer(source, "/d/");
  writer.keepLines(everyOtherName(count));
  for (size_t offset : {0, 1}) {
    std::vector<NameRange> ranges;
    size_t at = offset;
    for (size_t skip : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 100, 1000, 6}) {
      if (at >= count) break;
      ranges.push_back(NameRange{at, at + 3, skip % 3 == 0 ? 2u : 1u});
      at += 3 + 2 * skip;
    }
    ranges.push_back(NameRange{count - 1, count, 1});
    checkFile(writer, source, ranges, "/d/",
              "starting at " + std::to_string(offset));
  }
}

// Enough kept names that they are formatted on several threads, in chunks
// that cut through the kept stretches; the refusal names the first unfit
// name by its index in the file.
TEST(SequenceWriterTest, LargeKeptStretchesAndTheIndexOfAnUnfitName) {
  const size_t count = 250000;
  const tbkImageSequence source = namesFor(count, {180001});
  SequenceWriter writer(source, "/d/");
  writer.keepLines({NameRange{0, 70000, 1}, NameRange{70000, 200000, 1},
                    NameRange{210000, count, 1}});
  checkFile(writer, source,
            {NameRange{60000, 130000, 1}, NameRange{205000, count, 2}}, "/d/",
            "fine");
  const std::vector<NameRange> unfit{NameRange{0, 10, 1},
                                     NameRange{180000, 180002, 3}};
  EXPECT_EQ(writer.storable(unfit).message(),
            "name 13 \"bad\\x02180001\" cannot be stored in XML (byte 3 is "
            "the control byte 0x02)");
  checkFile(writer, source, unfit, "/d/", "unfit");
}

// A short gathered write is resumed at the first byte it did not take: in
// the middle of a piece, at a piece's end, or after several pieces, also in
// a list longer than one system call takes.
TEST(SequenceWriterTest, ShortWritesAreResumedWhereTheyStopped) {
  const size_t count = 3000;
  const tbkImageSequence source = namesFor(count);
  SequenceWriter writer(source, "/d/");
  writer.keepLines(everyOtherName(count));
  const std::vector<NameRange> ranges{NameRange{0, count, 1},
                                      NameRange{10, 400, 2}};
  const std::string expected = sequenceOf(source, ranges, "/d/").toXml();
  for (size_t limit : {1, 2, 7, 16, 61, 300}) {
    ScratchDir dir;
    shortWrites = 0;
    shortWriteLimit = limit;
    const Status written = writer.write(ranges, dir.path("f.xml"));
    shortWriteLimit = 0;
    EXPECT_EQ(written.message(), "") << "at most " << limit << " bytes a call";
    EXPECT_GT(shortWrites.load(), 0) << "at most " << limit << " bytes a call";
    EXPECT_EQ(readFile(dir.path("f.xml")), expected)
        << "at most " << limit << " bytes a call";
  }
}

}  // namespace

}  // namespace tobrik
