#include "web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "basic_auth.h"

namespace velnora {
namespace {

// Keys of the format that velnora does not implement: refused with a
// message of their own, so that no one takes them for typing mistakes.
constexpr std::array<std::string_view, 8> kUnsupportedTlsKeys = {"cert",
                                                                 "key",
                                                                 "client_ca",
                                                                 "max_version",
                                                                 "cipher_suites",
                                                                 "curve_preferences",
                                                                 "prefer_server_cipher_suites",
                                                                 "client_allowed_sans"};

class Reader {
 public:
  Reader(std::string source, std::filesystem::path directory)
      : source_(std::move(source)), directory_(std::move(directory)) {}

  [[noreturn]] void fail(const std::string& key, const YAML::Node& node,
                         const std::string& what) const {
    std::string where = source_;
    if (node.IsDefined() && node.Mark().line >= 0) {
      where += ", line " + std::to_string(node.Mark().line + 1);
    }
    throw std::invalid_argument(where + ": " + key + ": " + what);
  }

  // The entries of the mapping `node` (none for null), each key once.
  [[nodiscard]] std::map<std::string, YAML::Node> entries(const std::string& key,
                                                          const YAML::Node& node) const {
    std::map<std::string, YAML::Node> result;
    if (node.IsNull()) {
      return result;
    }
    if (!node.IsMap()) {
      fail(key.empty() ? "(top level)" : key, node, "expected a mapping of keys to values");
    }
    for (const auto& entry : node) {
      const std::string name = entry.first.IsScalar() ? entry.first.Scalar() : "";
      std::string path = key;
      if (!path.empty()) {
        path += '.';
      }
      path += name;
      if (!entry.first.IsScalar()) {
        fail(key.empty() ? "(top level)" : key, entry.first, "a key is not a plain string");
      }
      if (!result.emplace(name, entry.second).second) {
        fail(path, entry.first, "given twice");
      }
    }
    return result;
  }

  [[nodiscard]] std::string scalar(const std::string& key, const YAML::Node& node) const {
    if (node.IsNull()) {
      return "";
    }
    if (!node.IsScalar()) {
      fail(key, node, "expected a string");
    }
    return node.Scalar();
  }

  // A file path, taken from the configuration file's directory unless it
  // is absolute; empty stays empty.
  [[nodiscard]] std::string file(const std::string& key, const YAML::Node& node) const {
    std::string value = scalar(key, node);
    if (value.empty()) {
      return value;
    }
    const std::filesystem::path path(value);
    return path.is_absolute() ? value : (directory_ / path).string();
  }

