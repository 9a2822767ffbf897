// The fake relay on the self-signed TLS server: the same server side over a TLS stream.
#include <boost/beast/websocket/ssl.hpp>

#include "support/fake_relay_impl.hpp"
#include "support/tls_server.hpp"

namespace kw::test {

namespace {

struct TlsTaker : TlsUpgradeTaker {
  explicit TlsTaker(std::shared_ptr<FakeRelay::Impl> relay) : relay(std::move(relay)) {}

  void take(TlsSocket socket, UpgradeRequest request, beast::flat_buffer buffer) override {
    FakeRelay::Impl::spawn_serve(relay, std::move(socket), std::move(request), std::move(buffer));
  }

  std::shared_ptr<FakeRelay::Impl> relay;
};

}  // namespace

FakeRelay::FakeRelay(SelfSignedTlsServer& server) : impl_(std::make_shared<Impl>()) {
  server.take_upgrades(std::make_shared<TlsTaker>(impl_));
}

}  // namespace kw::test
