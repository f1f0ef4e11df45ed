/*
 * Both functions return an owned copy of their input, unchanged.
 */
#include "http/path.hpp"
// placeholder
namespace http {
std::string cleanPath(std::string_view p) { return std::string(p); }
std::string escapePath(std::string_view p) { return std::string(p); }
}  // namespace http
