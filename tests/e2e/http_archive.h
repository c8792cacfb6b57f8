#pragma once

// An archive the build reaches over the network, and then no longer can: a
// directory served over HTTP on a loopback port of its own, from a thread,
// until stop(). From then on the port refuses every connection (it stays
// bound, listening to nothing), as a mirror that went away does. Each
// connection gets one answer: a GET of a regular file below the directory
// gets it whole (200), anything else 404.
//
// It also answers as a proxy: a GET of "http://<any host>/<path>" serves
// <path> from the directory. It can ask for credentials, an archive's
// (Authorization, 401 without them) and a proxy's (Proxy-Authorization,
// 407), and it keeps every request it got.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvelle::e2e {

class HttpArchive {
 public:
  explicit HttpArchive(std::string dir);
  ~HttpArchive();
  HttpArchive(const HttpArchive&) = delete;
  HttpArchive& operator=(const HttpArchive&) = delete;

  bool serving() const { return thread_.joinable(); }
  // "http://127.0.0.1:<port>/".
  std::string url() const;
  void stop();

  // "user:password" that requests must carry from now on.
  void requireCredentials(const std::string& userAndPassword);
  void requireProxyCredentials(const std::string& userAndPassword);
  // Each request's line and headers, in the order they came.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int connection);

  std::string dir_;
  mutable std::mutex mutex_;  // guards what follows
  std::string credentials_;
  std::string proxyCredentials_;
  std::vector<std::string> requests_;
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace morvelle::e2e
