#include "tobrik/tbkImageSequence.h"

#include <algorithm>
#include <cstring>

tbkImageSequence::tbkImageSequence() : directory_(".") {}

// Defaulted here rather than in the header, so that the shared library goes
// on exporting them as it did when they were written out by hand.
tbkImageSequence::tbkImageSequence(const tbkImageSequence& other) = default;
tbkImageSequence& tbkImageSequence::operator=(const tbkImageSequence& other) =
    default;
tbkImageSequence::tbkImageSequence(tbkImageSequence&& other) noexcept = default;
tbkImageSequence& tbkImageSequence::operator=(
    tbkImageSequence&& other) noexcept = default;
tbkImageSequence::~tbkImageSequence() = default;

std::string tbkImageSequence::nameAt(size_t index) const {
  return std::string(nameView(index));
}

std::string_view tbkImageSequence::nameView(size_t index) const {
  if (index >= ends_.size()) return {};
  size_t begin = beginOf(index);
  return std::string_view(chars_.data() + begin, ends_[index] - begin);
}

void tbkImageSequence::appendName(std::string_view name) {
  chars_.append(name.data(), name.size());
  ends_.push_back(chars_.size());
}

void tbkImageSequence::appendNames(const tbkImageSequence& source, size_t first,
                                   size_t last) {
  last = std::min(last, source.size());
  if (first >= last) return;
  size_t begin = source.beginOf(first);
  size_t length = source.ends_[last - 1] - begin;
  size_t shift = chars_.size() - begin;
  // Both calls read `source` by index, so they stay valid when it is *this.
  chars_.append(source.chars_, begin, length);
  for (size_t i = first; i < last; ++i) {
    ends_.push_back(source.ends_[i] + shift);
  }
}

void tbkImageSequence::reserve(size_t names, size_t bytes) {
  ends_.reserve(ends_.size() + names);
  chars_.reserve(chars_.size() + bytes);
}
