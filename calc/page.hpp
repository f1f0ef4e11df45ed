#pragma once
// The calculator page: handler, operand reader, the four operations, result table.

#include <array>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace calc {

// Operand a is element 0, operand b element 1.
using OperandPair = std::array<double, 2>;

struct OperandResult {
  OperandPair nums{0.0, 0.0};
  std::string message;
  bool ok = false;
};

// Reads the fields "a" and "b" of the request's decoded form.
OperandResult processRequest(const http::Request& request);

double addNumbers(OperandPair floats);
double subtractNumbers(OperandPair floats);
double multiplyNumbers(OperandPair floats);

struct Quotient {
  double value = 0;
  std::string_view note;  // empty, or "Деление на 0"
};
Quotient divideNumbers(OperandPair floats);

// The result table for operands x, sum a, difference b, product c, quotient d
// and division note str.
std::string formatSolutions(OperandPair x, double a, double b, double c, double d,
                            std::string_view str);
// The same table, appended to `out`.
void appendSolutions(std::string& out, OperandPair x, double a, double b, double c, double d,
                     std::string_view str);

// The page handler: writes the whole page for one request.
void homePage(http::ResponseWriter& writer, http::Request& request);

}  // namespace calc
