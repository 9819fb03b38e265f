// The HTTP client on libcurl. Each request gets its own easy handle driven by its own multi
// handle, so that the calling thread can look at the token between short waits: an idle
// transfer inside curl_easy_perform would notice a cancel only about once a second.
#include "platform/http_client.hpp"
#include "platform/http_proxy.hpp"

#include <cstdlib>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <string>

namespace ordelt {

namespace {

constexpr const char* kDefaultGithubApiBase = "https://api.github.com";
constexpr long kMaxRedirects = 10;
// Longest wait between two looks at the token while nothing arrives.
constexpr int kTokenSliceMs = 25;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The state one transfer's callbacks share; lives on get()'s stack.
struct Transfer {
  CURL* easy = nullptr;
  const CancelToken* token = nullptr;
  const HttpReceiver* receiver = nullptr;
  HttpResponse response;
  bool statusDelivered = false;
  bool sawLocation = false;      // in the header block being received
  bool stoppedOnPurpose = false; // we ended the transfer: body cap reached or body not wanted
  Status receiverError;

  // False stops the transfer.
  bool deliverStatus() {
    statusDelivered = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (receiver->onStatus && !receiver->onStatus(response.status)) {
      stoppedOnPurpose = true;
      return false;
    }
    return true;
  }
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t->statusDelivered) return length; // trailers of a chunked body
  const std::string_view line(data, length);
  if (startsWithNoCase(line, "HTTP/")) {
    t->sawLocation = false;
    return length;
  }
  if (startsWithNoCase(line, "location:")) {
    t->sawLocation = true;
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers, and redirects that curl is about to follow (or refuse as one too
    // many), are not the final response.
    if (code / 100 == 1) return length;
    if (code / 100 == 3 && t->sawLocation) return length;
    return t->deliverStatus() ? length : 0;
  }
  return length;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!t->statusDelivered && !t->deliverStatus()) return 0;
  if (t->token->done()) return 0;
  const std::uint64_t room = t->receiver->maxBodyBytes - t->response.bodyBytes;
  const std::size_t take = room < length ? static_cast<std::size_t>(room) : length;
  if (take > 0 && t->receiver->onBody) {
    if (Status failed = t->receiver->onBody(std::string_view(data, take))) {
      t->receiverError = std::move(failed);
      return 0;
    }
  }
  t->response.bodyBytes += take;
  if (take < length) {
    t->response.bodyCut = true;
    t->stoppedOnPurpose = true;
    return 0;
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->token->done() ? 1 : 0;
}

// What went wrong in the technician's words; libcurl's own follow for the developer.
const char* transportCause(CURLcode code) {
  switch (code) {
  case CURLE_COULDNT_RESOLVE_HOST:
    return "не найден адрес сервера, проверьте подключение к интернету";
  case CURLE_COULDNT_RESOLVE_PROXY:
    return "не найден адрес прокси-сервера";
  case CURLE_COULDNT_CONNECT:
    return "не удалось подключиться к серверу";
  case CURLE_OPERATION_TIMEDOUT:
    return "сервер не ответил вовремя";
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
  case CURLE_SSL_INVALIDCERTSTATUS:
    return "сертификат сервера не прошёл проверку";
  case CURLE_SSL_CONNECT_ERROR:
    return "не удалось установить защищённое соединение";
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
    return "соединение с сервером прервано";
  case CURLE_TOO_MANY_REDIRECTS:
    return "слишком много перенаправлений";
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_URL_MALFORMAT:
    return "неверный адрес сервера";
  default:
    return "ошибка сети";
  }
}

// "<cause> (<libcurl's words>)", or through a proxy "<cause> через прокси <proxy>: <words>", so
// that a technician behind a corporate proxy sees which one failed.
Error transportError(CURLcode code, const char* detail, const std::string& proxy) {
  std::string words = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0' && words != detail) {
    words += ": ";
    words += detail;
  }
  if (!proxy.empty()) {
    return Error(std::string(transportCause(code)) + " через прокси " + proxy + ": " + words);
  }
  return Error(std::string(transportCause(code)) + " (" + words + ")");
}

} // namespace

