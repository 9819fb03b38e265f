/*
 * Makes the session secret from the system's random bytes, compares a presented one with it, and
 * finds one in a Cookie header.
 */
#include "shell/loopback/page_token.hpp"

#include "core/text.hpp"
#include "platform/digest.hpp"

#include <stdexcept>

namespace ordelt {

std::string randomToken() {
  const Result<std::string> bytes = randomBytes(32);
  if (!bytes) throw std::runtime_error("no random bytes for the page token");
  return hexLower(*bytes);
}

bool sameSecret(const std::string& given, const std::string& token) {
  return equalInConstantTime(given, token);
}

std::string cookieValue(const std::string& cookieHeader, const std::string& name) {
  const std::string& header = cookieHeader;
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(pos, end - pos);
    const std::size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos) pair.erase(0, first);
    // The '=' must follow the name directly, so a search for "a" passes over "ab=1". The first
    // match wins, and "a=" gives the same empty result as a missing cookie.
    if (pair.size() > name.size() && pair.compare(0, name.size(), name) == 0 &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

} // namespace ordelt
