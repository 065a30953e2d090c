// A seam of the Pushgateway client for its tests: the resolver of host
// names, which a test replaces to have a name resolve to addresses of its
// choosing (one off the loopback, or a lookup that never ends). Not
// installed, and not for use outside the client's tests.
//
// Thread safety: set_pushgateway_resolver must not run while a push does;
// the resolver set may be called from any thread, at any time until it is
// replaced, and past its replacement by a lookup that timed out.

#ifndef VELNORA_EXPORTERS_PUSHGATEWAY_INTERNAL_H_
#define VELNORA_EXPORTERS_PUSHGATEWAY_INTERNAL_H_

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <string>
#include <vector>

namespace velnora::internal {

// The addresses of `host`, a name; throws std::system_error with the
// resolver's reason when it has none.
using PushgatewayResolver =
    std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;

// Replaces the system's resolver (getaddrinfo) for every client; an empty
// one puts the system's back.
void set_pushgateway_resolver(PushgatewayResolver resolver);

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_PUSHGATEWAY_INTERNAL_H_
