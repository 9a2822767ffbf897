// OpenSSL, opened at the first secure connection rather than with the program. Binding its
// libraries at exec is a sizeable part of the time before the first window, and a start that
// makes no connection needs neither. The program calls OpenSSL through Asio's and Beast's TLS
// streams, so this file defines each function they and the program call, under OpenSSL's own
// name, as a forwarder to the library's; Asio's TLS layer is compiled whole (asio_beast.cpp),
// so that is every function its context names. The compiler checks each signature against
// OpenSSL's headers. A function missing from the table is an undefined symbol at link time. The
// forwarders are hidden: a library of the process that brings OpenSSL keeps binding its own.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "base/log.hpp"
#include "base/shared_library.hpp"

namespace {

// Return type, name, parameters, arguments.
#define KW_OPENSSL_FUNCTIONS(X)                                                                                 \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))                            \
  X(size_t, BIO_ctrl_pending, (BIO * b), (b))                                                                   \
  X(int, BIO_free, (BIO * a), (a))                                                                              \
  X(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),                       \
    (bio1, writebuf1, bio2, writebuf2))                                                                         \
  X(BIO*, BIO_new_file, (const char* filename, const char* mode), (filename, mode))                             \
  X(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))                                              \
  X(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))                                            \
  X(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))                                     \
  X(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))                              \
  X(void, ERR_clear_error, (void), ())                                                                          \
  X(unsigned long, ERR_get_error, (void), ())                                                                   \
  X(const char*, ERR_lib_error_string, (unsigned long e), (e))                                                  \
  X(unsigned long, ERR_peek_error, (void), ())                                                                  \
  X(unsigned long, ERR_peek_last_error, (void), ())                                                             \
  X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                               \
  X(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))                                                             \
  X(int, EVP_PKEY_is_a, (const EVP_PKEY* pkey, const char* name), (pkey, name))                                 \
  X(EVP_PKEY*, PEM_read_bio_Parameters, (BIO * bp, EVP_PKEY** x), (bp, x))                                      \
  X(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO * bp, EVP_PKEY** x, pem_password_cb* cb, void* u),                 \
    (bp, x, cb, u))                                                                                             \
  X(X509*, PEM_read_bio_X509, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))               \
  X(X509*, PEM_read_bio_X509_AUX, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))           \
  X(uint64_t, SSL_CTX_clear_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                                   \
  X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))                \
  X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                                 \
  X(X509_STORE*, SSL_CTX_get_cert_store, (const SSL_CTX* ctx), (ctx))                                           \
  X(pem_password_cb*, SSL_CTX_get_default_passwd_cb, (SSL_CTX * ctx), (ctx))                                    \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))                                      \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))                                      \
  X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))                                    \
  X(int, SSL_CTX_get_verify_mode, (const SSL_CTX* ctx), (ctx))                                                  \
  X(int, SSL_CTX_load_verify_locations, (SSL_CTX * ctx, const char* file, const char* path),                    \
    (ctx, file, path))                                                                                          \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))                                                \
  X(int, SSL_CTX_set0_tmp_dh_pkey, (SSL_CTX * ctx, EVP_PKEY* dhpkey), (ctx, dhpkey))                            \
  X(int, SSL_CTX_set_alpn_protos, (SSL_CTX * ctx, const unsigned char* protos, unsigned int protos_len),        \
    (ctx, protos, protos_len))                                                                                  \
  X(void, SSL_CTX_set_default_passwd_cb, (SSL_CTX * ctx, pem_password_cb* cb), (ctx, cb))                       \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))                           \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))                                              \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))                           \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                                     \
  X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))         \
  X(void, SSL_CTX_set_verify_depth, (SSL_CTX * ctx, int depth), (ctx, depth))                                   \
  X(int, SSL_CTX_use_PrivateKey, (SSL_CTX * ctx, EVP_PKEY* pkey), (ctx, pkey))                                  \
  X(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type))           \
  X(int, SSL_CTX_use_certificate, (SSL_CTX * ctx, X509* x), (ctx, x))                                           \
  X(int, SSL_CTX_use_certificate_ASN1, (SSL_CTX * ctx, int len, const unsigned char* d), (ctx, len, d))         \
  X(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file), (ctx, file))                    \
  X(int, SSL_CTX_use_certificate_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type))          \
  X(int, SSL_accept, (SSL * ssl), (ssl))                                                                        \
  X(int, SSL_connect, (SSL * ssl), (ssl))                                                                       \
  X(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))                        \
  X(void, SSL_free, (SSL * ssl), (ssl))                                                                         \
  X(void, SSL_get0_alpn_selected, (const SSL* ssl, const unsigned char** data, unsigned int* len),              \
    (ssl, data, len))                                                                                           \
  X(SSL_CTX*, SSL_get_SSL_CTX, (const SSL* ssl), (ssl))                                                         \
  X(int, SSL_get_error, (const SSL* ssl, int ret_code), (ssl, ret_code))                                        \
  X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))                                              \
  X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())                                                        \
  X(int, SSL_get_shutdown, (const SSL* ssl), (ssl))                                                             \
  X(SSL_verify_cb, SSL_get_verify_callback, (const SSL* ssl), (ssl))                                            \
  X(int, SSL_get_verify_mode, (const SSL* ssl), (ssl))                                                          \
  X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                                      \
  X(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                                            \
  X(void, SSL_set_bio, (SSL * ssl, BIO* rbio, BIO* wbio), (ssl, rbio, wbio))                                    \
  X(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))                                   \
  X(void, SSL_set_verify, (SSL * ssl, int mode, SSL_verify_cb callback), (ssl, mode, callback))                 \
  X(void, SSL_set_verify_depth, (SSL * ssl, int depth), (ssl, depth))                                           \
  X(int, SSL_shutdown, (SSL * ssl), (ssl))                                                                      \
  X(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                                     \
  X(const SSL_METHOD*, TLS_client_method, (void), ())                                                           \
  X(const SSL_METHOD*, TLS_method, (void), ())                                                                  \
  X(const SSL_METHOD*, TLS_server_method, (void), ())                                                           \
  X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))                                 \
  X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))                                    \
  X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))                        \
  X(int, X509_STORE_add_cert, (X509_STORE * store, X509* x), (store, x))                                        \
  X(int, X509_check_host, (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),      \
    (x, chk, chklen, flags, peername))                                                                          \
  X(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags))               \
  X(void, X509_free, (X509 * x), (x))                                                                           \
  X(EVP_PKEY*, d2i_PrivateKey_bio, (BIO * bp, EVP_PKEY** a), (bp, a))

