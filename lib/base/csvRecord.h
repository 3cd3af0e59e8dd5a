// Reading CSV as RFC 4180 writes it: one record at a time, quoted fields
// that hold commas, doubled quotes and line ends (an internal header, never
// installed).
//
// A plain function of its arguments: any thread may call it at any time.
#ifndef TOBRIK_BASE_CSVRECORD_H_
#define TOBRIK_BASE_CSVRECORD_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tobrik {

// Splits one record off `text` at `at` into `fields`, moving `at` past its
// line end; a quoted field may hold line ends.  A line may end in CR LF (a
// file saved on Windows), the CR being no part of the last field.  Returns
// false for a quote that is not closed or is followed by anything but a
// comma or the line's end.
bool nextCsvRecord(std::string_view text, size_t& at,
                   std::vector<std::string>& fields);

}  // namespace tobrik

#endif  // TOBRIK_BASE_CSVRECORD_H_
