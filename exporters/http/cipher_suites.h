// The TLS cipher suites that Go's crypto/tls offers, by the names Go (and
// the IANA) give them, with OpenSSL's names for the same suites: what the
// `cipher_suites` of the web configuration file may name, and how the
// endpoint's TLS context asks OpenSSL for them. Internal to velnora::http
// (velnora::web_config uses it too), not installed.
//
//   const velnora::internal::CipherSuite* suite =
//       velnora::internal::find_cipher_suite("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
//   // suite->openssl == "ECDHE-RSA-AES128-GCM-SHA256"
//
// Thread safety: constant data; any thread may read it.

#ifndef VELNORA_EXPORTERS_CIPHER_SUITES_H_
#define VELNORA_EXPORTERS_CIPHER_SUITES_H_

#include <array>
#include <string_view>

namespace velnora::internal {

struct CipherSuite {
  std::string_view name;
  std::string_view openssl;
  // One of TLS 1.3's, which a list of suites does not set.
  bool tls13;
  // Usable before TLS 1.2 (those with a SHA-1 MAC).
  bool before_tls12;
  // Among the defaults: ECDHE with AES-GCM or ChaCha20-Poly1305.
  bool is_default;
};

// Every suite Go's crypto/tls offers (tls.CipherSuites() and
// tls.InsecureCipherSuites()), the defaults first in their order of
// preference.
extern const std::array<CipherSuite, 25> kCipherSuites;

// The suite named `name` exactly, or null when Go offers none by that name.
[[nodiscard]] const CipherSuite* find_cipher_suite(std::string_view name) noexcept;

}  // namespace velnora::internal

#endif  // VELNORA_EXPORTERS_CIPHER_SUITES_H_
