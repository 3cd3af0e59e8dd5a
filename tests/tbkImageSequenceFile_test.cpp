/*
 * Checks how tbkImageSequence turns into XML and back, as text and as files, down to exact bytes,
 * messages and refusals. The writing tests compare toXml() and write() with literal text and often
 * load the result again. The loading tests look at names, directory and status; for large or split
 * input, readSequenceText() with one piece gives the answer that the other ways must match. Logger
 * settings and armed read faults outlast a single load, so tests that change them hold a
 * LoggerGuard or disarm the fault afterwards.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/sequenceText.h"
#include "testSupport.h"
#include "tobrik/tbkImageSequence.h"
#include "tobrik/tbkLogger.h"

namespace tobrik {

namespace {

using Names = std::vector<std::string>;

// A new sequence has the directory "." and writes it even without images. An empty name is written
// as an empty attribute, so it keeps its place, and ">" and UTF-8 bytes pass unescaped.
TEST(ImageSequenceWriteTest, GoldenText) {
  tbkImageSequence sequence;
  EXPECT_EQ(sequence.toXml(),
            "<ImageSequence\n"
            "  dir=\".\"\n"
            "  version=\"1.0\">\n"
            "</ImageSequence>\n");
  sequence.setDirectory("/data/set 1/");
  sequence.appendName("clip_00001/frame_0000001.png");
  sequence.appendName("");
  sequence.appendName("caf\xc3\xa9 >.png");
  EXPECT_EQ(sequence.toXml(),
            "<ImageSequence\n"
            "  dir=\"/data/set 1/\"\n"
            "  version=\"1.0\">\n"
            "  <Image name=\"clip_00001/frame_0000001.png\"/>\n"
            "  <Image name=\"\"/>\n"
            "  <Image name=\"caf\xc3\xa9 >.png\"/>\n"
            "</ImageSequence>\n");
}

// Tab, line feed and carriage return become character references because an XML parser turns the
// raw characters in an attribute value into spaces. The apostrophe stays as it is, since values
// stand in double quotes, and "&amp;" becomes "&amp;amp;" so that it reads back as the five
// characters it was.
TEST(ImageSequenceWriteTest, EscapesWhatXmlCannotCarryAndReadsItBack) {
  static const struct {
    const char* name;
    const char* written;
  } cases[] = {
      {"a&b.png", "a&amp;b.png"},
      {"<x>", "&lt;x>"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"tab\there", "tab&#9;here"},
      {"line\nfeed\r", "line&#10;feed&#13;"},
      {"it's", "it's"},
      {"&amp;", "&amp;amp;"},
      {"&&&", "&amp;&amp;&amp;"},
  };
  for (const auto& c : cases) {
    tbkImageSequence sequence;
    sequence.setDirectory(c.name);
    sequence.appendName(c.name);
    std::string value = std::string("\"") + c.written + "\"";
    std::string xml = sequence.toXml();
    EXPECT_EQ(xml, "<ImageSequence\n  dir=" + value +
                       "\n  version=\"1.0\">\n  <Image name=" + value +
                       "/>\n</ImageSequence>\n")
        << c.name;
    tbkImageSequence back;
    ASSERT_TRUE(back.loadFromString(xml)) << c.name;
    EXPECT_EQ(namesOf(back), Names{c.name});
    // Loading puts a "/" behind the directory, which writing did not: "a&b.png" comes back as
    // "a&b.png/".
    EXPECT_EQ(back.getDirectory(), std::string(c.name) + "/");
  }
}

TEST(ImageSequenceWriteTest, EscapesAtEveryPositionOfLongNames) {
  // Names are scanned a word at a time; a special byte must be found in any
  // place of a word and of the tail, and near-misses (bytes 14, '#', '%')
  // must pass.
  static const struct {
    char byte;
    // The bytes 0x01 and 0xFF come out unchanged: toXml() escapes but does not refuse, which is
    // left to storageProblem() and write().
    const char* written;
  } cases[] = {
      {'&', "&amp;"},  {'<', "&lt;"},   {'"', "&quot;"},  {'\t', "&#9;"},
      {'\n', "&#10;"}, {'\r', "&#13;"}, {'\x01', "\x01"}, {'\x0e', "\x0e"},
      {'#', "#"},      {'%', "%"},      {'\xff', "\xff"},
  };
  for (const auto& c : cases) {
    // Each byte is tried at 1 + 2 + ... + 20 = 210 places. With words of 8 bytes, length 20 is two
    // words and a tail of 4; for '&' at place 1 of length 3 the expected name is "x&amp;x".
    for (size_t length = 1; length <= 20; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::string name(length, 'x');
        name[at] = c.byte;
        std::string written = std::string(at, 'x') + c.written +
                              std::string(length - at - 1, 'x');
        tbkImageSequence sequence;
        sequence.setDirectory("");
        sequence.appendName(name);
        EXPECT_EQ(sequence.toXml(),
                  "<ImageSequence\n  version=\"1.0\">\n  <Image "
                  "name=\"" +
                      written + "\"/>\n</ImageSequence>\n")
            << "byte " << int(c.byte) << ", length " << length << ", at " << at;
      }
    }
  }
}

TEST(ImageSequenceWriteTest, FileMatchesTextAndRoundTrips) {
  ScratchDir dir;
  tbkImageSequence sequence;
  sequence.setDirectory("/images");
  // Enough names to pass several write buffers and read chunks.
  for (int i = 0; i < 60000; ++i) {
    // Every thousandth name holds "&", 60 in all, so escaping happens amid long runs of plain
    // names: number 1000 is "clip_30/frame_1000&.png".
    sequence.appendName("clip_" + std::to_string(i % 97) + "/frame_" +
                        std::to_string(i) + (i % 1000 == 0 ? "&.png" : ".png"));
  }
  std::string path = dir.path("seq.xml");
  ASSERT_TRUE(sequence.write(path));
  EXPECT_EQ(readFile(path), sequence.toXml());

  tbkImageSequence back;
  back.load(path);
  EXPECT_EQ(back.getDirectory(), "/images/");
  EXPECT_EQ(namesOf(back), namesOf(sequence));
  // Each load and write of the same file adds one "/".
  ASSERT_TRUE(back.write(path));
  tbkImageSequence again;
  again.load(path);
  EXPECT_EQ(again.getDirectory(), "/images//");
}

// Name indices and byte positions in the reasons count from 0: in {"a", "b\x01c"} the bad name is
// number 1 and its bad byte is number 1. Bytes that are not valid text appear as \x escapes, while
// U+FFFF is well-formed UTF-8 and so is shown raw, yet XML still excludes it.
TEST(ImageSequenceWriteTest, RefusesWhatXmlCannotCarryAndKeepsTheFile) {
  static const struct {
    const char* what;
    std::string directory;
    // In the first case the control byte and the "c" after it are separate literals, since a hex
    // escape would take in the "c" as one more digit.
    std::vector<std::string> names;
    const char* reason;
  } cases[] = {
      {"control byte",
       "/d/",
       {"a",
        "b\x01"
        "c"},
       "name 1 \"b\\x01c\" cannot be stored in XML (byte 1 is the control "
       "byte 0x01)"},
      {"Latin-1 name",
       "/d/",
       {"caf\xe9.png"},
       "name 0 \"caf\\xE9.png\" cannot be stored in XML (byte 3 (0xE9) is "
       "not UTF-8)"},
      {"cut UTF-8",
       "/d/",
       {"x\xc3"},
       "name 0 \"x\\xC3\" cannot be stored in XML (byte 1 (0xC3) is not "
       "UTF-8)"},
      {"surrogate",
       "/d/",
       {"\xed\xa0\x80"},
       "name 0 \"\\xED\\xA0\\x80\" cannot be stored in XML (byte 0 (0xED) is "
       "not UTF-8)"},
      {"U+FFFF",
       "/d/",
       {"\xef\xbf\xbf"},
       "name 0 \"\xef\xbf\xbf\" cannot be stored in XML (bytes 0 to 2 are "
       "U+FFFF, which XML excludes)"},
      {"directory",
       "/d\x1b/",
       {"a"},
       "the directory \"/d\\x1B/\" cannot be stored in XML (byte 2 is the "
       "control byte 0x1B)"},
  };
  ScratchDir dir;
  std::string path = dir.path("seq.xml");
  writeFile(path, "earlier");
  for (const auto& c : cases) {
    tbkImageSequence sequence;
    sequence.setDirectory(c.directory);
    for (const std::string& name : c.names) sequence.appendName(name);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(sequence.write(path)) << c.what;
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "-E- cannot write image sequence " + path + ": " + c.reason + "\n")
        << c.what;
    EXPECT_EQ(readFile(path), "earlier") << c.what;
  }
  tbkImageSequence fine;
  // A tab can be stored because it is written as a character reference, unlike the control bytes
  // refused above; two-byte and four-byte UTF-8 characters pass too.
  fine.appendName("tab\there, caf\xc3\xa9, \xf0\x9f\x93\xb7");
  EXPECT_EQ(fine.storageProblem(), "");
}

// The attribute has to be left out, not written empty: a document with dir="" loads with the
// directory "/", one without dir loads with "".
TEST(ImageSequenceWriteTest, EmptyDirectoryRoundTripsAsEmpty) {
  tbkImageSequence sequence;
  sequence.setDirectory("");
  sequence.appendName("a.png");
  EXPECT_EQ(sequence.toXml(),
            "<ImageSequence\n  version=\"1.0\">\n  <Image name=\"a.png\"/>\n"
            "</ImageSequence>\n");
  tbkImageSequence back;
  ASSERT_TRUE(back.loadFromString(sequence.toXml()));
  EXPECT_EQ(back.getDirectory(), "");
}

TEST(ImageSequenceWriteTest, FailedWriteLeavesTheEarlierFileAndNoTemporary) {
  ScratchDir dir;
  std::string path = dir.path("seq.xml");
  tbkImageSequence sequence;
  sequence.appendName("x");
  ASSERT_TRUE(sequence.write(path));
  const std::string earlier = readFile(path);
  // A directory in the way of the temporary file's name cannot be made by
  // mkstemp, but a read-only directory only stops a non-root user; a path
  // through a file stops everyone.
  EXPECT_FALSE(sequence.write(path + "/inner.xml"));
  EXPECT_EQ(readFile(path), earlier);
  tbkImageSequence listing;
  // The listing includes "." and "..", so three entries mean that seq.xml stands alone; a leftover
  // temporary file in this folder would be a fourth.
  listing.scanDirectory(dir.path(), "");
  EXPECT_EQ(namesOf(listing), (std::vector<std::string>{".", "..", "seq.xml"}));
}

// The status carries the cause whether the system, the parser or the check of the root element
// refused the file. The empty file name stands for the scratch folder itself, hence "Is a
// directory".
TEST(ImageSequenceLoadTest, StatusSaysWhy) {
  ScratchDir dir;
  writeFile(dir.path("wrong.xml"), "<other/>");
  writeFile(dir.path("empty.xml"), "");
  static const struct {
    const char* file;
    const char* reason;
  } cases[] = {
      {"missing.xml", "No such file or directory"},
      {"", "Is a directory"},
      {"empty.xml", "line 1, column 0: no element found"},
      {"wrong.xml", "the root element is \"other\", not \"ImageSequence\""},
  };
  {
    LoggerGuard restore;
    tbkLogger::setWarningCallback([](const char*) {});
    for (const auto& c : cases) {
      tbkImageSequence sequence;
      tbkLoadStatus status = sequence.load(dir.path(c.file));
      EXPECT_FALSE(status.accepted) << c.file;
      EXPECT_EQ(status.reason, c.reason) << c.file;
    }
  }
  tbkImageSequence sequence;
  // Lines count from 1 and columns from 0: "<ImageSequence>" takes columns 0 to 14 and "<Image
  // name='" 15 to 27, so the reference starts at 28.
  EXPECT_EQ(sequence
                .loadFromString("<ImageSequence><Image name='&#1;'/>"
                                "</ImageSequence>")
                .reason,
            "line 1, column 28: reference to invalid character number");
}

TEST(ImageSequenceWriteTest, FailureIsReportedWithPathAndReason) {
  ScratchDir dir;
  tbkImageSequence sequence;
  std::string path = dir.path("missing/seq.xml");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sequence.write(path));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "-E- cannot write image sequence " + path +
                ": No such file or directory\n");
  // /dev/full is a Linux device that opens normally and answers writes with ENOSPC, so it reaches
  // a later failure than the missing folder does; systems without it skip this part.
  if (exists("/dev/full")) {
    sequence.appendName("x");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(sequence.write("/dev/full"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "-E- cannot write image sequence /dev/full: No space left on "
              "device\n");
  }
}

// The directory gains a "/" whenever dir is present, even when it is empty; without dir it becomes
// "". Element and attribute names match in any letter case, but a closing tag must still repeat
// its opening tag exactly, as XML demands.
TEST(ImageSequenceLoadTest, AcceptedDocuments) {
  static const struct {
    const char* what;
    std::string text;
    const char* directory;
    // An Image without a name yields "" so that the indices of later images hold. To XML, dir and
    // DIR are two attributes, so the pair is well-formed, and the first one given counts. An Image
    // below another element adds nothing: "deep" and "g" are absent from the expected names.
    Names names;
  } cases[] = {
      {"plain",
       "<ImageSequence dir=\"/d\" version=\"1.0\"><Image name=\"a\"/>"
       "<Image name=\"b\"/></ImageSequence>",
       "/d/",
       {"a", "b"}},
      {"no attributes, no children", "<ImageSequence/>", "", {}},
      {"empty dir", "<ImageSequence dir=\"\"/>", "/", {}},
      {"letter case",
       "<imageSEQUENCE DIR='x'><IMAGE NAME='a'/><image Name='b'/>"
       "</imageSEQUENCE>",
       "x/",
       {"a", "b"}},
      {"first attribute wins",
       "<ImageSequence dir='1' DIR='2'><Image name='a' "
       "NAME='b'/></ImageSequence>",
       "1/",
       {"a"}},
      {"Image without name keeps its place",
       "<ImageSequence><Image/><Image file='x'/><Image "
       "name='c'/></ImageSequence>",
       "",
       {"", "", "c"}},
      {"only direct Image children count",
       "<ImageSequence><Other name='o'/><Image name='a'>text<Image "
       "name='deep'/>"
       "</Image><Group><Image name='g'/></Group><Image "
       "name='b'/></ImageSequence>",
       "",
       {"a", "b"}},
      {"entities and character references",
       "<ImageSequence><Image name='&amp;&lt;&gt;&quot;&apos;'/>"
       "<Image name='&#65;&#x42;&#233;&#x1F600;'/></ImageSequence>",
       "",
       {"&<>\"'", "AB\xc3\xa9\xf0\x9f\x98\x80"}},
      {"prolog and epilog",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- made by hand -->\n"
       "<?tool run?>\n<!DOCTYPE ImageSequence>\n"
       "<ImageSequence><Image name='a'/></ImageSequence>\n<!-- end --><?pi?>\n",
       "",
       {"a"}},
      {"byte-order mark",
       "\xef\xbb\xbf<ImageSequence><Image name='a'/></ImageSequence>",
       "",
       {"a"}},
      {"internal entity",
       "<!DOCTYPE ImageSequence [<!ENTITY e 'ex'>]>"
       "<ImageSequence><Image name='&e;.png'/></ImageSequence>",
       "",
       {"ex.png"}},
  };
  for (const auto& c : cases) {
    tbkImageSequence sequence;
    ASSERT_TRUE(sequence.loadFromString(c.text)) << c.what;
    EXPECT_EQ(sequence.getDirectory(), c.directory) << c.what;
    EXPECT_EQ(namesOf(sequence), c.names) << c.what;
  }
}

// Each refused text must leave both the held name and the default directory. In the truncated
// document, images a and b are complete before the error, so names may join the sequence only once
// the whole document has been accepted.
TEST(ImageSequenceLoadTest, RejectedDocumentsLeaveTheSequenceAlone) {
  static const struct {
    const char* what;
    // In the last case entity a has 10 characters and each of b to i repeats the one before 10
    // times, so &i; would grow to 10^9 characters from less than 1 kB of text; a refusal is
    // expected.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only white space", " \n"},
      {"truncated after some Images",
       "<ImageSequence dir='d'><Image name='a'/><Image name='b'/><Ima"},
      {"missing end tag", "<ImageSequence><Image name='a'/>"},
      {"other root", "<Sequence><Image name='a'/></Sequence>"},
      {"second root", "<ImageSequence/><ImageSequence/>"},
      {"lone ampersand", "<ImageSequence><Image name='a&b'/></ImageSequence>"},
      {"undeclared entity",
       "<ImageSequence><Image name='&nope;'/></ImageSequence>"},
      {"raw less-than", "<ImageSequence><Image name='a<b'/></ImageSequence>"},
      {"not XML", "just some text"},
      {"billion laughs",
       "<!DOCTYPE l [<!ENTITY a 'aaaaaaaaaa'>"
       "<!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
       "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'>"
       "<!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>"
       "<!ENTITY e '&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;'>"
       "<!ENTITY f '&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;'>"
       "<!ENTITY g '&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;'>"
       "<!ENTITY h '&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;'>"
       "<!ENTITY i '&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;'>]>"
       "<ImageSequence><Image name='&i;'/></ImageSequence>"},
  };
  for (const auto& c : cases) {
    tbkImageSequence sequence;
    sequence.appendName("kept");
    EXPECT_FALSE(sequence.loadFromString(c.text)) << c.what;
    EXPECT_EQ(namesOf(sequence), Names{"kept"}) << c.what;
    EXPECT_EQ(sequence.getDirectory(), ".") << c.what;
  }
}

TEST(ImageSequenceLoadTest, ExternalEntitiesAreNeverRead) {
  ScratchDir dir;
  std::string secret = dir.path("secret.txt");
  writeFile(secret, "SECRET");
  writeFile(dir.path("ext.dtd"), "<!ENTITY leak 'SECRET'>");
  // XML forbids a reference to an external entity in an attribute value, so the first text puts it
  // in element content. The second takes the declaration from an external DTD; that entity has its
  // text in the declaration itself and may therefore stand in a name.
  const std::string texts[] = {
      "<!DOCTYPE ImageSequence [<!ENTITY leak SYSTEM 'file://" + secret +
          "'>]><ImageSequence><Image name='a'>&leak;</Image></ImageSequence>",
      "<!DOCTYPE ImageSequence SYSTEM 'file://" + dir.path("ext.dtd") +
          "'><ImageSequence><Image name='&leak;'/></ImageSequence>",
  };
  for (const std::string& text : texts) {
    tbkImageSequence sequence;
    // The outcome of the load is left open: a refusal and an acceptance both pass as long as no
    // name holds the text of the file.
    sequence.loadFromString(text);
    for (const std::string& name : namesOf(sequence)) {
      EXPECT_EQ(name.find("SECRET"), std::string::npos) << text;
    }
  }
}

// Where the DTD is not all read (an external subset, a parameter entity),
// expat drops references to entities it has not seen declared from attribute
// values; a name or directory that used one is refused, naming it.
TEST(ImageSequenceLoadTest, EntitiesOnlyAnUnreadDtdCouldDeclareAreRefused) {
  // This DOCTYPE takes 39 characters and "<ImageSequence>" 15, so the Image tag starts at column
  // 54. The position in the reason is that of the tag whose attribute used the entity, not of the
  // reference itself.
  const std::string external = "<!DOCTYPE ImageSequence SYSTEM 'x.dtd'>";
  // References inside declared entities count too: e is declared, but its text uses &inner;, so
  // the reason names inner. The DOCTYPE's 65 characters and the root tag's 15 give column 80.
  static const struct {
    const char* what;
    std::string text;
    const char* reason;  // null: accepted with `name`
    // The name E&<&&u; shows that "&u;" in a finished value need not come from a reference: e
    // gives "E&", then come "<" and "&", and &#x26; followed by "u;" gives the plain characters
    // "&u;".
    const char* name;
  } cases[] = {
      {"in a name", external + "<ImageSequence><Image name='a&undef;b'/>",
       "line 1, column 54: undefined entity \"undef\" (an external DTD, "
       "which could declare it, is never read)",
       nullptr},
      {"in dir", external + "\n<ImageSequence dir='d&u;'/>",
       "line 2, column 0: undefined entity \"u\" (an external DTD, which "
       "could declare it, is never read)",
       nullptr},
      {"through a declared entity",
       "<!DOCTYPE ImageSequence SYSTEM 'x.dtd' [<!ENTITY e 'x&inner;y'>]>"
       "<ImageSequence><Image name='&e;'/></ImageSequence>",
       "line 1, column 80: undefined entity \"inner\" (an external DTD, "
       "which could declare it, is never read)",
       nullptr},
      {"declared after a parameter entity, so not read",
       "<!DOCTYPE ImageSequence [<!ENTITY % p SYSTEM 'p.ent'> %p; "
       "<!ENTITY e 'E'>]><ImageSequence><Image name='&e;'/></ImageSequence>",
       "line 1, column 90: undefined entity \"e\" (an external DTD, which "
       "could declare it, is never read)",
       nullptr},
      {"not the first name attribute",
       external + "<ImageSequence><Image NAME='&u;' name='b'/></ImageSequence>",
       "line 1, column 54: undefined entity \"u\" (an external DTD, which "
       "could declare it, is never read)",
       nullptr},
      {"declared, predefined and character references",
       "<!DOCTYPE ImageSequence SYSTEM 'x.dtd' [<!ENTITY e 'E&amp;'>]>"
       "<ImageSequence><Image name='&e;&lt;&#38;&#x26;u;'/></ImageSequence>",
       nullptr, "E&<&&u;"},
      {"only in other attributes and text",
       external + "<ImageSequence><Image name='a' other='&u;'>&t;</Image>"
                  "</ImageSequence>",
       nullptr, "a"},
  };
  for (const auto& c : cases) {
    tbkImageSequence sequence;
    const tbkLoadStatus status = sequence.loadFromString(c.text);
    if (c.reason == nullptr) {
      EXPECT_TRUE(status.accepted) << c.what << ": " << status.reason;
      EXPECT_EQ(namesOf(sequence), Names{c.name}) << c.what;
    } else {
      EXPECT_FALSE(status.accepted) << c.what;
      // The first text also lacks its closing root tag; the entity comes earlier and is what gets
      // reported.
      EXPECT_EQ(status.reason, c.reason) << c.what;
      EXPECT_EQ(sequence.size(), 0u) << c.what;
    }
  }
}

// The UTF-16 form of a text whose characters all lie below U+0100.
std::string utf16(const std::string& latin1, bool bigEndian) {
  std::string out;
  for (char c : latin1) {
    char high = 0;
    // Braces build the pair from a list of characters, so the zero byte is kept: 0xE9 becomes 00
    // E9 in big-endian order and E9 00 in little-endian order.
    out += bigEndian ? std::string{high, c} : std::string{c, high};
  }
  return out;
}

// Without a byte-order mark the encoding has to show in the first character: "<" is 3C 00 or 00
// 3C. The byte 0xE9 of the text stands for U+00E9 and comes back as the two UTF-8 bytes C3 A9.
TEST(ImageSequenceLoadTest, Utf16LoadsLikeUtf8) {
  const std::string document =
      "<ImageSequence dir='d'><Image name='caf\xe9.png'/></ImageSequence>";
  static const struct {
    const char* what;
    bool bigEndian;
    const char* bom;
  } cases[] = {
      {"little endian with BOM", false, "\xff\xfe"},
      {"big endian with BOM", true, "\xfe\xff"},
      {"little endian without BOM", false, ""},
      {"big endian without BOM", true, ""},
  };
  for (const auto& c : cases) {
    tbkImageSequence sequence;
    ASSERT_TRUE(sequence.loadFromString(c.bom + utf16(document, c.bigEndian)))
        << c.what;
    EXPECT_EQ(namesOf(sequence), Names{"caf\xc3\xa9.png"}) << c.what;
    EXPECT_EQ(sequence.getDirectory(), "d/") << c.what;
  }
}

// Loading adds to the names already held and keeps duplicates, so "first" appears twice; the
// directory is not merged but taken from the document.
TEST(ImageSequenceLoadTest, AppendsToHeldNamesAndReplacesDirectory) {
  tbkImageSequence sequence;
  sequence.appendName("first");
  ASSERT_TRUE(sequence.loadFromString(
      "<ImageSequence dir='/x'><Image name='a'/><Image name='first'/>"
      "</ImageSequence>"));
  EXPECT_EQ(namesOf(sequence), (Names{"first", "a", "first"}));
  EXPECT_EQ(sequence.getDirectory(), "/x/");
}

// The warning reads "is empty" alike for a missing file, an empty one, a malformed one and the
// folder itself; the actual cause is found only in the returned status.
TEST(ImageSequenceLoadTest, UnreadableFileWarnsOnlyWhenWarningsAreOn) {
  ScratchDir dir;
  writeFile(dir.path("empty.xml"), "");
  writeFile(dir.path("bad.xml"), "<ImageSequence><Image name='a'/>");
  for (const char* name : {"missing.xml", "empty.xml", "bad.xml", ""}) {
    std::string path = dir.path(name);
    tbkImageSequence sequence;
    ::testing::internal::CaptureStderr();
    sequence.load(path);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "-W- image sequence " + path + " is empty\n");
    EXPECT_EQ(sequence.size(), 0u) << name;
    EXPECT_EQ(sequence.getDirectory(), ".") << name;
    EXPECT_EQ(sequence.toXml(),
              "<ImageSequence\n  dir=\".\"\n  version=\"1.0\">\n"
              "</ImageSequence>\n");
  }
  // The loop above needs the logger in its default state, so the level is raised only after it;
  // the same failed load then prints nothing.
  LoggerGuard restore;
  tbkLogger::initialize(nullptr, false, TBK_LOG_ERROR);
  tbkImageSequence sequence;
  ::testing::internal::CaptureStderr();
  sequence.load(dir.path("missing.xml"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A file and the same bytes in memory read alike, down to how the end of the
// document is judged.
TEST(ImageSequenceLoadTest, FileAndMemoryReadAlike) {
  const std::string document =
      "<ImageSequence dir='d'><Image name='a'/></ImageSequence>";
  const std::string le = "\xff\xfe" + utf16(document, false);
  const std::string be = "\xfe\xff" + utf16(document, true);
  // UTF-16 units take two bytes, so the "x" after a carriage return is half a unit and the
  // document is refused, while "\r\0" alone is white space and fits. The literals with a zero byte
  // need the explicit length, or the string would end there.
  static const struct {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"UTF-16 LE, a CR and one odd byte at the end",
       le + std::string("\r\0x", 3), false},
      {"UTF-16 BE, a CR and one odd byte at the end",
       be + std::string("\0\rx", 3), false},
      {"UTF-16 LE, one odd byte at the end", le + "x", false},
      {"UTF-16 LE, a CR at the end", le + std::string("\r\0", 2), true},
      {"UTF-8, a CR at the end", document + "\r", true},
      {"UTF-8, a cut character at the end", document + "\xc3", false},
  };
  ScratchDir dir;
  LoggerGuard restore;
  tbkLogger::setWarningCallback([](const char*) {});
  for (const auto& c : cases) {
    writeFile(dir.path("seq.xml"), c.text);
    tbkImageSequence fromFile, fromText;
    const tbkLoadStatus file = fromFile.load(dir.path("seq.xml"));
    const tbkLoadStatus text = fromText.loadFromString(c.text);
    EXPECT_EQ(file.accepted, c.accepted) << c.what;
    EXPECT_EQ(text.accepted, c.accepted) << c.what;
    EXPECT_EQ(file.reason, text.reason) << c.what;
    EXPECT_EQ(namesOf(fromFile), namesOf(fromText)) << c.what;
  }
}

// A document of `count` images with `middle` between every tenth of them.
std::string documentWith(const std::string& head, const std::string& middle,
                         int count, const std::string& tail) {
  std::string text = head;
  for (int i = 0; i < count; ++i) {
    // Image 12 becomes "c1/f&amp;12.png": each name holds an entity reference, so it has to be
    // decoded and not just copied.
    text += "  <Image name=\"c" + std::to_string(i / 10) + "/f&amp;" +
            std::to_string(i) + ".png\"/>\n";
    // With count 300 the middle comes 30 times, after images 9, 19 and so on to 299, so the last
    // copy stands right before the tail.
    if (i % 10 == 9) text += middle;
  }
  return text + tail;
}

// Read in pieces, every document gives what one parser gives: the same
// names, directory and error, wherever the cuts fall.
TEST(ImageSequenceLoadTest, PiecesGiveWhatOneParserGives) {
  const std::string head = "<ImageSequence dir=\"/d\" version=\"1.0\">\n";
  const std::string end = "</ImageSequence>\n";
  // Several cases marked false hold something that a piece cannot judge without the text before
  // it: an Image inside a comment or CDATA section looks like a real one, a default from the
  // DOCTYPE gives <Image/> the name "dflt", and a declared ISO-8859-1 makes two characters of the
  // bytes C3 A9 where UTF-8 reads one.
  static const struct {
    const char* what;
    std::string text;
    bool cut;  // whether the pieces can stand in for one parse
  } cases[] = {
      {"plain", documentWith(head, "", 300, end), true},
      {"comments holding tags",
       documentWith(head, "<!-- <Image name='x'/> -->\n", 300, end), false},
      {"CDATA holding tags",
       documentWith(head, "<![CDATA[ <Image name='x'/> ]]>", 300, end), false},
      {"nested images",
       documentWith(head, "<Group><Image name='deep'/></Group>\n", 300, end),
       false},
      {"other elements and instructions",
       documentWith(head, "<Note a='1'/><?pi <Image?>\n", 300, end), false},
      {"an unnamed image", documentWith(head, "<Image/>\n", 300, end), true},
      {"lower-case tags",
       documentWith("<imagesequence dir='/e'>", "", 300, "</imagesequence>"),
       true},
      {"byte-order mark", documentWith("\xEF\xBB\xBF" + head, "", 300, end),
       true},
      {"a DOCTYPE with defaults",
       documentWith(
           "<!DOCTYPE ImageSequence [<!ATTLIST Image name CDATA 'dflt'>]>" +
               head,
           "<Image/>", 300, end),
       false},
      {"another encoding",
       documentWith("<?xml version='1.0' encoding='ISO-8859-1'?>" + head,
                    "<Image name='\xE9'/>", 300, end),
       false},
      // Bytes that read as UTF-8 too, as other characters.
      {"another encoding, valid UTF-8 bytes",
       documentWith("<?xml version='1.0' encoding='ISO-8859-1'?>" + head,
                    "<Image name='\xC3\xA9'/>", 300, end),
       false},
      {"truncated", documentWith(head, "", 300, "").substr(0, 5000), false},
      {"junk after the root",
       documentWith(head, "", 300, end + "<Image name='after'/>"), false},
      {"closed early",
       documentWith(head, "", 150, end) + documentWith("", "", 150, end),
       false},
      {"wrong root", documentWith("<Other>", "", 300, "</Other>"), false},
      {"mismatched tag", documentWith(head, "", 300, "</ImageSequenc>"), false},
      {"an undefined entity",
       documentWith(head, "<Image name='&bad;'/>", 300, end), false},
  };
  for (const auto& c : cases) {
    tbkImageSequence whole;
    std::string wholeDirectory;
    // This parse in one piece is the yardstick: the test proves that the ways of reading agree,
    // and lists no expected names of its own.
    const tbkLoadStatus one =
        readSequenceText(c.text, 1, 1, whole, wholeDirectory, nullptr, nullptr);
    for (unsigned pieces : {2u, 3u, 8u, 40u}) {
      tbkImageSequence names;
      std::string directory;
      bool inPieces = false;
      const tbkLoadStatus split = readSequenceText(
          c.text, pieces, 3, names, directory, &inPieces, nullptr);
      const std::string what =
          std::string(c.what) + ", " + std::to_string(pieces) + " pieces";
      EXPECT_EQ(split.accepted, one.accepted) << what;
      EXPECT_EQ(split.reason, one.reason) << what;
      // For a case marked false only the result is compared; inPieces is not judged, so either way
      // of reading passes.
      if (c.cut) {
        EXPECT_TRUE(inPieces) << what << ": read in pieces";
      }
      if (!one.accepted) continue;
      EXPECT_EQ(directory, wholeDirectory) << what;
      EXPECT_EQ(namesOf(names), namesOf(whole)) << what;
    }
  }
}

// Files large enough to be read in pieces, from the disk: the same names or
// the same error as one parser gives, the fallback included.
TEST(ImageSequenceLoadTest, LargeFilesReadAsOneParserReadsThem) {
  const std::string head = "<ImageSequence dir=\"/d\" version=\"1.0\">\n";
  // From image 100,000 on a line takes 42 bytes, and the whole comes to about 10 million bytes,
  // above the 8 MiB (8,388,608 bytes) the loop asks for; a much smaller count would fail there.
  const std::string body = documentWith(head, "", 250000, "");
  static const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"whole", body + "</ImageSequence>\n"},
      {"cut short", body},
      {"a comment across a cut",
       documentWith(head, "<!-- <Image name='x'/> -->", 250000,
                    "</ImageSequence>")},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    ASSERT_GT(c.text.size(), size_t{8} << 20) << c.what;
    writeFile(dir.path("big.xml"), c.text);
    tbkImageSequence whole;
    std::string directory;
    const tbkLoadStatus one =
        readSequenceText(c.text, 1, 1, whole, directory, nullptr, nullptr);
    LoggerGuard restore;
    tbkLogger::setWarningCallback([](const char*) {});
    tbkImageSequence loaded;
    // Unlike readSequenceText(), load() is given no number of pieces, and its result must not
    // depend on how it reads the file.
    const tbkLoadStatus status = loaded.load(dir.path("big.xml"));
    EXPECT_EQ(status.accepted, one.accepted) << c.what;
    EXPECT_EQ(status.reason, one.reason) << c.what;
    if (!one.accepted) continue;
    EXPECT_EQ(loaded.getDirectory(), directory) << c.what;
    EXPECT_EQ(loaded.size(), whole.size()) << c.what;
    EXPECT_EQ(namesOf(loaded), namesOf(whole)) << c.what;
  }
}

// The number of open file descriptors of the process.
size_t openDescriptors() {
  size_t count = 0;
  // The count takes in ".", ".." and the descriptor that opendir() itself opens. Callers compare
  // two counts, where these extras cancel out; a single count is too high by 3.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// A large file that is no sequence is refused from its start, with what one
// parser says there, before the rest is read: the memory for the whole file
// is never asked for (an armed allocation fault is never reached).
TEST(ImageSequenceLoadTest, LargeFileThatIsNoSequenceIsRefusedFromItsStart) {
  static const struct {
    const char* what;
    std::string start;
  } cases[] = {
      {"zeros", std::string(4096, '\0')},
      {"text", "just some text "},
      {"another root", "<Other>\n<Image name='a'/>\n"},
      {"a root that never closes its tag", "<ImageSequence dir='"},
  };
  ScratchDir dir;
  LoggerGuard restore;
  tbkLogger::setWarningCallback([](const char*) {});
  for (const auto& c : cases) {
    // Repeating the start up to 9 MiB puts the file above the 8 MiB that the other tests here
    // require of a large file.
    std::string large;
    while (large.size() < (size_t{9} << 20)) large += c.start;
    writeFile(dir.path("large.xml"), large);
    tbkImageSequence names;
    std::string directory;
    const tbkLoadStatus one =
        readSequenceText(large, 1, 1, names, directory, nullptr, nullptr);
    // The fault is armed only after the reference parse, so that parse cannot use it up.
    injectReadFault(ReadFault::outOfMemory, 1);
    tbkImageSequence sequence;
    const tbkLoadStatus status = sequence.load(dir.path("large.xml"));
    // Passing 0 disarms the fault and returns the count still left: 1 means that the load never
    // came to a point where it could fail, 0 that the fault happened.
    EXPECT_EQ(injectReadFault(ReadFault::outOfMemory, 0), 1) << c.what;
    EXPECT_FALSE(status.accepted) << c.what;
    EXPECT_EQ(status.reason, one.reason) << c.what;
  }
}

// Whatever fails inside the reader (memory, threads) ends as a refusal with
// the reason or, for the pieces of a large file, as what one parser gives;
// never as an exception, a lost descriptor or a half-changed sequence.
TEST(ImageSequenceLoadTest, FaultsEndAsRefusalsOrAsOneParser) {
  const std::string head = "<ImageSequence dir=\"/d\" version=\"1.0\">\n";
  const std::string large = documentWith(head, "", 250000, "</ImageSequence>");
  ASSERT_GT(large.size(), size_t{8} << 20);
  const std::string smallText = documentWith(head, "", 2, "</ImageSequence>");
  ScratchDir dir;
  writeFile(dir.path("large.xml"), large);
  writeFile(dir.path("small.xml"), smallText);
  tbkImageSequence whole;
  ASSERT_TRUE(whole.loadFromString(large));
  // The counts follow the order of the steps. Loading large.xml passes the file's memory (1), the
  // room for the pieces' names (2), the 250,000 names (3 to 250,002) and the joining (250,003). In
  // memory the first step drops out and each number is one lower. For small.xml the 2 names are 1
  // and 2 and the joining is 3, both ways alike. A change in the documents' size or in the
  // reader's steps shifts these numbers.
  static const struct {
    const char* what;
    const char* file;
    bool holdsNames;  // the sequence holds a name before the load
    // A fault in the piecewise reading of a large file still ends in acceptance, since one parser
    // can do the work instead. A small file's names and the joining to held names have no second
    // way, so a fault there is a refusal.
    ReadFault fault;
    int nth;          // reading the file
    int nthInMemory;  // reading its bytes in memory, whose room is not taken
    bool accepted;    // else refused as out of memory
  } cases[] = {
      {"a name of a small file", "small.xml", false, ReadFault::outOfMemory, 2,
       2, false},
      {"joining the names to those held", "small.xml", true,
       ReadFault::outOfMemory, 3, 3, false},
      {"the memory of a large file", "large.xml", false, ReadFault::outOfMemory,
       1, 1, true},
      {"the room of the pieces' names", "large.xml", false,
       ReadFault::outOfMemory, 2, 1, true},
      {"a name in a piece", "large.xml", false, ReadFault::outOfMemory, 3, 2,
       true},
      {"the pieces' threads", "large.xml", false, ReadFault::threadStart, 1, 1,
       true},
      {"joining a large file's names to those held", "large.xml", true,
       ReadFault::outOfMemory, 250003, 250002, false},
  };
  LoggerGuard restore;
  tbkLogger::setWarningCallback([](const char*) {});
  for (const auto& c : cases) {
    for (bool fromFile : {true, false}) {
      const std::string what =
          std::string(c.what) + (fromFile ? ", from the file" : ", in memory");
      tbkImageSequence sequence;
      if (c.holdsNames) sequence.appendName("held");
      // Counted before the load and again after it, so a file left open on the failing path shows
      // as a difference.
      const size_t descriptors = openDescriptors();
      injectReadFault(c.fault, fromFile ? c.nth : c.nthInMemory);
      tbkLoadStatus status;
      EXPECT_NO_THROW(status = fromFile ? sequence.load(dir.path(c.file))
                                        : sequence.loadFromString(
                                              readFile(dir.path(c.file))))
          << what;
      // This both reads what is left and disarms the fault; left armed, it could strike in a later
      // round of the loop.
      const int left = injectReadFault(c.fault, 0);
      EXPECT_EQ(left, 0) << what << ": the fault happened";
      EXPECT_EQ(openDescriptors(), descriptors) << what;
      EXPECT_EQ(status.accepted, c.accepted) << what << ": " << status.reason;
      if (!c.accepted) {
        EXPECT_EQ(status.reason, "out of memory") << what;
        // A joining that stopped halfway would show here, as lost or extra names beside "held".
        EXPECT_EQ(namesOf(sequence), c.holdsNames ? Names{"held"} : Names{})
            << what;
        EXPECT_EQ(sequence.getDirectory(), ".") << what;
      } else {
        EXPECT_EQ(sequence.size(), whole.size()) << what;
        // No accepted case holds a name beforehand, so the result must equal the plain load; an
        // accepted case with holdsNames set would need "held" in front.
        EXPECT_EQ(namesOf(sequence), namesOf(whole)) << what;
        EXPECT_EQ(sequence.getDirectory(), "/d/") << what;
      }
    }
  }
}

}  // namespace

}  // namespace tobrik
