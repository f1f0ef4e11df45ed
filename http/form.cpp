#include "http/form.hpp"
// placeholder
namespace http {
std::string decodePairs(std::string_view, Form&) { return {}; }
bool formReadsBody(const Request&) { return false; }
const std::string& parseForm(Request& r) { r.formParsed = true; return r.formError; }
}  // namespace http
