#include "calc/number.hpp"
// placeholder, replaced by the real reader and format
namespace calc {
NumberResult parseNumber(std::string_view) { return {}; }
void appendNumber(std::string&, double) {}
std::string formatNumber(double v) { std::string s; appendNumber(s, v); return s; }
}  // namespace calc
