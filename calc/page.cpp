#include "calc/page.hpp"
// placeholder
namespace calc {
OperandResult processRequest(const http::Request&) { return {}; }
double addNumbers(OperandPair f) { return f[0] + f[1]; }
double subtractNumbers(OperandPair f) { return f[0] - f[1]; }
double multiplyNumbers(OperandPair f) { return f[0] * f[1]; }
Quotient divideNumbers(OperandPair f) { return {f[0] / f[1], {}}; }
std::string formatSolutions(OperandPair, double, double, double, double, std::string_view) { return {}; }
void homePage(http::ResponseWriter&, http::Request&) {}
}  // namespace calc
