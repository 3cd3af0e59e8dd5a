/*
 * Builds the leaks table's CSV text as a header plus one appended line per pair; both calls need
 * the same `orientations`, or the last column and its heading disagree.
 */
#include "foldReport/leaksTable.h"

#include "common/toolMessages.h"

namespace tobrik {

std::string leaksHeader(bool orientations) {
  return std::string(
             "fold,kind,distance,testIndex,testName,trainIndex,trainName") +
         (orientations ? ",orientation\n" : "\n");
}

void appendLeakLine(std::string& out, const LeakPair& pair,
                    const tbkImageSequence& input, bool orientations) {
  // Folds are stored from 0 and written from 1, whereas the image indices below stay as stored,
  // from 0.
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
  if (orientations) {
    out.push_back(',');
    out += orientationName(pair.orientation);
  }
  out.push_back('\n');
}

}  // namespace tobrik
