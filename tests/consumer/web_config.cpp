#include <velnora/http_endpoint.h>
#include <velnora/web_config.h>

#include <iostream>

int main() {
  velnora::HttpEndpoint::Options options;
  velnora::parse_web_config(
      "tls_server_config:\n  cert_file: server.pem\n  key_file: /etc/app/server.key\n", "/srv/app",
      options);
  std::cout << options.tls.cert_file << " " << options.tls.key_file << "\n";
  return 0;
}
