// The character error rate of a transcript against the sentence it should
// say: the edit distance (insertions, deletions and substitutions of one code
// point each) between the two texts, divided by the length of the sentence.
//
// Both texts are compared as Unicode code points after NFKC normalisation,
// with punctuation (general categories P*) and white space (categories Z* and
// the white-space controls) removed, so that a full-width comma and an ASCII
// one, or "é" written as one code point and as "e" plus a combining accent,
// count the same, and a recogniser that leaves out the punctuation is not
// charged for it. Invalid UTF-8 counts as U+FFFD, one code point a byte.
//
// The distance costs time in proportion to the product of the two lengths,
// so texts longer than the limits below are not scored.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellet {

// Texts longer than this (in bytes, before normalisation) are not scored.
inline constexpr std::size_t kCERMaxBytes = std::size_t{64} * 1024;
// Nor are texts with more code points than this once normalised.
inline constexpr std::size_t kCERMaxCodePoints = 4096;

// The code points that are compared: NFKC, then without punctuation and
// white space.
std::u32string cerUnits(std::string_view utf8);

// The Levenshtein distance between two code-point strings.
std::size_t editDistance(std::u32string_view a, std::u32string_view b);

struct CER {
  std::size_t distance = 0;
  std::size_t referenceLength = 0;  // code points of the sentence that count
  // distance / referenceLength; none when the sentence has no code point
  // that counts (only punctuation or white space).
  std::optional<double> rate;
};

// The transcript `hypothesis` scored against the sentence `reference`; none
// when either text is over the limits.
std::optional<CER> characterErrorRate(std::string_view reference, std::string_view hypothesis);

}  // namespace quellet
