#include "leaksTable.h"

#include <charconv>

#include "perImageTable.h"

namespace tobrik {

namespace {

void appendNumber(std::string& out, uint64_t value) {
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, done.ptr);
}

}  // namespace

void appendLeakLine(std::string& out, const LeakPair& pair,
                    const tbkImageSequence& input) {
  appendNumber(out, static_cast<uint64_t>(pair.fold) + 1);
  out += pair.exact ? ",exact," : ",near,";
  appendNumber(out, static_cast<uint64_t>(pair.distance));
  out.push_back(',');
  appendNumber(out, pair.testIndex);
  out.push_back(',');
  appendCsvName(out, input.nameView(pair.testIndex));
  out.push_back(',');
  appendNumber(out, pair.trainIndex);
  out.push_back(',');
  appendCsvName(out, input.nameView(pair.trainIndex));
  out.push_back('\n');
}

}  // namespace tobrik
