#include "http/media_type.hpp"
// placeholder
namespace http {
MediaType parseMediaType(std::string_view) { return {}; }
}  // namespace http
