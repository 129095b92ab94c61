// The compiled part of Boost.Beast, built once here (BOOST_BEAST_SEPARATE_COMPILATION, set
// for all targets that link the dependencies); see AsioLibrary.cpp.
#include "platform/Asio.h"

#include <boost/beast/src.hpp>
