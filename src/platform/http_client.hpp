#pragma once
// A small HTTP client for GET requests: HTTP and HTTPS only (a redirect cannot switch to
// another scheme), at most 10 redirects in a row with the caller's headers sent on every hop,
// one overall time limit per request that includes reading the body, and an immediate stop
// when the cancellation token ends. The body is never held whole: it is handed to the caller
// chunk by chunk as it arrives.
//
// Threads: a client may be used from several threads at once, one request per thread; every
// callback of a request runs on the thread that called get().

#include "core/cancel_token.hpp"
#include "core/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordelt {

struct HttpRequest {
  std::string url;
  // Sent as given on the first request and on every redirect hop. No other header is added
  // (not even the transport library's default Accept); without a User-Agent entry none is sent.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Checks that `url` is an absolute http or https address; the request is not sent.
// Fails with `parse "<url>": <reason>`.
Result<HttpRequest> newHttpRequest(std::string url,
                                   std::vector<std::pair<std::string, std::string>> headers);

// What the caller does with the final response (the one after all redirects).
struct HttpReceiver {
  // Called once, with the final status, when its headers have arrived and before any body
  // byte. Returning false stops the transfer there: the body is not read, and that is not an
  // error. Unset: every body is read.
  std::function<bool(long status)> onStatus;
  // Called with each chunk of the body in order. An error stops the transfer and becomes the
  // response's bodyError unchanged.
  std::function<Status(std::string_view chunk)> onBody;
  // At most this many body bytes are handed to onBody; the transfer then stops without error
  // and bodyCut tells whether the server had more to send.
  std::uint64_t maxBodyBytes = std::numeric_limits<std::uint64_t>::max();
};

// A receiver for a small record: only a 200 response is read, and at most `maxBodyBytes` of
// its body are appended to `body`, which must outlive the request.
inline HttpReceiver collectBody(std::string& body, std::uint64_t maxBodyBytes) {
  HttpReceiver receiver;
  receiver.maxBodyBytes = maxBodyBytes;
  receiver.onStatus = [](long status) { return status == 200; };
  receiver.onBody = [&body](std::string_view chunk) -> Status {
    body.append(chunk);
    return std::nullopt;
  };
  return receiver;
}

struct HttpResponse {
  long status = 0;
  std::uint64_t bodyBytes = 0; // bytes handed to onBody
  bool bodyCut = false;        // maxBodyBytes was reached with more of the body to come
  // A failure after onStatus was called: the transport's error (the client's time limit
  // among them), the token's own error (kinds cancelled and expired), or onBody's error.
  Status bodyError;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds limit = std::chrono::seconds(60))
      : timeout(limit) {}

  // Each request, redirects and body included, ends with an error after this long.
  std::chrono::milliseconds timeout;

  // Sends a GET request and streams its final response to `receiver`. Fails, before onStatus
  // was ever called, with the transport's text (as "<reason>: <detail>", e.g. "Couldn't
  // connect to server: Failed to connect to ...", or "Number of redirects hit maximum amount:
  // ...") or, when the token ended, the token's error. Later failures are the response's
  // bodyError.
  Result<HttpResponse> get(const CancelToken& token, const HttpRequest& request,
                           const HttpReceiver& receiver) const;
};

// The transport library's own name and version, as it would introduce itself
// ("libcurl/7.88.1"). Requests carry it only when the caller puts it in their headers: GitHub
// refuses a request without a User-Agent, and where the program sends none of its own this
// stands in for the client's default.
std::string defaultUserAgent();

// Base address of the GitHub REST API without a trailing slash: "https://api.github.com", or
// the value of ORDELT_GITHUB_API_URL when that is set and not empty (read at every call).
std::string githubApiBaseURL();

} // namespace ordelt
