#pragma once
// A loopback TLS server whose certificate is self-signed, made afresh for each server:
// a client that verifies certificates must refuse it. A handshake that completes is
// answered with 200 to whatever is asked, unless a WebSocket upgrade taker is set.
#include <cstdint>
#include <memory>
#include <string>

namespace kw::test {

class TlsUpgradeTaker;

class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  ~SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  std::size_t handshakes_started() const;
  std::size_t handshakes_completed() const;
  // What the last client offered: the server name it asked for (empty without SNI) and
  // its ALPN protocol list in wire form.
  std::string last_server_name() const;
  std::string last_alpn_offer() const;

  // The certificate in PEM form, for a client told to trust it (SSL_CERT_FILE).
  std::string certificate_pem() const;
  // After a completed handshake, a WebSocket upgrade request goes to `taker` (the fake relay).
  void take_upgrades(std::shared_ptr<TlsUpgradeTaker> taker);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kw::test
