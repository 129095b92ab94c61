// The compiled part of Boost.Asio (and of its SSL support), built once here: every other
// file sees only declarations (BOOST_ASIO_SEPARATE_COMPILATION, set for all targets that
// link the dependencies), which keeps each translation unit small and fast to compile.
#include <utility>

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
