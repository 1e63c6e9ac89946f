/*
 * Answers a test's https requests from a table and records what was asked. The constructor
 * prepares the certificate, takes a port and starts one thread, which accepts clients in turn and
 * runs each through handshake, request, answer and shutdown. A test checks ok() first, then fills
 * the table with answer(), points its client at url() and ca_file(), and reads targets()
 * afterwards. The table and the record are shared between the two threads under one mutex, while
 * the port and file name are set before the thread starts.
 */
#pragma once

// An https server on 127.0.0.1 for one test: a fresh self-signed certificate for 127.0.0.1,
// whose PEM file the test names as the only trusted authority, and fixed answers by path.
// Each connection is served on the accepting thread, one request each, within a few seconds.
// Asio carries the connections; the certificate and TLS are OpenSSL's.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace quarvel::shell::testing {

class HttpsServer {
 public:
  // A 204 answer is sent without its body, whatever the body holds.
  struct Answer {
    int status = 200;
    std::string body;
  };

  // Does not throw for a failed certificate or socket step: it returns early with port_ still 0
  // and no thread, which ok() reports. Each socket step runs only if the one before left ec clear.
  explicit HttpsServer(const std::filesystem::path& folder) : acceptor_(io_) {
    ca_file_ = (folder / "server-cert.pem").string();
    if (!make_certificate()) return;
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) platform::keep_from_children(static_cast<std::uintptr_t>(acceptor_.native_handle()));
    // Port 0 asks the system for a free port, so tests can run side by side; the number chosen is
    // read back below.
    if (!ec) acceptor_.bind({boost::asio::ip::address_v4::loopback(), 0}, ec);
    if (!ec) acceptor_.listen(16, ec);
    // A blocking accept would hold the thread until a client came, and the destructor's join would
    // wait with it.
    if (!ec) acceptor_.non_blocking(true, ec);
    if (ec) return;
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }

  // Joins before the members the thread uses are destroyed. This can take as long as the
  // connection being served, which is limited to about five seconds. After a failed construction
  // there is no thread to join.
  ~HttpsServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& ca_file() const { return ca_file_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The path must have no query, since respond() cuts that off before looking up. A second call
  // for a path replaces the first, also while the server runs.
  void answer(const std::string& path, Answer a) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(a);
  }
  // Request targets (path and query), in arrival order.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;
  using Stream = boost::asio::ssl::stream<Socket>;

  bool make_certificate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) {
      // Either one may be the null one; both free functions accept null.
      X509_free(cert);
      EVP_PKEY_free(key);
      return false;
    }
    // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match an IP address against the subject alternative name, and CA:TRUE lets the
    // certificate act as its own authority.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      // X509_add_ext stores a copy, so this one is still ours to free.
      X509_EXTENSION_free(ext);
    }
    // The signature covers all the fields, so it comes after the last change to them.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    const bool written = f != nullptr && PEM_write_X509(f, cert) == 1;
    if (f) std::fclose(f);
    SSL_CTX* native = tls_.native_handle();
    const bool ready = written && SSL_CTX_use_certificate(native, cert) == 1 &&
                       SSL_CTX_use_PrivateKey(native, key) == 1;
    // The TLS context holds its own references by now, so these can go on success and failure
    // alike.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ready;
  }

  void accept_loop() {
    while (!stopping_) {
      Socket client(io_);
      boost::system::error_code ec;
      acceptor_.accept(client, ec);
      if (ec) {
        // With no client waiting, accept fails at once; the pause keeps the loop from spinning and
        // bounds how late stopping_ is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      platform::keep_from_children(static_cast<std::uintptr_t>(client.native_handle()));
      serve(std::move(client));
    }
  }

  // One request and its answer, given up after a few seconds (a client that never sends).
  void serve(Socket client) {
    boost::system::error_code ec;
    client.non_blocking(false, ec);
    Stream stream(std::move(client), tls_);
    std::string request;
    std::string out;
    // Each step starts the next from its handler, and an error ends the chain. The handlers refer
    // to this function's locals, so none may run after it returns.
    stream.async_handshake(Stream::server, [&](boost::system::error_code handshake) {
      if (handshake) return;
      boost::asio::async_read_until(stream, boost::asio::dynamic_buffer(request), "\r\n\r\n",
                                    [&](boost::system::error_code read, std::size_t) {
                                      if (read) return;
                                      out = respond(request);
                                      if (out.empty()) return;
                                      boost::asio::async_write(
                                          stream, boost::asio::buffer(out),
                                          [&](boost::system::error_code, std::size_t) {
                                            stream.async_shutdown([](boost::system::error_code) {});
                                          });
                                    });
    });
    // The context stays stopped after running out of work for the previous client, and would run
    // nothing without this. run_for returns early once the chain is done.
    io_.restart();
    io_.run_for(std::chrono::seconds(5));
    // Whatever is still under way ends with the socket; its handlers run here, not later.
    stream.lowest_layer().close(ec);
    io_.restart();
    io_.poll();
  }

  // The answer to a request head; empty for one without a target.
  std::string respond(const std::string& request) {
    const auto sp1 = request.find(' ');
    const auto sp2 = request.find(' ', sp1 + 1);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the six characters "/a?b=1". If
    // there is no first space, sp1 + 1 wraps to 0 and this check still catches it.
    if (sp1 == std::string::npos || sp2 == std::string::npos) return {};
    const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a{404, "not found"};
    {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so requests answered with 404 are listed too.
      targets_.push_back(target);
      auto it = answers_.find(target.substr(0, target.find('?')));
      if (it != answers_.end()) a = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                      std::to_string(a.status == 204 ? 0 : a.body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    if (a.status != 204) out += a.body;
    return out;
  }

  std::string ca_file_;
  boost::asio::io_context io_;  // runs only on the accepting thread, one connection at a time
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  // Declared after io_, which it is built on and must not outlive.
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  // Written by the destructor's thread and read by the accepting one without the mutex, hence
  // atomic.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

}  // namespace quarvel::shell::testing
