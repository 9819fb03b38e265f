#include "platform/http_proxy.hpp"

#include <cstdlib>

namespace ordelt {

// Linux has no proxy setting of its own beyond the variables.
ProxyChoice proxyFor(const std::string& url) {
  return environmentProxyFor(url, [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  });
}

} // namespace ordelt
