/*
 * Performs HTTPS GET requests through a libcurl easy handle, storing the body either in a string
 * or in an open file descriptor. https_get and https_download each build a Sink and pass it to
 * perform, which configures the handle and gives the Sink to on_data as its user pointer. on_data
 * enforces the byte limit and records write failures in the Sink. When a transfer fails, describe
 * turns the curl code into a French message, and the Sink's own flags take precedence over that
 * code.
 */
#include "host/update/https_client.hpp"

#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <memory>
#include <unistd.h>

namespace vorn::host::update {

namespace {

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Only one destination is used: memory when it is non-null, otherwise fd. on_data sets too_large
// and write_errno so that describe can report the real cause, since libcurl only learns that the
// callback failed.
struct Sink {
  std::size_t max_bytes = 0;
  std::size_t received = 0;
  bool too_large = false;
  std::string* memory = nullptr;
  int fd = -1;
  int write_errno = 0;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const auto bytes = size * count;
  // Written as a subtraction so it cannot overflow: received never exceeds max_bytes, so the
  // difference is the room left. With max_bytes 100 and received 90, a 20-byte chunk is refused.
  if (bytes > sink.max_bytes - sink.received) {
    sink.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink.received += bytes;
  if (sink.memory != nullptr) {
    sink.memory->append(data, bytes);
    return bytes;
  }
  std::size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes at the first unwritten byte, and
  // EINTR retries the same call.
  while (written < bytes) {
    const auto n = ::write(sink.fd, data + written, bytes - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink.write_errno = errno;
      return CURL_WRITEFUNC_ERROR;
    }
    written += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string describe(CURLcode code, const Sink& sink, const char* detail) {
  // Checked before the curl code, which after a callback refusal would report only a write error.
  if (sink.too_large) return "la réponse dépasse la taille permise";
  if (sink.write_errno != 0)
    return "impossible d'écrire le téléchargement : " +
           std::string(std::strerror(sink.write_errno));
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "seules les adresses HTTPS sont acceptées";
    case CURLE_FILESIZE_EXCEEDED:
      return "la réponse dépasse la taille permise";
    case CURLE_OPERATION_TIMEDOUT:
      return "le serveur n'a pas répondu à temps";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "impossible de joindre le serveur";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return "la connexion sécurisée au serveur a échoué (certificat non valable)";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2_STREAM:
      return "le téléchargement a été interrompu avant la fin";
    default:
      break;
  }
  std::string text = curl_easy_strerror(code);
  // detail is the CURLOPT_ERRORBUFFER text, appended only for codes that have no message of their
  // own.
  if (detail != nullptr && detail[0] != '\0') text += " (" + std::string(detail) + ")";
  return text;
}

std::expected<long, std::string> perform(const std::string& url, const HttpsLimits& limits,
                                         Sink& sink) {
  Easy curl(curl_easy_init());
  if (!curl) return std::unexpected(std::string("libcurl n'a pas pu démarrer"));
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Limiting both the first request and redirects to https makes a redirect to plain http fail as
  // well.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which matters when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(limits.timeout.count()));
  // A server that trickles is as good as gone.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 512L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
  // Refuses up front a response whose announced length exceeds the limit; on_data still bounds
  // bodies that announce no length or a false one.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Vorn updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!limits.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits.ca_file.c_str());

  const auto code = curl_easy_perform(c);
  // Any HTTP status, 404 included, comes back as a value; only transport failures are errors, so
  // callers must check the status themselves.
  if (code != CURLE_OK) return std::unexpected(describe(code, sink, error));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

std::expected<HttpsResponse, std::string> https_get(const std::string& url,
                                                    const HttpsLimits& limits) {
  HttpsResponse response;
  Sink sink{.max_bytes = limits.max_bytes, .memory = &response.body};
  auto status = perform(url, limits, sink);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

std::expected<long, std::string> https_download(const std::string& url, int fd,
                                                const HttpsLimits& limits) {
  Sink sink{.max_bytes = limits.max_bytes, .fd = fd};
  return perform(url, limits, sink);
}

}  // namespace vorn::host::update
