// SPDX-License-Identifier: Apache-2.0
// The block-wise search for the first bad escape, each width of blocks the
// processor has, against a byte-by-byte search wherever the escape stands in
// or across the blocks.
#include "http/text/escape_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {
namespace {

std::size_t badEscapeByteByByte(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') continue;
    auto hex = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    if (raw.size() - i < 3 || !hex(raw[i + 1]) || !hex(raw[i + 2])) return i;
    i += 2;
  }
  return std::string_view::npos;
}

// The widths of blocks this processor can look with, each named for the
// messages of a failure.
std::vector<std::pair<VectorWidth, std::string>> blocksHere() {
  std::vector<std::pair<VectorWidth, std::string>> here;
  for (auto [blocks, name] :
       {std::pair{VectorWidth::avx512, "avx512"}, std::pair{VectorWidth::avx2, "avx2"},
        std::pair{VectorWidth::portable, "portable"}}) {
    if (processorHas(blocks)) here.emplace_back(blocks, name);
  }
  return here;
}

// Texts of every length up to three wide blocks, good escapes throughout,
// with one broken escape at every offset: cut short by the end, or with a
// bad first or second digit, which may lie in the next block. The bad digits
// share a nibble with a good one (":" and "G" with "0"-"9" and "A"-"F", "Q",
// "#" and bytes from 0x80 on with the digits' low nibbles).
TEST(FindBadEscapeTest, FindsTheFirstBadEscapeWhereverItStands) {
  const std::string_view brokenEscapes[] = {"%",
                                            "%g",
                                            "%4g",
                                            "%g4",
                                            "%:0",
                                            "%0/",
                                            "%@0",
                                            "%0`",
                                            "%G0",
                                            "%Q1",
                                            "%1q",
                                            "%#1",
                                            "%1\x83",
                                            "%\xB3"
                                            "0",
                                            "%\xC1"
                                            "a"};
  for (const auto& [blocks, name] : blocksHere()) {
    SCOPED_TRACE(name);
    for (std::size_t size = 0; size <= 200; ++size) {
      std::string good;
      while (good.size() < size) good += "%4a%Ff.+";
      good.resize(size);
      // A cut-off escape at the very end is itself bad: the reference says so.
      EXPECT_EQ(findBadEscape(good, 0, blocks), badEscapeByteByByte(good)) << good;
      for (std::size_t at = 0; at < size; ++at) {
        for (std::string_view broken : brokenEscapes) {
          std::string text = good;
          text.replace(at, broken.size(), broken);
          text.resize(size);
          EXPECT_EQ(findBadEscape(text, 0, blocks), badEscapeByteByByte(text)) << text;
        }
      }
    }
  }
}

// Every byte as either digit of an escape, with the escape at the start, in
// the middle and at the end of a wide block, or across two: only the
// twenty-two digits pass.
TEST(FindBadEscapeTest, OnlyHexadecimalDigitsPassAsDigits) {
  std::string good;
  while (good.size() < 300) good += "%4a%Ff.+x";
  for (const auto& [blocks, name] : blocksHere()) {
    SCOPED_TRACE(name);
    for (int byte = 0; byte < 256; ++byte) {
      const char c = static_cast<char>(byte);
      for (std::size_t at : {0, 1, 30, 62, 63, 64, 126, 127, 200}) {
        for (std::string escape : {std::string("%") + c + "0", std::string("%0") + c}) {
          std::string text = good;
          text.replace(at, 3, escape);
          EXPECT_EQ(findBadEscape(text, 0, blocks), badEscapeByteByByte(text))
              << byte << " at " << at;
        }
      }
    }
  }
}

// A text looked at as it grows, in steps of every size from one byte to more
// than a wide block, ends with the answer of a look at the whole.
TEST(EscapeScanTest, LookingAsTheTextGrowsFindsWhatALookAtTheWholeFinds) {
  std::string good;
  while (good.size() < 300) good += "%4a%Ff.+x";
  std::vector<std::string> texts = {"", "%", "%4", "%41", good, good + "%", good + "%4"};
  for (std::size_t at : {0, 1, 63, 64, 65, 127, 128, 200}) {
    for (std::string_view broken : {"%g1", "%1g", "%", "%4"}) {
      std::string text = good;
      text.replace(at, broken.size(), broken);
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    for (std::size_t step : {1, 2, 3, 7, 64, 100, 1000}) {
      EscapeScan scan;
      for (std::size_t size = 0; size < text.size(); size += step) {
        scan.extend(std::string_view(text).substr(0, size));
      }
      scan.extend(text);
      EXPECT_EQ(scan.finish(text), badEscapeByteByByte(text)) << step << " " << text;
    }
  }
}

TEST(FindBadEscapeTest, TextsWithoutEscapesOrWithOnlyGoodOnes) {
  std::string escapes;
  while (escapes.size() < 5000) escapes += "%e2%82%AC";
  for (const auto& [blocks, name] : blocksHere()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(findBadEscape(std::string(5000, 'x'), 0, blocks), std::string_view::npos);
    EXPECT_EQ(findBadEscape(escapes, 0, blocks), std::string_view::npos);
    EXPECT_EQ(findBadEscape(escapes + "%", 0, blocks), escapes.size());
    // From an offset past the bad escape, it is not seen.
    EXPECT_EQ(findBadEscape("%zz" + escapes + "%", 3, blocks), escapes.size() + 3);
  }
}

}  // namespace
}  // namespace http
