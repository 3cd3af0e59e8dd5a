#include "tbkImageSequence.h"

#include <algorithm>
#include <cstring>
#include <utility>

tbkImageSequence::tbkImageSequence() : directory_(".") {}

tbkImageSequence::tbkImageSequence(const tbkImageSequence& other)
    : directory_(other.directory_), chars_(other.chars_), ends_(other.ends_) {}

tbkImageSequence& tbkImageSequence::operator=(const tbkImageSequence& other) {
  if (this != &other) {
    directory_ = other.directory_;
    chars_ = other.chars_;
    ends_ = other.ends_;
    cachedImage_.release();
  }
  return *this;
}

tbkImageSequence::tbkImageSequence(tbkImageSequence&& other) noexcept
    : directory_(std::move(other.directory_)),
      chars_(std::move(other.chars_)),
      ends_(std::move(other.ends_)),
      cachedImage_(std::move(other.cachedImage_)) {
  other.chars_.clear();
  other.ends_.clear();
  other.cachedImage_.release();
}

tbkImageSequence& tbkImageSequence::operator=(
    tbkImageSequence&& other) noexcept {
  if (this != &other) {
    directory_ = std::move(other.directory_);
    chars_ = std::move(other.chars_);
    ends_ = std::move(other.ends_);
    cachedImage_ = std::move(other.cachedImage_);
    other.chars_.clear();
    other.ends_.clear();
    other.cachedImage_.release();
  }
  return *this;
}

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