  void tls(const YAML::Node& node, HttpEndpoint::TlsOptions& tls) const {
    const std::string prefix = "tls_server_config.";
    std::string client_auth = "NoClientCert";
    YAML::Node client_auth_node;
    for (const auto& [name, value] : entries("tls_server_config", node)) {
      const std::string key = prefix + name;
      if (name == "cert_file") {
        tls.cert_file = file(key, value);
      } else if (name == "key_file") {
        tls.key_file = file(key, value);
      } else if (name == "client_ca_file") {
        tls.client_ca_file = file(key, value);
      } else if (name == "client_auth_type") {
        client_auth = scalar(key, value);
        client_auth_node = value;
      } else if (name == "min_version") {
        const std::string version = scalar(key, value);
        if (version == "TLS12" || version.empty()) {
          tls.min_version = HttpEndpoint::TlsVersion::kTls12;
        } else if (version == "TLS13") {
          tls.min_version = HttpEndpoint::TlsVersion::kTls13;
        } else if (version == "TLS10" || version == "TLS11") {
          fail(key, value,
               "\"" + version + "\" is older than TLS 1.2, which velnora does not serve");
        } else {
          fail(key, value, "\"" + version + "\" is not TLS12 or TLS13");
        }
      } else if (std::find(kUnsupportedTlsKeys.begin(), kUnsupportedTlsKeys.end(), name) !=
                 kUnsupportedTlsKeys.end()) {
        fail(key, value, "not supported by velnora");
      } else {
        fail(key, value, "unknown key");
      }
    }
    const std::string auth_key = prefix + "client_auth_type";
    if (client_auth == "RequireAndVerifyClientCert") {
      if (tls.client_ca_file.empty()) {
        fail(auth_key, client_auth_node, "RequireAndVerifyClientCert needs client_ca_file");
      }
    } else if (client_auth == "NoClientCert" || client_auth.empty()) {
      if (!tls.client_ca_file.empty()) {
        fail(prefix + "client_ca_file", node,
             "given without client_auth_type: RequireAndVerifyClientCert");
      }
    } else if (client_auth == "RequestClientCert" || client_auth == "RequireAnyClientCert" ||
               client_auth == "VerifyClientCertIfGiven") {
      fail(auth_key, client_auth_node,
           "\"" + client_auth +
               "\" is not supported by velnora: use NoClientCert or RequireAndVerifyClientCert");
    } else {
      fail(auth_key, client_auth_node,
           "\"" + client_auth + "\" is not NoClientCert or RequireAndVerifyClientCert");
    }
    if (tls.cert_file.empty() != tls.key_file.empty()) {
      fail(prefix + (tls.cert_file.empty() ? "cert_file" : "key_file"), node,
           "missing: cert_file and key_file go together");
    }
    if (tls.cert_file.empty() && !tls.client_ca_file.empty()) {
      fail(prefix + "cert_file", node, "missing: client certificates need TLS");
    }
  }

  void users(const YAML::Node& node, std::map<std::string, std::string>& users) const {
    for (const auto& [name, value] : entries("basic_auth_users", node)) {
      const std::string key = "basic_auth_users." + name;
      if (!value.IsScalar()) {
        fail(key, value, "expected the bcrypt hash of the user's password");
      }
      // Never quoted back: a plain password put here by mistake must not
      // reach a log.
      const std::string& hash = value.Scalar();
      if (!is_bcrypt_hash(hash)) {
        fail(key, value,
             "not a bcrypt hash ($2a$, $2b$ or $2y$, a cost from 04 to 31, 53 characters of salt "
             "and hash); the value is not shown");
      }
      if (name.empty() || name.find(':') != std::string::npos) {
        fail(key, value, "a user name is not empty and holds no ':'");
      }
      users[name] = hash;
    }
  }

  void read(const std::string& text, HttpEndpoint::Options& options) const {
    YAML::Node root;
    try {
      root = YAML::Load(text);
    } catch (const YAML::Exception& e) {
      throw std::invalid_argument(source_ + ": not YAML: " + e.what());
    }
    HttpEndpoint::TlsOptions tls;
    std::map<std::string, std::string> users_found;
    // An empty file is a null node: no TLS and no users.
    for (const auto& [name, value] : entries("", root)) {
      if (name == "tls_server_config") {
        this->tls(value, tls);
      } else if (name == "basic_auth_users") {
        users(value, users_found);
      } else if (name == "http_server_config") {
        fail(name, value, "not supported by velnora");
      } else {
        fail(name, value, "unknown key");
      }
    }
    options.tls = std::move(tls);
    options.basic_auth_users = std::move(users_found);
  }

 private:
  std::string source_;
  std::filesystem::path directory_;
};

}  // namespace

void parse_web_config(const std::string& text, const std::string& directory,
                      HttpEndpoint::Options& options, const std::string& source) {
  HttpEndpoint::Options result = options;
  Reader(source, directory).read(text, result);
  options = std::move(result);
}

void read_web_config(const std::string& path, HttpEndpoint::Options& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int error = errno;
    throw std::system_error(error, std::system_category(),
                            "cannot read the web configuration file \"" + path + "\"");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw std::system_error(EIO, std::system_category(),
                            "cannot read the web configuration file \"" + path + "\"");
  }
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  parse_web_config(text.str(), directory.empty() ? "." : directory.string(), options,
                   "\"" + path + "\"");
}

}  // namespace velnora
