// Reads the web configuration file that Prometheus's own servers take
// (Prometheus, the Pushgateway, node_exporter: `--web.config.file`) into the
// HTTP endpoint's TLS and basic auth options, with yaml-cpp.
//
//   velnora::HttpEndpoint::Options options;
//   options.address = "0.0.0.0";
//   options.port = 9464;
//   velnora::read_web_config("/etc/app/web.yml", options);
//   velnora::HttpEndpoint endpoint(options);
//
// The file, where every key is optional:
//
//   tls_server_config:
//     cert_file: server.pem        # the certificate chain, PEM
//     key_file: server.key         # its private key, PEM
//     client_ca_file: ca.pem       # with RequireAndVerifyClientCert
//     client_auth_type: RequireAndVerifyClientCert   # or NoClientCert
//     min_version: TLS12           # or TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...       # user: bcrypt hash of the password
//
// File paths that are not absolute are taken from the configuration file's
// directory. Without cert_file and key_file the endpoint speaks plain HTTP,
// and without basic_auth_users it asks for no credential: an empty file
// means both. Keys of that format which velnora does not
// implement (cipher_suites, max_version, http_server_config, ...), and
// client_auth_type values other than the two above, are refused rather than
// ignored, as are unknown keys: a server must not quietly run with less
// protection than its configuration asks for.
//
// Thread safety: the functions share no state; any thread may call them.

#ifndef VELNORA_EXPORTERS_WEB_CONFIG_H_
#define VELNORA_EXPORTERS_WEB_CONFIG_H_

#include <string>

#include "http_endpoint.h"

namespace velnora {

// Sets `options.tls` and `options.basic_auth_users` from the web
// configuration file at `path`, leaving every other option as it is; on
// failure `options` is left unchanged. Throws std::system_error when the
// file cannot be read (naming it, with the system's reason), and
// std::invalid_argument when it is not YAML, or a key is unknown, not
// supported, repeated or has a bad value: the message names the file and the
// key, as in `tls_server_config.min_version`, but never a hash's value.
void read_web_config(const std::string& path, HttpEndpoint::Options& options);

// As read_web_config, from the text of a file: relative paths are taken
// from `directory`, and messages name `source` as the file.
void parse_web_config(const std::string& text, const std::string& directory,
                      HttpEndpoint::Options& options, const std::string& source = "web config");

}  // namespace velnora

#endif  // VELNORA_EXPORTERS_WEB_CONFIG_H_
