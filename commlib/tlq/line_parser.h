#pragma once
// The balance's print lines: parsing a TLQ weight line into the weight and
// status records, the unit lookup and the classification of a reading.
//
// A weight line is exactly 16 or 22 characters, LF included:
//   [6-character label] sign, value (or status text) and blanks up to the
//   unit field, three characters of unit name (three blanks while the value
//   is not stable), CR, LF.
// The label's first characters give the value kind ("B" 3; "N1" 6, "N2" 7,
// other "N" 5; "T" 8; anything else 0).
#include <cstdint>
#include <string_view>

#include "commlib/weight_record.h"

namespace tlq {

// Lengths of the two weight lines, LF included.
inline constexpr std::size_t kShortLine = 16;
inline constexpr std::size_t kLabelledLine = 22;

// Results of tlq_parse_line.
inline constexpr int kParsedLine = 0;      // a weight, or a status line with a mark
inline constexpr int kUnreadableLine = 3;  // not a weight, not of weight length
inline constexpr int kMalformedLine = 5;   // of weight length, but not readable

// Results of tlq_classify.
inline constexpr int kReadingValid = 0;
inline constexpr int kReadingRefused = 1;  // no value, not ready, or a tare/adjustment mark
inline constexpr int kReadingError = 3;    // the balance reports an error
inline constexpr int kReadingOverload = 4;
inline constexpr int kReadingUnderload = 5;
inline constexpr int kReadingUnstable = 6;  // mode 2 and not stable

// Reading modes: a single reading, or a stable one waited for.
inline constexpr int kModeSingle = 1;
inline constexpr int kModeStable = 2;

// Index of the unit whose three characters (blank-padded) are `field`, or
// 255 when none is. The blank unit (index 0: the value is not stable) gives
// `last_unit` and a clear stable flag; any other unit sets the stable flag
// and becomes `last_unit`.
int tlq_unit_lookup(std::string_view field, bool& stable, std::uint8_t& last_unit);

// Parses one line (cut after 22 characters). Fills both records; returns
// kParsedLine, kUnreadableLine or kMalformedLine. Number texts are read the
// same in every locale.
int tlq_parse_line(commlib::StatusRecord& status, commlib::WeightRecord& weight, std::string_view line,
                   std::uint8_t& last_unit);

// Classifies a parsed reading for `mode`.
int tlq_classify(const commlib::WeightRecord& weight, const commlib::StatusRecord& status, int mode);

}  // namespace tlq
