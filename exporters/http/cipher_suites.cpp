/*
 * Maps TLS cipher suite names from Go's spelling to OpenSSL's through one constant table and an
 * exact-name search over it. The header's `extern` declaration gives the table external linkage,
 * which a const object at namespace scope would otherwise lack, so that include has to stay. The
 * array's length is written out as 25 and must follow the list: one row too many does not compile,
 * while one too few leaves a zeroed row whose empty name an empty query would match.
 */
#include "cipher_suites.h"

#include <algorithm>

namespace velnora::internal {

// Go's names; OpenSSL's; TLS 1.3; before TLS 1.2; a default. The defaults
// come first, in Go's order of preference on machines with AES in
// hardware.
const std::array<CipherSuite, 25> kCipherSuites = {{
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", false, false,
     true},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", false, false, true},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", false, false,
     true},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", false, false, true},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", false, false,
     true},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", false, false,
     true},
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true, false, false},
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true, false, false},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true, false, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA", false, true, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA", false, true, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", false, true, false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", false, true, false},
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA", false, true, false},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA", false, true, false},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", false, true, false},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", false, true, false},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256", false, false, false},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", false, false, false},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", false, false, false},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA", false, true, false},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA", false, true, false},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA", false, true, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256", false, false, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256", false, false, false},
}};

// Compares whole names, case included, against Go's column only: "ECDHE-RSA-AES128-GCM-SHA256",
// OpenSSL's spelling, gives null. `name` need not end in a NUL.
const CipherSuite* find_cipher_suite(std::string_view name) noexcept {
  const auto found = std::find_if(kCipherSuites.begin(), kCipherSuites.end(),
                                  [name](const CipherSuite& suite) { return suite.name == name; });
  // The pointer leads into the static table, so it stays valid for the whole program and the
  // caller never frees it. An unknown name must be told from the end iterator here, since
  // dereferencing that would be undefined.
  return found == kCipherSuites.end() ? nullptr : &*found;
}

}  // namespace velnora::internal
