// The user's proxy as Windows' browsers take it: the Internet settings' proxy and bypass list, or
// their automatic configuration (a script's address, or discovery through WPAD), through WinHTTP.
#include "platform/http_proxy.hpp"
#include "platform/utf16.hpp"

#include <algorithm>
#include <string>
#include <vector>
#include <windows.h>
#include <winhttp.h>

namespace ordelt {

namespace {

std::string environmentValue(const char* name) {
  const std::wstring wide = toWide(name);
  const DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return "";
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  if (n == 0 || n >= size) return "";
  value.resize(n);
  return fromWide(value);
}

std::string takeGlobal(LPWSTR text) {
  if (text == nullptr) return "";
  std::string value = fromWide(text);
  GlobalFree(text);
  return value;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return text;
}

// The entries of a list separated by semicolons or white space.
std::vector<std::string> entries(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of("; \t\r\n", start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `pattern` with "*" for any run of characters, case aside.
bool globMatches(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

// The Internet settings' bypass list: host patterns, and "<local>" for names without a dot.
bool bypassed(const std::string& host, const std::string& list) {
  for (std::string entry : entries(lowered(list))) {
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    if (const std::size_t scheme = entry.find("://"); scheme != std::string::npos) {
      entry.erase(0, scheme + 3);
    }
    if (globMatches(entry, host)) return true;
  }
  return false;
}

// The proxy for the scheme from a list such as "proxy:8080" (every scheme) or
// "http=p1:80;https=p2:443".
std::string proxyForScheme(const std::string& list, bool https) {
  std::string any;
  for (const std::string& entry : entries(list)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) {
      if (any.empty()) any = entry;
      continue;
    }
    if (lowered(entry.substr(0, equals)) == (https ? "https" : "http")) {
      return entry.substr(equals + 1);
    }
  }
  return any;
}

ProxyChoice chosen(const std::string& proxy) {
  if (proxy.empty()) return {};
  const std::string shown = shownProxy(proxy);
  return {shown, shown, true};
}

// The automatic configuration's answer for `url`: empty for a direct connection or when it gives
// none.
std::string automaticProxy(const std::string& url, const std::string& script, bool discover,
                           bool https) {
  HINTERNET session = WinHttpOpen(L"Ordelt Tool", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) return "";
  const std::wstring wideScript = toWide(script);
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (!script.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = wideScript.c_str();
  } else if (discover) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  // A script behind a sign-in gets the user's own.
  options.fAutoLogonIfChallenged = TRUE;
  WINHTTP_PROXY_INFO info{};
  std::string proxy;
  if (WinHttpGetProxyForUrl(session, toWide(url).c_str(), &options, &info)) {
    const std::string list = takeGlobal(info.lpszProxy);
    (void)takeGlobal(info.lpszProxyBypass);
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) proxy = proxyForScheme(list, https);
  }
  WinHttpCloseHandle(session);
  return proxy;
}

} // namespace

ProxyChoice proxyFor(const std::string& url) {
  const auto variable = [](const char* name) { return environmentValue(name); };
  // Variables that are set decide, even for a direct connection.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (!environmentValue(name).empty()) return environmentProxyFor(url, variable);
  }
  const std::string host = urlHost(url);
  if (host.empty()) return {};
  const bool https = url.compare(0, 8, "https://") == 0;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) return {};
  const std::string script = takeGlobal(settings.lpszAutoConfigUrl);
  const std::string manual = takeGlobal(settings.lpszProxy);
  const std::string bypass = takeGlobal(settings.lpszProxyBypass);
  if (!script.empty() || settings.fAutoDetect) {
    if (std::string proxy = automaticProxy(url, script, settings.fAutoDetect, https);
        !proxy.empty()) {
      return chosen(proxy);
    }
  }
  if (manual.empty() || bypassed(host, bypass)) return {};
  return chosen(proxyForScheme(manual, https));
}

} // namespace ordelt
