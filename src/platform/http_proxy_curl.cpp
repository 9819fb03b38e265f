#include "platform/http_proxy.hpp"

#include <algorithm>

namespace ordelt {

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

} // namespace

std::string urlHost(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    return close == std::string::npos ? "" : lowered(rest.substr(1, close - 1));
  }
  return lowered(rest.substr(0, rest.find(':')));
}

bool bypassedByNoProxy(const std::string& host, const std::string& list) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find_first_of(", ", start);
    if (end == std::string::npos) end = list.size();
    std::string entry = lowered(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry[0] == '.') entry.erase(0, 1);
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string shownProxy(const std::string& proxy) {
  std::string shown = proxy;
  std::size_t hostStart = 0;
  if (const std::size_t scheme = shown.find("://"); scheme != std::string::npos) {
    hostStart = scheme + 3;
  } else {
    shown.insert(0, "http://");
    hostStart = 7;
  }
  const std::size_t hostEnd = shown.find('/', hostStart);
  const std::size_t at = shown.rfind('@', hostEnd == std::string::npos ? shown.size() : hostEnd);
  if (at != std::string::npos && at >= hostStart) shown.erase(hostStart, at + 1 - hostStart);
  while (!shown.empty() && shown.back() == '/')
    shown.pop_back();
  return shown;
}

} // namespace ordelt
