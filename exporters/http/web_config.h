// Reads the web configuration file that Prometheus's own servers take
// (Prometheus, the Pushgateway, node_exporter: `--web.config.file`) into the
// HTTP endpoint's TLS, basic auth and header options, with yaml-cpp, and
// has the endpoint read it again whenever it or a file it names changes.
//
//   velnora::HttpEndpoint::Options options;
//   options.address = "0.0.0.0";
//   options.port = 9464;
//   velnora::read_web_config("/etc/app/web.yml", options);
//   velnora::HttpEndpoint endpoint(options);  // re-reads web.yml when it changes
//
// The file, where every key is optional (the format of Prometheus 2.42's
// servers, exporter-toolkit 0.8, and the inline keys added after it):
//
//   tls_server_config:
//     cert_file: server.pem        # the certificate chain, PEM
//     key_file: server.key         # its private key, PEM
//     # cert: |                    # or the chain itself, inline (not both)
//     # key: |                     # or the key itself, inline (not both)
//     client_auth_type: RequireAndVerifyClientCert
//         # NoClientCert (the default), RequestClientCert, RequireAnyClientCert
//         # (or RequireClientCert), VerifyClientCertIfGiven, RequireAndVerifyClientCert
//     client_ca_file: ca.pem       # or client_ca: inline; needed to verify
//     client_allowed_sans: [prometheus.example.net]   # with a verifying policy
//     min_version: TLS12           # TLS10, TLS11, TLS12 (the default) or TLS13
//     max_version: TLS13           # the newest when not given
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]  # Go's names
//     curve_preferences: [X25519, CurveP256]   # CurveP384, CurveP521 too
//     prefer_server_cipher_suites: true
//   http_server_config:
//     http2: true                  # taken; the endpoint speaks HTTP/1.1
//     headers:                     # on every response
//       Strict-Transport-Security: max-age=31536000
//       # Content-Security-Policy, X-Frame-Options (deny or sameorigin),
//       # X-Content-Type-Options (nosniff), X-XSS-Protection
//   basic_auth_users:
//     prometheus: $2y$10$...       # user: bcrypt hash of the password
//
// File paths that are not absolute are taken from the configuration file's
// directory. Without a certificate the endpoint speaks plain HTTP, and
// without basic_auth_users it asks for no credential. A file that is empty
// or holds only comments and whitespace means both when the endpoint starts
// (a reload refuses it for an endpoint that serves TLS or basic auth, see
// below), and it is the only file that may set nothing: any other is one
// YAML document, a mapping, that sets a certificate, a user or a header. So
// a file of several documents (yaml-cpp would read the first alone, and one
// that opens with "---" or "..." would then set nothing) is refused, as are
// `~`, `---`, `{}` and sections that are all empty. An empty
// tls_server_config beside other settings means no TLS; any key in it
// without a certificate is refused, named, since there is then no TLS for it
// to set, so that what the reader takes the endpoint serves as read. Unknown
// keys, values outside those above, cipher suites that Go does not offer,
// and settings that go without one they need are refused with the key
// named, never ignored: a server must not quietly run with less protection
// than its configuration asks for. Each setting means what
// HttpEndpoint::TlsOptions says of it.
//
// Re-reading: read_web_config sets Options::web_config_file and
// Options::web_config_reader, and the endpoint then reads the file itself,
// and again after it or a certificate, key or CA file it names changes
// (see http_endpoint.h). A reload never weakens the endpoint: a file that
// would drop TLS, basic auth or a client certificate check that the
// endpoint serves is refused, and every request answered 500, until it is
// mended; weakening the endpoint on purpose takes a restart. Clear
// `web_config_file` after read_web_config to have the options as read,
// with nothing watched. Replace the file by a rename (write a new one
// beside it, then move it over the old one) rather than editing it in
// place: the endpoint takes a change in only once the files have stood
// still for a second, but a rename is never half-written.
//
// Thread safety: the functions share no state; any thread may call them.

#ifndef VELNORA_EXPORTERS_WEB_CONFIG_H_
#define VELNORA_EXPORTERS_WEB_CONFIG_H_

#include <string>

#include "http_endpoint.h"

namespace velnora {

// Sets `options.tls`, `options.basic_auth_users` and `options.headers`
// from the web configuration file at `path`, and `web_config_file` and
// `web_config_reader` so that the endpoint re-reads it, leaving every other
// option as it is; on failure `options` is left unchanged. Throws
// std::system_error when the file cannot be opened or read (naming it,
// with the system's reason), and std::invalid_argument when it is not a
// regular file (a directory, a fifo, ...) or changed while it was read, is
// not YAML, holds other than one document that is a mapping, sets nothing
// though it holds more than comments, or a key is unknown, repeated, has a
// bad value or is given without a certificate: the message names the file
// and the key, as in `tls_server_config.min_version`, but never a hash's
// value.
// The files the configuration names are read by the endpoint, not here.
void read_web_config(const std::string& path, HttpEndpoint::Options& options);

// As read_web_config, from the text of a file, with nothing watched:
// relative paths are taken from `directory`, and messages name `source` as
// the file.
void parse_web_config(const std::string& text, const std::string& directory,
                      HttpEndpoint::Options& options, const std::string& source = "web config");

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_WEB_CONFIG_H_