// Takes a row's four columns because the list passes them all, but uses only the name. The
// parameter and argument columns are wrapped in parentheses in the list, which keeps their commas
// from splitting them into further macro arguments.
#define KW_OPENSSL_POINTER(result, name, parameters, arguments) KW_LIBRARY_POINTER(name)
// The table of the library's functions, one entry for each row of the list. An entry bears the
// same name as the OpenSSL function it stands for; that does not clash with the global
// declaration, because the entry is a member and is reached only through an OpenSsl object. The
// forwarders rely on this when they write the name after a dot.
struct OpenSsl {
  // The list is expanded three times in all: here for the entries, in bind_all to fill them, and
  // at the end for the forwarders. A new function therefore needs one new row and no other edit,
  // and the three sets cannot drift apart. Many OpenSSL calls are macros over a function of
  // another name, so the row belongs to the function underneath: SSL_set_tlsext_host_name needs
  // SSL_ctrl, and OPENSSL_free needs CRYPTO_free.
  KW_OPENSSL_FUNCTIONS(KW_OPENSSL_POINTER)
};

// Uses only the name, as the pointer macro does, so an entry is bound under the same spelling with
// which it was declared.
#define KW_OPENSSL_BIND(result, name, parameters, arguments) KW_LIBRARY_BIND(name)
// Runs one bind step per row, in list order. KW_LIBRARY_BIND is handed nothing but the function's
// name, so the library and the table can reach it only through the parameters in scope here; check
// that macro before renaming either of them. The function has the shape library_table expects of
// its callback, which is also where the OpenSsl type is tied to the library opened below.
void bind_all(kw::base::SharedLibrary& library, OpenSsl& table) { KW_OPENSSL_FUNCTIONS(KW_OPENSSL_BIND) }

// libssl brings libcrypto, whose functions its handle finds as well. Without them no secure
// connection can be made, as when the program could not have started without them.
const OpenSsl& openssl() {
  // A static inside the function is initialized at the first call, which is what delays the
  // opening; at namespace scope it would run at program start. The language lets one thread run
  // the initializer while others that arrive wait for it, so connections starting together on
  // several threads share one table. Nothing inside the lambda may call an OpenSSL function by
  // name: that would go through a forwarder back into this initializer before it has finished,
  // which is undefined behaviour.
  static const OpenSsl* const table = [] {
    // The name carries the library's major version, 3, and the headers must belong to the same
    // series: rows such as EVP_PKEY_is_a and SSL_CTX_set0_tmp_dh_pkey exist only from OpenSSL 3.0
    // on. Moving to another major version means changing this name and checking the rows against
    // its headers.
    auto opened = kw::base::library_table("libssl.so.3", bind_all);
    if (!opened) {
      // The line goes out before the abort, and log writes straight to the descriptor, so no
      // buffered text is lost when the process ends without flushing.
      kw::log("[tls] {}", opened.error());
      // A forwarder has no way to report that the library is absent. Some return nothing, as
      // SSL_free does, and the error queue that callers would consult is itself read through
      // forwarders such as ERR_get_error. Ending the process avoids handing Asio an invented
      // result.
      std::abort();
    }
    // Only a pointer leaves the lambda, so the table it points at has to outlive every forwarder
    // call. The static holding it is a plain pointer with no destructor, so the pointer itself
    // stays usable for streams and contexts released late, while the process exits.
    return *opened;
  }();
  // Reached only with a table, since a failed opening does not return. Later calls cost a check
  // that the static is ready and this dereference.
  return *table;
}

}  // namespace

// The SSL_read row becomes int SSL_read(SSL * ssl, void* buf, int num) { return
// openssl().SSL_read(ssl, buf, num); }. The name after the dot is looked up in OpenSsl, so the
// call goes to the table's entry and not back into the forwarder. Rows returning void use the same
// form, because C++ allows returning a void expression there. The result column is set directly
// before the name, so a function pointer as return type needs a typedef, as SSL_verify_cb is.
#define KW_OPENSSL_FORWARD(result, name, parameters, arguments) \
  extern "C" [[gnu::visibility("hidden")]] result name parameters { return openssl().name arguments; }
// Expanded outside the unnamed namespace, because functions in it have internal linkage and calls
// from other source files could not link to them. Whichever forwarder is called first opens the
// library, even one as small as ERR_clear_error, so a single OpenSSL call made during startup
// would bring the loading cost back to that point.
KW_OPENSSL_FUNCTIONS(KW_OPENSSL_FORWARD)
