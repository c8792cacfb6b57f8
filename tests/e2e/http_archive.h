#pragma once

// An archive the build reaches over the network, and then no longer can: a
// directory served over HTTP on a loopback port of its own, from a thread,
// until stop(). From then on the port refuses every connection (it stays
// bound, listening to nothing), as a mirror that went away does. Each
// connection gets one answer: a GET of a regular file below the directory
// gets it whole (200), anything else 404.

#include <atomic>
#include <string>
#include <thread>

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

 private:
  void serve();
  void answer(int connection) const;

  std::string dir_;
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace morvelle::e2e
