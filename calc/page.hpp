// SPDX-License-Identifier: Apache-2.0
#pragma once
// The calculator page: handler, operand reader and its message, the four
// operations, result table.

#include <array>
#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "calc/number.hpp"
#include "http/answer/response_writer.hpp"
#include "http/request/request.hpp"

namespace calc {

// Operand a is element 0, operand b element 1.
using OperandPair = std::array<double, 2>;

// The operand reader's message: empty, or a refused value quoted as
// "'VALUE' ошибка". The quotes are its own; the value is viewed where the
// request's decoded form holds it, as a refused value may be megabytes long
// and its memory is counted there. The message is valid while that form is,
// and is written from its pieces without being joined.
class OperandMessage {
 public:
  OperandMessage() = default;
  // The message that quotes `refused`.
  static OperandMessage quoting(std::string_view refused);

  bool empty() const { return count_ == 0; }
  std::size_t size() const;
  // Its pieces in order: none, or the opening quote, the value and the rest.
  std::span<const std::string_view> pieces() const { return {pieces_.data(), count_}; }

  friend bool operator==(const OperandMessage& message, std::string_view text);
  friend std::ostream& operator<<(std::ostream& out, const OperandMessage& message);

 private:
  std::array<std::string_view, 3> pieces_{};
  std::size_t count_ = 0;
};

// The two operands of a request, or the message that refuses them.
struct OperandResult {
  OperandPair nums{0.0, 0.0};
  OperandMessage message;
  bool ok = false;
};

// Reads the fields "a" and "b" of the request's decoded form.
OperandResult processRequest(const http::Request& request);

double addNumbers(OperandPair floats);
double subtractNumbers(OperandPair floats);
double multiplyNumbers(OperandPair floats);

// The result of a division, and the note shown beside a division by zero.
struct Quotient {
  double value = 0;
  std::string_view note;  // empty, or "Деление на 0"
};
Quotient divideNumbers(OperandPair floats);

// Room for either result table with six numbers of the longest kind, or five
// and a division note no longer than one.
inline constexpr std::size_t resultTableRoom = 384 + 6 * maxNumberTextBytes;

// The result table of one request. Its bytes are held in place, so that
// building it takes no memory of its own; only a division note longer than
// a number puts the table apart, on the heap.
class ResultTable {
 public:
  // The table for operands x, sum a, difference b, product c, quotient d and
  // division note str.
  ResultTable(OperandPair x, double a, double b, double c, double d, std::string_view str);

  std::string_view text() const {
    return apart_.empty() ? std::string_view(bytes_, size_) : apart_;
  }
  std::size_t size() const { return text().size(); }
  operator std::string_view() const { return text(); }
  operator std::string() const { return std::string(text()); }

  friend bool operator==(const ResultTable& table, std::string_view text) {
    return table.text() == text;
  }
  friend std::ostream& operator<<(std::ostream& out, const ResultTable& table);

 private:
  std::string apart_;
  std::size_t size_ = 0;
  char bytes_[resultTableRoom];
};

// The result table for operands x, sum a, difference b, product c, quotient d
// and division note str.
ResultTable formatSolutions(OperandPair x, double a, double b, double c, double d,
                            std::string_view str);

// The page handler: writes the whole page for one request.
void homePage(http::ResponseWriter& writer, http::Request& request);

}  // namespace calc
