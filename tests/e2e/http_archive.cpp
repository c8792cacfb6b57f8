/*
 * Serves the files below a directory over HTTP on a loopback port. The constructor listens on a
 * free port and starts a thread running serve(). serve() accepts one connection at a time and
 * passes it to answer(). answer() reads the request head and records it, then checks proxy and
 * archive basic credentials, read under mutex_. It maps the path, plain or in proxy form, into
 * dir_ and sends a single response before the connection closes. stop() joins the thread before
 * replacing socket_, because serve() reads socket_ without the lock.
 */
#include "e2e/http_archive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "support/testutil.h"

namespace morvelle::e2e {
namespace {

namespace tu = testutil;

// A socket bound to 127.0.0.1:`port` (0: any free one), or -1.
int boundSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which the constructor reads back with getsockname.
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The path of "GET <path> HTTP/1.1" (or "GET http://<host><path> ...", a
// proxy's request), its "./" steps dropped; empty for anything else, or a
// path that climbs.
std::string requestedPath(const std::string& request) {
  if (!request.starts_with("GET ")) return {};
  // With no second space, find gives npos and substr keeps the rest; "GET /a/b HTTP/1.1" gives
  // "/a/b".
  std::string path = request.substr(4, request.find(' ', 4) - 4);
  if (path.starts_with("http://")) {
    const size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  if (!path.starts_with('/')) return {};
  // Erasing two characters of "/./" leaves one slash, so "/a/./b" becomes "/a/b".
  for (size_t at; (at = path.find("/./")) != std::string::npos;) path.erase(at, 2);
  // Turning away climbing paths keeps dir_ + path below dir_.
  if (path.find("/../") != std::string::npos || path.ends_with("/..")) return {};
  return path;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    for (size_t k = 0; k < 4; ++k) {
      // bytes.size() - i is the count of bytes left, so digit k is written only while k <= that
      // count; for "a" (one byte left) digits 0 and 1 are written and "==" pads, giving "YQ==".
      out += k <= bytes.size() - i ? kDigits[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// True when `request` has the header `name` with HTTP basic credentials
// `userAndPassword`, or none are asked for.
bool carries(const std::string& request, std::string_view name,
             const std::string& userAndPassword) {
  if (userAndPassword.empty()) return true;
  const std::string header =
      "\r\n" + std::string(name) + ": Basic " + base64(userAndPassword) + "\r\n";
  return request.find(header) != std::string::npos;
}

}  // namespace

HttpArchive::HttpArchive(std::string dir) : dir_(std::move(dir)) {
  socket_ = boundSocket(0);
  // On failure port_ stays 0 and no thread starts, so serving() is false and stop() does nothing.
  if (socket_ < 0 || ::listen(socket_, 16) != 0) return;
  sockaddr_in address = {};
  socklen_t size = sizeof address;
  if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpArchive::~HttpArchive() {
  stop();
  if (socket_ >= 0) ::close(socket_);
}

std::string HttpArchive::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void HttpArchive::stop() {
  // Without a thread (failed start or an earlier stop) there is nothing to do, so a second stop()
  // or the destructor's call is harmless.
  if (!thread_.joinable()) return;
  stopping_ = true;
  thread_.join();
  // The listening socket goes; one bound to the same port and never
  // listening takes its place, so a connection is refused, not taken by
  // some other program.
  ::close(socket_);
  socket_ = boundSocket(port_);
}

void HttpArchive::requireCredentials(const std::string& userAndPassword) {
  std::lock_guard lock(mutex_);
  credentials_ = userAndPassword;
}

void HttpArchive::requireProxyCredentials(const std::string& userAndPassword) {
  std::lock_guard lock(mutex_);
  proxyCredentials_ = userAndPassword;
}

std::vector<std::string> HttpArchive::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpArchive::serve() {
  while (!stopping_) {
    pollfd ready = {socket_, POLLIN, 0};
    // The 50 ms timeout lets the loop see stopping_ even when no client comes.
    if (::poll(&ready, 1, 50) <= 0) continue;
    int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void HttpArchive::answer(int connection) {
  std::string request;
  char buffer[4096];
  // Only the line and headers are read, up to 64 KiB; a client silent for 5 s gets no answer.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd ready = {connection, POLLIN, 0};
    if (::poll(&ready, 1, 5000) <= 0) return;
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string proxyCredentials, credentials;
  {
    std::lock_guard lock(mutex_);
    // The credentials are copied under the lock, so the test thread may change them while requests
    // arrive.
    requests_.push_back(request);
    proxyCredentials = proxyCredentials_;
    credentials = credentials_;
  }
  // The proxy check comes first, so a request lacking both kinds of credentials gets 407.
  if (!carries(request, "Proxy-Authorization", proxyCredentials)) {
    sendAll(connection,
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
            "realm=\"e2e\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!carries(request, "Authorization", credentials)) {
    sendAll(connection,
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"e2e\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string path = requestedPath(request);
  struct stat st;
  // stat makes missing files and directories 404 before anything is read.
  if (path.empty() || ::stat((dir_ + path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    sendAll(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const std::string body = tu::readFile(dir_ + path);
  sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n");
  sendAll(connection, body);
}

}  // namespace morvelle::e2e
