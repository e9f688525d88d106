/*
 * Sends one HTTP request per call through a fresh libcurl handle and returns what came back.
 * During curl_easy_perform, on_header and on_body fill the HttpResponse that http_request holds;
 * on_body relies on the headers collected before it to size its buffer, and can cut the transfer
 * short. Transfer failures are reported in curl_code and error, not thrown. request_as_player
 * repeats a request while the answer is 503, and the small helpers at the end only fill in a
 * request.
 */
#include "support/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace cv::test_support {
namespace {

// Caps what an announced length can make on_body allocate up front, at 268435456 bytes. A larger
// body still arrives, growing as it is appended.
constexpr unsigned long long kMostReserved = 256ull << 20;

// Reaches on_body through libcurl's void pointer. It borrows from http_request's locals and its
// argument, so it is valid only during that call.
struct Transfer {
  HttpResponse* response;
  std::int64_t abort_after;
  const std::function<bool(const std::string&)>* on_body;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  auto& body = t->response->body;
  if (body.empty()) {
    // One buffer of the announced length instead of a copy at each doubling.
    const auto length = t->response->header("content-length");
    unsigned long long want = length ? std::strtoull(length->c_str(), nullptr, 10) : 0;
    // Leaves room for one more chunk, as the chunk that crosses the limit is kept whole. With
    // abort_after 100000 and a first chunk of 16384, a body of 5000000 bytes reserves 116384.
    if (t->abort_after >= 0) want = std::min(want, static_cast<unsigned long long>(t->abort_after) + n);
    if (want > n && want <= kMostReserved) body.reserve(static_cast<std::size_t>(want));
  }
  body.append(data, n);
  // A negative abort_after turns the limit off, while 0 stops at the first chunk.
  if (t->abort_after >= 0 && static_cast<std::int64_t>(t->response->body.size()) >= t->abort_after) {
    t->response->aborted = true;
    return 0;  // makes libcurl stop with a write error and drop the connection
  }
  // The callback sees the whole body so far, not just the new chunk, and ends the transfer by
  // returning false.
  if (*t->on_body && !(*t->on_body)(t->response->body)) {
    t->response->aborted = true;
    return 0;
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<HttpResponse*>(user);
  const std::size_t n = size * count;
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new response head (after a 100 Continue)
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that ends the head lands here. Returning a count other than n would make
  // libcurl fail the transfer.
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  // Names are stored in lower case because header() looks them up as given. The unsigned char
  // matters, since tolower is undefined for negative values.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  value = first == std::string::npos ? "" : value.substr(first);
  r->headers.emplace(std::move(name), std::move(value));
  return n;
}

void global_init() {
  static std::once_flag once;
  // Requests starting on several threads wait here until the one global setup is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpResponse http_request(const HttpRequest& request) {
  global_init();
  HttpResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    response.curl_code = CURLE_FAILED_INIT;
    response.error = "curl_easy_init failed";
    return response;
  }
  CURL* h = curl.get();
  Transfer transfer{&response, request.abort_after, &request.on_body};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // The star matches every host, so a proxy set in the environment can't come between the test and
  // its server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // Keeps libcurl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   request.http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  // The body as sent, and any Content-Encoding left alone.
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The "host!" prefix makes libcurl read the rest as an address or host name, never as the name
  // of a network interface.
  const std::string interface = "host!" + request.from_address;
  if (!request.from_address.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, interface.c_str());

  curl_slist* raw_headers = nullptr;
  for (const auto& line : request.headers) raw_headers = curl_slist_append(raw_headers, line.c_str());
  if (request.range) raw_headers = curl_slist_append(raw_headers, ("Range: " + *request.range).c_str());
  if (request.body && !request.content_type.empty())
    raw_headers = curl_slist_append(raw_headers, ("Content-Type: " + request.content_type).c_str());
  // No "Expect: 100-continue" pause before larger bodies.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // libcurl keeps only the pointer, so the list must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(raw_headers, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw_headers);

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
  if (!request.form.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& p : request.form) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (request.body) {
    // The body isn't copied either, and its size is given separately so that zero bytes inside it
    // are sent too.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // HEAD needs NOBODY, or libcurl would wait for a body that never comes. CUSTOMREQUEST only
  // replaces the method word, which lets a GET with a body go out as GET and not POST.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body || !request.form.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  response.curl_code = static_cast<int>(rc);
  // libcurl may leave the buffer empty, and then the general text for the code is used. An aborted
  // body ends here too, as a write error, with its status still read below.
  if (rc != CURLE_OK) response.error = error[0] ? error : curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  response.http2 = version == CURL_HTTP_VERSION_2_0;
  return response;
}

std::chrono::seconds HttpResponse::retry_after() const {
  // A missing header or one that isn't a number counts as 1 second, so request_as_player never
  // retries without a pause.
  return std::chrono::seconds(std::max(1, std::atoi(header("retry-after").value_or("1").c_str())));
}

HttpResponse request_as_player(const HttpRequest& request, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto answer = http_request(request);
    if (answer.status != 503) return answer;
    const auto after = answer.retry_after();
    // Returns the 503 at once when the pause would pass the deadline: with a limit of 10 seconds,
    // 8 used and 5 asked for, it doesn't sleep. The limit doesn't cut off a running request;
    // request.timeout does.
    if (std::chrono::steady_clock::now() + after > deadline) return answer;
    std::this_thread::sleep_for(after);
  }
}

HttpResponse get_as_player(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return request_as_player(r);
}

HttpResponse http_get(const std::string& url, std::optional<std::string> range) {
  HttpRequest r;
  r.url = url;
  r.range = std::move(range);
  return http_request(r);
}

HttpResponse http_post_json(const std::string& url, const std::string& json) {
  HttpRequest r;
  r.url = url;
  r.method = "POST";
  r.body = json;
  // Without a type of its own, libcurl would label the body as form data.
  r.content_type = "application/json";
  return http_request(r);
}

}  // namespace cv::test_support
