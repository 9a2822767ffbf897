// The one compiled copy of Asio (with its TLS layer) and Beast: every other unit includes
// their headers in separate-compilation form, which declares what is defined here.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