Result<HttpRequest> newHttpRequest(std::string url,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  initCurlOnce();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return fail("parse \"" + url + "\": out of memory");
  const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return fail("parse \"" + url + "\": " + curl_url_strerror(rc));
  return HttpRequest{std::move(url), std::move(headers)};
}

Result<HttpResponse> HttpClient::get(const CancelToken& token, const HttpRequest& request,
                                     const HttpReceiver& receiver) const {
  initCurlOnce();
  if (Status ended = token.err()) return fail(*ended);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("curl: out of memory");

  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  const auto addHeaderLine = [&headerList](const std::string& line) {
    // curl_slist_append returns the head it was given, or a new one for an empty list.
    curl_slist* head = curl_slist_append(headerList.get(), line.c_str());
    if (head == nullptr) return false;
    if (head != headerList.get()) headerList.reset(head);
    return true;
  };
  bool callerSetsAccept = false;
  for (const auto& [name, value] : request.headers) {
    callerSetsAccept = callerSetsAccept || (name.size() == 6 && startsWithNoCase(name, "accept"));
    // "Name;" is curl's way of sending a header with an empty value.
    if (!addHeaderLine(value.empty() ? name + ";" : name + ": " + value)) {
      return fail("curl: out of memory");
    }
  }
  // Drops curl's own "Accept: */*": the request carries the caller's headers only.
  if (!callerSetsAccept && !addHeaderLine("Accept:")) return fail("curl: out of memory");

  Transfer transfer;
  transfer.easy = easy.get();
  transfer.token = &token;
  transfer.receiver = &receiver;
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // A redirect must not lead to file://, ftp:// or any other scheme curl knows.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(timeout.count() > 0 ? timeout.count() : 0));
  // Signals are process-wide; without this curl uses SIGALRM for its resolver time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  const ProxyChoice proxy = proxyFor(request.url);
  if (!proxy.proxy.empty()) {
    // The system's choice, made for this address: no variable of curl's own is read beside it.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  if (proxy.systemCredentials) {
    // A proxy that asks gets the user's own Windows sign-in, as the browser gives it.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_NEGOTIATE | CURLAUTH_NTLM);
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":");
  }
#ifdef _WIN32
  // Schannel fails a certificate whose revocation server it cannot reach (an inspecting proxy
  // often blocks it); the certificate itself is still checked.
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
#endif

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("curl: cannot start request");

  CURLcode result = CURLE_OK;
  bool tokenEnded = false;
  Status driveError;
  for (;;) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(multi.get(), &running);
    if (performed != CURLM_OK) {
      driveError = Error(std::string("curl: ") + curl_multi_strerror(performed));
      break;
    }
    if (token.done()) {
      tokenEnded = true;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
          result = message->data.result;
        }
      }
      break;
    }
    const CURLMcode polled = curl_multi_poll(multi.get(), nullptr, 0, kTokenSliceMs, nullptr);
    if (polled != CURLM_OK) {
      driveError = Error(std::string("curl: ") + curl_multi_strerror(polled));
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  Status failure;
  if (tokenEnded || token.done()) {
    failure = token.err();
  } else if (driveError) {
    failure = driveError;
  } else if (transfer.receiverError) {
    failure = transfer.receiverError;
  } else if (result == CURLE_WRITE_ERROR && transfer.stoppedOnPurpose) {
    failure = std::nullopt;
  } else if (result != CURLE_OK) {
    failure = transportError(result, errorText, proxy.shown);
  }

  if (!transfer.statusDelivered) {
    if (failure) return fail(*failure);
    // A response without a header block of its own (nothing else reached the callbacks).
    transfer.deliverStatus();
  }
  transfer.response.bodyError = std::move(failure);
  return transfer.response;
}

std::string defaultUserAgent() {
  initCurlOnce();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* version = info != nullptr && info->version != nullptr ? info->version : "";
  return std::string("libcurl/") + version;
}

std::string githubApiBaseURL() {
  const char* configured = std::getenv("ORDELT_GITHUB_API_URL");
  std::string base =
      configured != nullptr && configured[0] != '\0' ? configured : kDefaultGithubApiBase;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

} // namespace ordelt
