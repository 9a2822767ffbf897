/*
 * Tests loading libraries at run time: the error texts for a missing file and a missing symbol, a
 * call through a bound function, and that OpenSSL enters the process only once a TLS context is
 * made.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <cstring>

#include "base/shared_library.hpp"

using kw::base::SharedLibrary;

namespace {

bool loaded(const char* file) {
  // RTLD_NOLOAD yields a handle only if the library is already resident, so asking does not load
  // it. A handle obtained this way still adds a reference, which dlclose gives back.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

}  // namespace

TEST(SharedLibrary, SaysWhichFileItCannotLoadAndWhichSymbolALibraryLacks) {
  const auto missing = SharedLibrary::open("libkw-no-such-library.so.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot load libkw-no-such-library.so.0: ")) << missing.error();

  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  decltype(&::strlen) length = nullptr;
  libc->bind(length, "strlen");
  ASSERT_TRUE(libc->check());
  EXPECT_EQ(length("four"), 4u);
  // Two failed binds in a row: check() must name the first, not the latest.
  decltype(&::strlen) none = nullptr, later = nullptr;
  libc->bind(none, "kw_no_such_function");
  libc->bind(later, "kw_another_missing_function");
  EXPECT_EQ(libc->check().error(), "libc.so.6 has no kw_no_such_function");
}

// This program, like the client, calls OpenSSL only through the TLS streams.
TEST(OpenSslLibrary, IsOpenedByTheFirstTlsContextNotWithTheProgram) {
  // Holds only while nothing earlier in this process has loaded OpenSSL.
  EXPECT_FALSE(loaded("libssl.so.3"));
  EXPECT_FALSE(loaded("libcrypto.so.3"));
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  boost::system::error_code error;
  context.set_default_verify_paths(error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(loaded("libssl.so.3"));
}
