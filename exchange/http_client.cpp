// exchange/http_client.cpp: one GET over a reused libcurl handle, so that a client's requests
// share one connection.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "exchange/wire.h"

namespace vantrel {

namespace {

constexpr const char* userAgent = "vantrel/1.0";

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks need for one transfer.
struct Transfer {
  CURL* Handle = nullptr;
  std::string* Body = nullptr;
  size_t ErrorBodyLimit = SIZE_MAX;
  bool StoppedAtLimit = false;
  long FinalStatus = 0;  // once the headers of an answer that is not passed on have ended
  const StopAsked* Stop = nullptr;
  bool Stopped = false;  // cut for a stop
};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// Notes the end of the headers of the answer whose body will be read: neither an interim 1xx
// nor a 3xx, which is followed when it names a new location.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n == 2 && data[0] == '\r' && data[1] == '\n') {
    long status = 0;
    curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && (status < 300 || status >= 400)) t->FinalStatus = status;
  }
  return n;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->Handle, CURLINFO_RESPONSE_CODE, &status);
  if (isSuccess(status) || t->ErrorBodyLimit == SIZE_MAX) {
    t->Body->append(data, n);
    return n;
  }
  const size_t room = t->ErrorBodyLimit - std::min(t->ErrorBodyLimit, t->Body->size());
  const size_t keep = std::min(room, n);
  t->Body->append(data, keep);
  if (keep == n) return n;
  // Enough of an error page: stop the transfer here instead of draining it.
  t->StoppedAtLimit = true;
  return 0;
}

// libcurl calls this often while data flows and about once a second while nothing does, so a
// stop ends a stalled transfer within about a second.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t == nullptr || t->Stop == nullptr || !(*t->Stop)()) return 0;
  t->Stopped = true;
  return 1;
}

Error stoppedError(const std::string& url) {
  return Error{"GET " + url + ": stopped", ErrorKind::Transport};
}

// The shorter of two limits, 0 meaning none.
std::chrono::milliseconds tighter(std::chrono::milliseconds a, std::chrono::milliseconds b) {
  if (a.count() <= 0) return b;
  if (b.count() <= 0) return a;
  return std::min(a, b);
}

}  // namespace

struct HttpClient::Impl {
  std::string BaseURL;
  std::chrono::milliseconds Timeout;
  Sleeper SleepFor;
  RateLimiter* Limiter = nullptr;
  StopAsked Stop;
  CURL* Handle = nullptr;
  char ErrorText[CURL_ERROR_SIZE] = {};

  ~Impl() {
    if (Handle != nullptr) curl_easy_cleanup(Handle);
  }

  // The handle and its fixed options, made on first use.
  CURL* handle() {
    if (Handle != nullptr) return Handle;
    initCurlOnce();
    Handle = curl_easy_init();
    if (Handle == nullptr) return nullptr;
    curl_easy_setopt(Handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Handle, CURLOPT_USERAGENT, userAgent);
    curl_easy_setopt(Handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(Handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(Handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(Handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(Handle, CURLOPT_ERRORBUFFER, ErrorText);
    curl_easy_setopt(Handle, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(Handle, CURLOPT_HEADERFUNCTION, onHeader);
    if (Stop) {
      curl_easy_setopt(Handle, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(Handle, CURLOPT_NOPROGRESS, 0L);
    }
    return Handle;
  }
};

HttpClient::HttpClient(std::string baseURL, std::chrono::milliseconds timeout, Sleeper sleepFor,
                       RateLimiter* limiter, StopAsked stopAsked)
    : impl_(std::make_unique<Impl>()) {
  impl_->BaseURL = std::move(baseURL);
  impl_->Timeout = timeout;
  impl_->SleepFor = std::move(sleepFor);
  impl_->Limiter = limiter;
  impl_->Stop = std::move(stopAsked);
}

HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const std::string& HttpClient::baseURL() const { return impl_->BaseURL; }

bool HttpClient::stopAsked() const { return impl_->Stop && impl_->Stop(); }

void HttpClient::sleepFor(std::chrono::milliseconds d) const {
  if (stopAsked()) return;
  if (impl_->SleepFor) {
    impl_->SleepFor(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

Result<HttpResponse> HttpClient::get(const std::string& url, std::chrono::milliseconds deadline,
                                     size_t errorBodyLimit) const {
  CURL* h = impl_->handle();
  if (h == nullptr) {
    return Error{"GET " + url + ": cannot create a libcurl handle", ErrorKind::Transport};
  }
  if (stopAsked()) return stoppedError(url);
  HttpResponse resp;
  Transfer t{h, &resp.Body, errorBodyLimit, false, 0, impl_->Stop ? &impl_->Stop : nullptr};
  const std::chrono::milliseconds limit = tighter(impl_->Timeout, deadline);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 0)));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  impl_->ErrorText[0] = '\0';
  std::optional<RateLimiter::Ticket> ticket;
  if (impl_->Limiter != nullptr) ticket = impl_->Limiter->admit(endpointOf(url), rateKeyOf(url));
  const CURLcode rc = curl_easy_perform(h);
  if (ticket) impl_->Limiter->settle(*ticket);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.Stopped) return stoppedError(url);
  const bool cutErrorBody =
      errorBodyLimit != SIZE_MAX && t.FinalStatus != 0 && !isSuccess(t.FinalStatus);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.StoppedAtLimit) && !cutErrorBody) {
    const char* text = impl_->ErrorText[0] != '\0' ? impl_->ErrorText : curl_easy_strerror(rc);
    const ErrorKind kind =
        rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimeOut : ErrorKind::Transport;
    return Error{"GET " + url + ": " + text, kind};
  }
  // An error page cut off while it was read is kept as far as it came.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.Status);
  if (rc != CURLE_OK) resp.Status = t.FinalStatus;
  return resp;
}

}  // namespace vantrel
