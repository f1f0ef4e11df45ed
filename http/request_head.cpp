/*
 * Gives fixed results whatever the arguments: no head end is found, each parse reports a bad head
 * of length 0, and the passed head stays unchanged.
 */
#include "http/request_head.hpp"
// placeholder
namespace http {
std::size_t findHeadEnd(std::string_view, std::size_t) { return std::string_view::npos; }
HeadResult parseRequestHead(std::string_view, RequestHead&) { return {HeadStatus::bad, 0}; }
Framing requestFraming(const RequestHead&) { return {}; }
std::string_view refusalReason(const RequestHead&) { return {}; }
bool wantsClose(const RequestHead&) { return false; }
bool headerHasToken(std::string_view, std::string_view) { return false; }
}  // namespace http
