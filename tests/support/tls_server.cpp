/*
 * Serves HTTPS on loopback with a certificate generated at construction, and records what clients
 * did during the handshake. The constructor fills the TLS context and only then starts the io
 * thread, on which accept_loop spawns one serve coroutine per connection. After its handshake a
 * connection either gets a fixed reply or is moved into the upgrade taker. Tests read the results
 * from other threads, so the counters are atomic, and one mutex guards the recorded strings and
 * the taker. The destructor joins the thread before the state goes.
 */
#include "support/tls_server.hpp"
#include "support/loopback.hpp"
#include "support/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kw::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Errors arrive as the first tuple element instead of being thrown, so a failed handshake or read
// simply ends its coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what);
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, which has no terminating null, so the text is
  // copied by size before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// A P-256 key and a certificate for 127.0.0.1 and localhost that signs itself; its PEM form.
std::string install_self_signed(ssl::context& context) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  check(san != nullptr, "subject alternative name");
  // The certificate takes a copy of the extension, so ours is freed here.
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  // The signature covers the fields as they stand now; anything set on the certificate later would
  // invalidate it.
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");
  check(SSL_CTX_use_certificate(context.native_handle(), cert) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(context.native_handle(), key) == 1, "use key");
  std::string pem = pem_of(cert);
  // The TLS context holds its own references to the certificate and key, so both can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace

struct SelfSignedTlsServer::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<std::size_t> started{0}, completed{0};
  mutable std::mutex mutex;
  std::string server_name, alpn_offer;
  std::string certificate;
  std::shared_ptr<TlsUpgradeTaker> upgrades;

  // Hands out a shared copy, so the taker stays alive for the connection using it even if
  // take_upgrades replaces it meanwhile.
  std::shared_ptr<TlsUpgradeTaker> upgrade_taker() {
    std::lock_guard lock(mutex);
    return upgrades;
  }

  // Runs while the server reads the ClientHello, before the certificate is judged.
  static int on_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                     unsigned int inlen, void* arg) {
    // OpenSSL calls this only when the client sends ALPN, so the server name and the offer are
    // recorded together. The list is length-prefixed, and its first entry is selected: for
    // 2,"h2",8,"http/1.1" the answer is the two bytes "h2".
    auto* self = static_cast<Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(self->mutex);
    self->server_name = name ? name : "";
    self->alpn_offer.assign(reinterpret_cast<const char*>(in), inlen);
    *out = in + 1;
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), tls);
    // Counted before the handshake, so a client that refuses the certificate raises this count but
    // not the completed one.
    ++started;
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    ++completed;
    // Only with a taker is the request read at all; one that asks for no WebSocket falls through
    // to the fixed reply.
    if (auto taker = upgrade_taker()) {
      boost::beast::flat_buffer buffer;
      boost::beast::http::request_parser<boost::beast::http::string_body> parser;
      auto [read_error, n] = co_await boost::beast::http::async_read(stream, buffer, parser, use_tuple);
      if (read_error) co_return;
      if (asks_for_websocket(parser.get())) {
        // The buffer goes along because it may already hold bytes the client sent after the
        // request.
        taker->take(std::move(stream), parser.release(), std::move(buffer));
        co_return;
      }
    }
    std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
    co_await asio::async_write(stream, asio::buffer(reply), use_tuple);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

SelfSignedTlsServer::SelfSignedTlsServer() : impl_(std::make_unique<Impl>()) {
  impl_->certificate = install_self_signed(impl_->tls);
  SSL_CTX_set_alpn_select_cb(impl_->tls.native_handle(), &Impl::on_alpn, impl_.get());
  start_on_loopback(impl_->io, impl_->acceptor, impl_->accept_loop(), impl_->thread);
}

SelfSignedTlsServer::~SelfSignedTlsServer() { stop_loopback(impl_->io, impl_->thread); }

std::uint16_t SelfSignedTlsServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string SelfSignedTlsServer::base_url() const { return fmt::format("https://127.0.0.1:{}", port()); }
std::size_t SelfSignedTlsServer::handshakes_started() const { return impl_->started; }
std::size_t SelfSignedTlsServer::handshakes_completed() const { return impl_->completed; }

std::string SelfSignedTlsServer::last_server_name() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->server_name;
}

std::string SelfSignedTlsServer::last_alpn_offer() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->alpn_offer;
}

// Needs no lock: the certificate is written before the io thread starts and not changed
// afterwards.
std::string SelfSignedTlsServer::certificate_pem() const { return impl_->certificate; }

void SelfSignedTlsServer::take_upgrades(std::shared_ptr<TlsUpgradeTaker> taker) {
  std::lock_guard lock(impl_->mutex);
  impl_->upgrades = std::move(taker);
}

}  // namespace kw::test
