// Asio's non-template code, compiled once for the whole build: every other file sees
// its headers with BOOST_ASIO_SEPARATE_COMPILATION set and links this object instead.
#include <boost/asio/impl/src.hpp>
