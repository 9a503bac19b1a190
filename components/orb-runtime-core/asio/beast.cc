// Beast's non-template code (HTTP parser, WebSocket framing, base64 and SHA-1),
// compiled once for the whole build under BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
