#pragma once
// The proxy a request goes through, decided before it is sent so that a failure can name it. The
// standard variables come first, read by the rules libcurl itself applies to them; only where
// none of them applies does the system's own setting count (on Windows, the user's Internet
// settings as the browser takes them, an automatic configuration script included).

#include <string>

namespace ordelt {

struct ProxyChoice {
  // "scheme://host:port" of the proxy, without any user name or password; empty: none.
  std::string shown;
  // What the transport is told: empty when it reads the variables itself.
  std::string proxy;
  // Whether the proxy may ask for the user's own Windows sign-in (Negotiate, NTLM).
  bool systemCredentials = false;
};

// The proxy for `url` from http_proxy, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY and
// no_proxy/NO_PROXY (a host or domain list, "*" for all), as libcurl reads them; nothing when
// none applies. `environment` gives a variable's value, empty when unset.
template <typename Lookup>
ProxyChoice environmentProxyFor(const std::string& url, const Lookup& environment);

// The proxy for `url`: environmentProxyFor with the process's variables, else the system's.
ProxyChoice proxyFor(const std::string& url);

// The host of an http or https address, lower-cased, without brackets, port or user; empty
// when there is none.
std::string urlHost(const std::string& url);
// Whether `host` is named by a no_proxy list.
bool bypassedByNoProxy(const std::string& host, const std::string& list);
// `proxy` as an error may name it: a scheme always, the user name and password never.
std::string shownProxy(const std::string& proxy);

template <typename Lookup>
ProxyChoice environmentProxyFor(const std::string& url, const Lookup& environment) {
  const std::string host = urlHost(url);
  if (host.empty()) return {};
  std::string noProxy = environment("no_proxy");
  if (noProxy.empty()) noProxy = environment("NO_PROXY");
  if (bypassedByNoProxy(host, noProxy)) return {};
  const bool https = url.compare(0, 8, "https://") == 0;
  // HTTP_PROXY in capitals is left out for http, as libcurl does: a web server's CGI sets it
  // from a request's "Proxy:" header.
  std::string proxy = environment(https ? "https_proxy" : "http_proxy");
  if (proxy.empty() && https) proxy = environment("HTTPS_PROXY");
  if (proxy.empty()) proxy = environment("all_proxy");
  if (proxy.empty()) proxy = environment("ALL_PROXY");
  if (proxy.empty()) return {};
  return {shownProxy(proxy), "", false};
}

} // namespace ordelt
