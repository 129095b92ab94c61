#pragma once
// Boost 1.74's Asio uses std::exchange without including <utility>; every file that needs
// Asio includes this header instead of Boost's directly.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
