/*
 * Builds a self-signed certificate, writes it out for the client to trust, and opens a loopback
 * listener, all in the constructor, before a single thread starts serving. That thread accepts one
 * connection at a time, does the handshake, gathers the request, runs the script and ends the
 * stream in the chosen way. Its waits for a connection and for the client's close are cut into
 * short slices that watch the stopping flag, which the destructor sets before it joins the thread.
 */
#include "support/tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace wexlor::testing {

namespace {

// Waits for fd to be readable, in slices, so a stopping peer is noticed.
bool tls_peer_readable(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stopping.load() && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or an error counts as readable too; the accept or recv that follows then reports
    // it. Slices of 20 ms bound how long a stop goes unnoticed here.
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

// A write to a client that went away must fail, not end the test program.
void tls_peer_ignore_broken_pipes() {
  // The signal setting belongs to the whole process, so one call serves every peer.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void tls_peer_add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("cannot make a certificate extension");
  // Position -1 appends. The certificate takes a copy, so the extension made here is still ours to
  // free.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

struct TlsPeer::Tls {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SSL_CTX* context = nullptr;

  // The OpenSSL free functions accept null, so a constructor that throws halfway releases just
  // what it had made.
  ~Tls() {
    SSL_CTX_free(context);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TlsPeer::TlsPeer(Script script, Ending ending)
    : script_(std::move(script)), ending_(ending), tls_(std::make_unique<Tls>()) {
  tls_peer_ignore_broken_pipes();
  // A certificate for 127.0.0.1, its own issuer, as `openssl req -x509` makes one.
  tls_->key = EVP_EC_gen("P-256");
  tls_->cert = X509_new();
  if (tls_->key == nullptr || tls_->cert == nullptr) throw std::runtime_error("cannot make a key and a certificate");
  X509* cert = tls_->cert;
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day ahead, so a slightly slow clock does not find it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, tls_->key);
  tls_peer_add_extension(cert, NID_subject_alt_name, "IP:127.0.0.1");
  tls_peer_add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(cert, tls_->key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the certificate");
  FILE* pem = std::fopen(ca_file().c_str(), "w");
  if (pem == nullptr) throw std::runtime_error("cannot write " + ca_file());
  const bool written = PEM_write_X509(pem, cert) == 1;
  // Buffered bytes may fail to reach the disk until fclose, so its result counts as well as the
  // write's.
  if (std::fclose(pem) != 0 || !written) throw std::runtime_error("cannot write " + ca_file());

  tls_->context = SSL_CTX_new(TLS_server_method());
  if (tls_->context == nullptr || SSL_CTX_use_certificate(tls_->context, cert) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->context, tls_->key) != 1) {
    throw std::runtime_error("cannot set up the TLS server");
  }

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  // The port was left at zero for the system to pick; getsockname reads back which one it chose.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since serve() uses the TLS context and the listening socket.
  thread_ = std::thread([this] { serve(); });
}

TlsPeer::~TlsPeer() {
  // The flag ends the loops in serve(). The listening socket is closed only after the join, so the
  // thread never polls a descriptor number that may have been reused.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void TlsPeer::serve() {
  while (!stopping_.load()) {
    if (!tls_peer_readable(listen_fd_, stopping_, std::chrono::milliseconds(100))) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stalls mid-handshake or mid-request must not hold the peer for ever.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    if (ssl != nullptr && SSL_accept(ssl) == 1) {
      ++connections_;
      Connection connection(ssl);
      // The head, then as much body as it announces.
      std::string& in = connection.request_;
      std::size_t head_end = std::string::npos;
      std::size_t wanted = 0;
      char buffer[16384];
      while (!stopping_.load()) {
        // The 4 is the blank line's "\r\n\r\n". For "GET / HTTP/1.1" with no other header,
        // head_end is 14 and wanted 0, so reading stops at 18 bytes.
        if (head_end != std::string::npos && in.size() >= head_end + 4 + wanted) break;
        const int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        in.append(buffer, static_cast<std::size_t>(got));
        // Searches all bytes so far, not just the new ones, because the blank line may be split
        // over two reads.
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          // The header must lie before the blank line, so the same text inside a body is not taken
          // for it. 16 is the length of "Content-Length: ".
          if (at != std::string::npos && at < head_end) wanted = std::strtoull(in.c_str() + at + 16, nullptr, 10);
        }
      }
      // Also runs when the client closed or timed out early, so request() may then be incomplete.
      if (!stopping_.load()) script_(connection);
      if (ending_ == Ending::CloseNotify) SSL_shutdown(ssl);
      // The end of the stream, then whatever the client still sends until it closes: closing
      // with its bytes unread would reset the connection instead.
      ::shutdown(fd, SHUT_WR);
      // The five seconds start anew after each recv; a result of zero or less means the client
      // closed or failed.
      while (tls_peer_readable(fd, stopping_, std::chrono::milliseconds(5000))) {
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
    // OpenSSL keeps its error queue per thread, so errors left by this connection could be
    // mistaken for the next one's.
    ERR_clear_error();
    SSL_free(ssl);  // sends nothing: an alert goes out only from SSL_shutdown
    ::close(fd);
  }
}

bool TlsPeer::Connection::write(std::string_view bytes) {
  auto* ssl = static_cast<SSL*>(ssl_);
  while (!bytes.empty()) {
    std::size_t sent = 0;
    if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &sent) != 1) return false;
    bytes.remove_prefix(sent);
  }
  return true;
}

}  // namespace wexlor::testing
