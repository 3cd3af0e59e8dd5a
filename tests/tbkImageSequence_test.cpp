/*
 * Pins down how an image sequence behaves as a value: what an empty one holds, how names are
 * appended, copied and moved, and how ranges go from one sequence into another. Input is built
 * with sequenceOf() and read back as a list with namesOf(), so one comparison checks order, count
 * and content.
 */
#include "tobrik/tbkImageSequence.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "testSupport.h"

namespace tobrik {

namespace {

tbkImageSequence sequenceOf(const std::vector<std::string>& names) {
  tbkImageSequence sequence;
  for (const std::string& name : names) sequence.appendName(name);
  return sequence;
}

using Names = std::vector<std::string>;

TEST(ImageSequenceTest, DefaultIsEmptyWithDotDirectory) {
  tbkImageSequence sequence;
  EXPECT_EQ(sequence.size(), 0u);
  EXPECT_EQ(sequence.getDirectory(), ".");
}

TEST(ImageSequenceTest, AppendKeepsDuplicatesAndEmptyNames) {
  tbkImageSequence sequence = sequenceOf({"a.png", "", "a.png"});
  EXPECT_EQ(namesOf(sequence), (Names{"a.png", "", "a.png"}));
  EXPECT_EQ(sequence.nameAt(3), "") << "past the end gives the empty text";
  EXPECT_EQ(sequence.nameView(99), "");
  // An empty directory is kept as given, not turned back into ".", so putting it before a name
  // leaves the bare name.
  sequence.setDirectory("");
  EXPECT_EQ(sequence.getDirectory() + sequence.nameAt(0), "a.png");
}

// A plain value: no table of virtual functions, and moves that cannot throw
// (so that a vector of sequences moves them when it grows).
static_assert(!std::has_virtual_destructor_v<tbkImageSequence>);
static_assert(std::is_nothrow_move_constructible_v<tbkImageSequence>);
static_assert(std::is_nothrow_move_assignable_v<tbkImageSequence>);

TEST(ImageSequenceTest, CopyAndAssignTakeDirectoryAndNames) {
  tbkImageSequence source = sequenceOf({"x", "y"});
  source.setDirectory("/d/");
  tbkImageSequence copy(source);
  tbkImageSequence assigned = sequenceOf({"old"});
  assigned = source;
  // Changed after both copies were taken: a copy that shared its names with the source would show
  // "z" too.
  source.appendName("z");
  for (const tbkImageSequence* s : {&copy, &assigned}) {
    EXPECT_EQ(s->getDirectory(), "/d/");
    EXPECT_EQ(namesOf(*s), (Names{"x", "y"}));
  }
  tbkImageSequence moved(std::move(source));
  EXPECT_EQ(namesOf(moved), (Names{"x", "y", "z"}));
}

TEST(ImageSequenceTest, AppendNamesCopiesRangesInOrder) {
  // The range is half open: {1, 2} takes "b" alone, and a range whose first is not below its last
  // takes nothing.
  static const struct {
    size_t first, last;
    Names expected;
  } cases[] = {
      {0, 3, {"t", "a", "b", "c"}},
      {1, 2, {"t", "b"}},
      {2, 99, {"t", "c"}},  // clamped to the end
      {2, 2, {"t"}},
      {3, 1, {"t"}},
  };
  tbkImageSequence source = sequenceOf({"a", "b", "c"});
  for (const auto& c : cases) {
    tbkImageSequence target = sequenceOf({"t"});
    target.appendNames(source, c.first, c.last);
    EXPECT_EQ(namesOf(target), c.expected) << c.first << ".." << c.last;
  }
  tbkImageSequence self = sequenceOf({"p", "q"});
  self.appendNames(self, 0, 2);
  // Source and target are the same object, so the range has to be read as it stood before the
  // call. The list is p q p q by now; its entries 1 to 3 are q p q, which makes the seven names
  // expected.
  self.appendNames(self, 1, 4);
  EXPECT_EQ(namesOf(self), (Names{"p", "q", "p", "q", "q", "p", "q"}));
}

}  // namespace

}  // namespace tobrik
