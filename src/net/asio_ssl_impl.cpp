// The one unit that compiles Asio's TLS implementation (separate compilation), apart from its
// users so that it is compiled once and beside them.
#include <boost/asio/ssl/impl/src.hpp>
