#include "leaksTable.h"

#include "toolMessages.h"

namespace tobrik {

void appendLeakLine(std::string& out, const LeakPair& pair,
                    const tbkImageSequence& input) {
  appendCsvNumber(out, pair.fold + 1);
  out += pair.exact ? ",exact," : ",near,";
  appendCsvNumber(out, pair.distance);
  out.push_back(',');
  appendCsvNumber(out, static_cast<int64_t>(pair.testIndex));
  out.push_back(',');
  appendCsvName(out, input.nameView(pair.testIndex));
  out.push_back(',');
  appendCsvNumber(out, static_cast<int64_t>(pair.trainIndex));
  out.push_back(',');
  appendCsvName(out, input.nameView(pair.trainIndex));
  out.push_back('\n');
}

}  // namespace tobrik
