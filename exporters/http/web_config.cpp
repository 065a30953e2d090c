/*
 * Turns the YAML text of a web configuration file into the TLS, user and header settings of
 * HttpEndpoint::Options, and throws std::invalid_argument on content it cannot take rather than
 * skipping it. The two functions at the end copy the caller's options, let a Reader fill the copy
 * and move it back as their last step, so a failed read leaves the caller's options as they were.
 * Inside Reader, control runs from read to settings, which loads the one document and hands its
 * top-level sections to tls, users and http_server. Those split mappings with entries, convert
 * values with small typed helpers and report through fail, which adds the source, the line and the
 * dotted key. Checks between TLS keys run only after the whole section has been taken in.
 */
#include "web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "basic_auth.h"
#include "cipher_suites.h"
#include "files.h"

namespace velnora {
namespace {

using TlsVersion = HttpEndpoint::TlsVersion;
using ClientAuth = HttpEndpoint::ClientAuth;
using Curve = HttpEndpoint::Curve;

// Names are matched exactly, case included, by Reader::named, and its error message lists them in
// the order of the table.
constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersions = {{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// Go's names, RequireClientCert being the old name of RequireAnyClientCert.
constexpr std::array<std::pair<std::string_view, ClientAuth>, 6> kClientAuths = {{
    {"NoClientCert", ClientAuth::kNone},
    {"RequestClientCert", ClientAuth::kRequest},
    {"RequireAnyClientCert", ClientAuth::kRequireAny},
    {"RequireClientCert", ClientAuth::kRequireAny},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
}};

// The names allowed in curve_preferences; the order here matters only for the error message, since
// the preference order comes from the file.
constexpr std::array<std::pair<std::string_view, Curve>, 4> kCurves = {{
    {"CurveP256", Curve::kP256},
    {"CurveP384", Curve::kP384},
    {"CurveP521", Curve::kP521},
    {"X25519", Curve::kX25519},
}};

// The headers the format lets http_server_config set, and the values a
// browser understands for the two whose values are fixed (compared without
// regard to case); an empty list takes any value.
struct AllowedHeader {
  // Compared exactly with the key in the file, so "x-frame-options" is refused although HTTP
  // itself ignores the case of header names.
  std::string_view name;
  // An empty first entry means any value is taken; an empty second entry means there is just one
  // fixed value.
  std::array<std::string_view, 2> values;
};
// The error message in http_server spells these names out by hand, so a header added here must be
// added there too.
constexpr std::array<AllowedHeader, 5> kAllowedHeaders = {{
    {"Content-Security-Policy", {}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-Content-Type-Options", {"nosniff", {}}},
    {"X-XSS-Protection", {}},
    {"Strict-Transport-Security", {}},
}};

// Joins the names of a table for an error message: kVersions gives "TLS10, TLS11, TLS12, TLS13".
template <typename T, std::size_t N>
std::string names_of(const std::array<std::pair<std::string_view, T>, N>& table) {
  std::string names;
  for (const auto& [name, value] : table) {
    names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names;
}

// Folds only the ASCII letters A to Z and does not depend on the locale. The sizes are compared
// first, which also keeps std::equal from reading past the end of `b`.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Holds nothing but the source name and the base directory; results go to the caller's objects, so
// the methods are const. The helpers take the dotted path of a key along with its node, because a
// YAML node does not know its own path and fail needs both.
class Reader {
 public:
  Reader(std::string source, std::filesystem::path directory)
      : source_(std::move(source)), directory_(std::move(directory)) {}

  [[noreturn]] void fail(const std::string& key, const YAML::Node& node,
                         const std::string& what) const {
    std::string where = source_;
    // yaml-cpp counts lines from 0 and marks a node without a position with -1, in which case the
    // line is left out. IsDefined comes first because Mark throws on an invalid node.
    if (node.IsDefined() && node.Mark().line >= 0) {
      where += ", line " + std::to_string(node.Mark().line + 1);
    }
    throw std::invalid_argument(where + ": " + key + ": " + what);
  }

  // The entries of the mapping `node` (none for null), each key once.
  [[nodiscard]] std::map<std::string, YAML::Node> entries(const std::string& key,
                                                          const YAML::Node& node) const {
    // Sorted by name, so callers go through the keys alphabetically and not in file order. When
    // several values are wrong, the one whose key sorts first is reported.
    std::map<std::string, YAML::Node> result;
    if (node.IsNull()) {
      return result;
    }
    if (!node.IsMap()) {
      fail(key.empty() ? "(top level)" : key, node, "expected a mapping of keys to values");
    }
    // Builds the dotted path for messages: key "http_server_config" and name "headers" give
    // "http_server_config.headers", while at the top level, where `key` is empty, the name stands
    // alone.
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
      // yaml-cpp keeps both entries when a mapping repeats a key, so the failed emplace is what
      // detects the repetition; without it one of the two values would be dropped silently.
      if (!result.emplace(name, entry.second).second) {
        fail(path, entry.first, "given twice");
      }
    }
    return result;
  }

  // Null, as in "cert_file:" with nothing after it, reads as the empty string, which callers treat
  // as not given. A number or a boolean comes back as the text written in the file.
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
    // Joined without normalising: "certs/a.pem" under "/etc/app" becomes "/etc/app/certs/a.pem",
    // and any ".." stays in the path.
    return path.is_absolute() ? value : (directory_ / path).string();
  }

  // A sequence of strings (none for null).
  [[nodiscard]] std::vector<std::string> strings(const std::string& key,
                                                 const YAML::Node& node) const {
    std::vector<std::string> result;
    if (node.IsNull()) {
      return result;
    }
    if (!node.IsSequence()) {
      fail(key, node, "expected a list of strings");
    }
    for (const auto& item : node) {
      // A null item becomes an empty string and keeps its place in the list.
      result.push_back(scalar(key, item));
    }
    return result;
  }

  // Null is refused here, so a caller for which null is acceptable must test for it first. Besides
  // true and false, yaml-cpp's conversion takes yes, no, on and off.
  [[nodiscard]] bool boolean(const std::string& key, const YAML::Node& node) const {
    bool value = false;
    if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
      fail(key, node, "expected true or false");
    }
    return value;
  }

  // The value of the enumeration named in `node`, from `table`.
  template <typename T, std::size_t N>
  [[nodiscard]] T named(const std::string& key, const YAML::Node& node,
                        const std::array<std::pair<std::string_view, T>, N>& table) const {
    // A null or empty node gives the name "", which no table holds, so it fails; callers that have
    // a default for an empty value check for that before calling.
    const std::string name = scalar(key, node);
    for (const auto& [candidate, value] : table) {
      if (candidate == name) {
        return value;
      }
    }
    fail(key, node, "\"" + name + "\" is not one of " + names_of(table));
  }

  // Sets the options the section gives and leaves the others at the defaults `tls` came with. When
  // it throws, `tls` may be half filled; that does no harm because read passes in a local object.
  void tls(const YAML::Node& node, HttpEndpoint::TlsOptions& tls) const {
    const std::string prefix = "tls_server_config.";
    YAML::Node client_auth_node;
    const std::map<std::string, YAML::Node> given = entries("tls_server_config", node);
    for (const auto& [name, value] : given) {
      const std::string key = prefix + name;
      if (name == "cert_file") {
        tls.cert_file = file(key, value);
      } else if (name == "key_file") {
        tls.key_file = file(key, value);
      } else if (name == "client_ca_file") {
        tls.client_ca_file = file(key, value);
      } else if (name == "cert") {
        tls.cert = scalar(key, value);
      } else if (name == "key") {
        tls.key = scalar(key, value);
      } else if (name == "client_ca") {
        tls.client_ca = scalar(key, value);
      } else if (name == "client_auth_type") {
        // Kept so that check_tls can point at the line of this key when the policy lacks a client
        // CA.
        client_auth_node = value;
        // An empty value selects the default explicitly, as it does for min_version below, instead
        // of failing in named.
        tls.client_auth =
            scalar(key, value).empty() ? ClientAuth::kNone : named(key, value, kClientAuths);
      } else if (name == "client_allowed_sans") {
        tls.client_allowed_sans = strings(key, value);
      } else if (name == "min_version") {
        tls.min_version =
            scalar(key, value).empty() ? TlsVersion::kTls12 : named(key, value, kVersions);
      } else if (name == "max_version") {
        if (scalar(key, value).empty()) {
          tls.max_version.reset();
        } else {
          tls.max_version = named(key, value, kVersions);
        }
      } else if (name == "cipher_suites") {
        tls.cipher_suites = strings(key, value);
        for (const std::string& suite : tls.cipher_suites) {
          // Looked up here so that a misspelt suite is reported with its key and line. The line is
          // that of the list, not of the item.
          if (internal::find_cipher_suite(suite) == nullptr) {
            fail(key, value, "\"" + suite + "\" is not a cipher suite that Go offers");
          }
        }
      } else if (name == "curve_preferences") {
        if (!value.IsNull() && !value.IsSequence()) {
          fail(key, value, "expected a list of curve names");
        }
        tls.curve_preferences.clear();
        // Keeps the file's order; a null value iterates over nothing and leaves the list empty.
        for (const auto& item : value) {
          tls.curve_preferences.push_back(named(key, item, kCurves));
        }
      } else if (name == "prefer_server_cipher_suites") {
        // A key written without a value counts as true; only a non-null value has to be a boolean.
        tls.prefer_server_cipher_suites = value.IsNull() || boolean(key, value);
      } else {
        fail(key, value, "unknown key");
      }
    }
    // Has to follow the loop: the checks compare options with each other, and in the loop's
    // alphabetical order client_auth_type is read before client_ca_file, for example.
    check_tls(node, client_auth_node, given, tls);
    if (tls.enabled() && !tls.client_auth) {
      // Unset in the file means NoClientCert, as in Go; the endpoint's own
      // default depends on a client CA being given.
      tls.client_auth = ClientAuth::kNone;
    }
  }

  // What goes together and what does not, named by the file's keys.
  void check_tls(const YAML::Node& node, const YAML::Node& client_auth_node,
                 const std::map<std::string, YAML::Node>& given,
                 const HttpEndpoint::TlsOptions& tls) const {
    const std::string prefix = "tls_server_config.";
    // Compares values, not the presence of keys, so an empty "cert" beside a filled "cert_file" is
    // accepted.
    const auto exclusive = [&](const std::string& option, const std::string& file_value,
                               const std::string& inline_value) {
      if (!file_value.empty() && !inline_value.empty()) {
        fail(prefix + option, node, "given with " + option + "_file; give one of them");
      }
    };
    exclusive("cert", tls.cert_file, tls.cert);
    exclusive("key", tls.key_file, tls.key);
    exclusive("client_ca", tls.client_ca_file, tls.client_ca);
    const bool has_cert = tls.enabled();
    const bool has_key = !tls.key_file.empty() || !tls.key.empty();
    const bool has_ca = !tls.client_ca_file.empty() || !tls.client_ca.empty();
    // Comes before the general case below so that a key without a certificate gets the message
    // about the pair. The reverse, a certificate without a key, is tested further down.
    if (has_key && !has_cert) {
      fail(prefix + "cert_file", node, "missing: a certificate and its key go together");
    }
    if (!has_cert && !given.empty()) {
      // Without a certificate the endpoint speaks plain HTTP, where no key
      // of the section means anything: taking one would serve less than the
      // file asks for. Only an empty section means no TLS.
      const auto& [name, value] = *given.begin();
      // Unknown keys are already refused, and "cert" and "cert_file" sort ahead of the rest, so if
      // either was written it is the first entry here. An empty cert_file beside min_version is
      // thus reported as "empty", while min_version alone is reported as "needs cert_file".
      fail(prefix + name, value,
           std::string(name == "cert_file" || name == "cert" ? "empty" : "needs cert_file") +
               ": without a certificate (cert_file or cert, with key_file or key) the endpoint "
               "speaks plain HTTP; leave tls_server_config empty or out for that");
    }
    const ClientAuth policy = tls.client_auth.value_or(ClientAuth::kNone);
    // The two policies that check a client certificate against a CA; they need the CA, and only
    // they allow client_allowed_sans.
    const bool verifies =
        policy == ClientAuth::kVerifyIfGiven || policy == ClientAuth::kRequireAndVerify;
    const std::string auth_key = prefix + "client_auth_type";
    if (verifies && !has_ca) {
      fail(auth_key, client_auth_node,
           std::string(policy == ClientAuth::kVerifyIfGiven ? "VerifyClientCertIfGiven"
                                                            : "RequireAndVerifyClientCert") +
               " needs client_ca_file");
    }
    // Only the policy that asks for no certificate conflicts with a CA; RequestClientCert and
    // RequireAnyClientCert may be given with one.
    if (policy == ClientAuth::kNone && has_ca) {
      fail(prefix + "client_ca_file", node,
           "given without client_auth_type: a client CA needs a client certificate asked for");
    }
    if (!tls.client_allowed_sans.empty() && !verifies) {
      fail(prefix + "client_allowed_sans", node,
           "needs client_auth_type VerifyClientCertIfGiven or RequireAndVerifyClientCert");
    }
    if (has_cert && !has_key) {
      fail(prefix + "key_file", node, "missing: a certificate and its key go together");
    }
    // Relies on the TlsVersion enumerators running from oldest to newest. An empty min_version
    // stands for TLS12, so max_version TLS11 beside it fails, while TLS12 for both passes and
    // serves that version alone.
    if (tls.max_version && *tls.max_version < tls.min_version) {
      fail(prefix + "max_version", node, "older than min_version");
    }
  }

  // Adds the headers to `headers` under the names used in the file; a null section or a null
  // "headers" adds none.
  void http_server(const YAML::Node& node, std::map<std::string, std::string>& headers) const {
    for (const auto& [name, value] : entries("http_server_config", node)) {
      const std::string key = "http_server_config." + name;
      if (name == "http2") {
        // Taken and checked, and nothing more: the endpoint speaks
        // HTTP/1.1, which ALPN settles with every client.
        if (!value.IsNull()) {
          static_cast<void>(boolean(key, value));
        }
      } else if (name == "headers") {
        for (const auto& [header, text] : entries(key, value)) {
          std::string header_key = key;
          header_key += '.';
          header_key += header;
          const std::string& name_of_header = header;  // a lambda cannot take a binding in C++17
          const auto allowed =
              std::find_if(kAllowedHeaders.begin(), kAllowedHeaders.end(),
                           [&](const AllowedHeader& a) { return a.name == name_of_header; });
          if (allowed == kAllowedHeaders.end()) {
            fail(header_key, text,
                 "not a header that can be set (Content-Security-Policy, X-Frame-Options, "
                 "X-Content-Type-Options, X-XSS-Protection, Strict-Transport-Security)");
          }
          // A null value becomes an empty string. The headers that take any value are then stored
          // with empty content, while those with fixed values refuse it below.
          const std::string content = scalar(header_key, text);
          const auto& values = allowed->values;
          // The empty second slot of X-Content-Type-Options must be skipped: otherwise an empty
          // content would equal it and pass as a valid value.
          if (!values[0].empty() &&
              std::none_of(values.begin(), values.end(),
                           [&](std::string_view v) { return !v.empty() && iequals(v, content); })) {
            fail(header_key, text,
                 "\"" + content + "\" is not " + std::string(values[0]) +
                     (values[1].empty() ? "" : " or " + std::string(values[1])));
          }
          // A CR or LF in the value would end the header line early and start another. Tab is
          // allowed, and so are bytes from 0x80 up, for which the cast is needed: where char is
          // signed they would be negative and count as below 0x20. A YAML literal block ("|")
          // normally ends in a newline and is refused here.
          if (std::any_of(content.begin(), content.end(), [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
              })) {
            fail(header_key, text, "the value holds a control character");
          }
          headers[header] = content;
        }
      } else {
        fail(key, value, "unknown key");
      }
    }
  }

  // A null section adds no users. `users` names the parameter here, which hides the method.
  void users(const YAML::Node& node, std::map<std::string, std::string>& users) const {
    for (const auto& [name, value] : entries("basic_auth_users", node)) {
      const std::string key = "basic_auth_users." + name;
      // Null is not a scalar, so a user without a hash is an error and not a user without a
      // password.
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
      // Basic authentication sends "name:password" and the name ends at the first colon, so a name
      // that holds one could never be matched.
      if (name.empty() || name.find(':') != std::string::npos) {
        fail(key, value, "a user name is not empty and holds no ':'");
      }
      users[name] = hash;
    }
  }

  // Collects into locals and assigns them only after everything has been accepted. The three
  // settings are replaced, not merged: reading a blank file clears the TLS settings, users and
  // headers that `options` held, and leaves its other members alone.
  void read(const std::string& text, HttpEndpoint::Options& options) const {
    HttpEndpoint::TlsOptions tls;
    std::map<std::string, std::string> users_found;
    std::map<std::string, std::string> headers;
    if (!blank(text)) {
      settings(text, tls, users_found, headers);
    }
    options.tls = std::move(tls);
    options.basic_auth_users = std::move(users_found);
    options.headers = std::move(headers);
  }

 private:
  // Whether `text` holds nothing but whitespace and comments (and a UTF-8
  // byte order mark): the one form of a file that means no settings.
  static bool blank(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // substr shortens the range at the end of the text, so a text of fewer than three bytes is
    // compared without running past its end.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
      text.remove_prefix(kByteOrderMark.size());
    }
    bool in_comment = false;
    // Any other character outside a comment returns at once, so a '#' that gets this far has only
    // whitespace before it on its line and does start a comment. "# a: b" followed by spaces is
    // blank; "---" is not, because of its first '-'.
    for (const char c : text) {
      if (c == '\n') {
        in_comment = false;
      } else if (c == '#') {
        in_comment = true;
      } else if (!in_comment && c != ' ' && c != '\t' && c != '\r') {
        return false;
      }
    }
    return true;
  }

  // The settings of a file that is not blank, which must be one YAML
  // document, a mapping, that sets something. Anything else is refused
  // rather than read as no settings: yaml-cpp reads only the first of
  // several documents, and a file that opens with an empty one ("---" or
  // "..." first) would otherwise serve plain HTTP without auth, whatever
  // the rest of it says.
  void settings(const std::string& text, HttpEndpoint::TlsOptions& tls,
                std::map<std::string, std::string>& users_found,
                std::map<std::string, std::string>& headers) const {
    std::vector<YAML::Node> documents;
    try {
      // Loads every document, where YAML::Load would return the first alone, so that a second one
      // can be noticed and refused.
      documents = YAML::LoadAll(text);
    } catch (const YAML::Exception& e) {
      throw std::invalid_argument(source_ + ": not YAML: " + e.what());
    }
    if (documents.empty()) {
      throw std::invalid_argument(source_ + ": holds no YAML document");
    }
    if (documents.size() > 1) {
      throw std::invalid_argument(source_ + ": holds " + std::to_string(documents.size()) +
                                  " YAML documents (parted by \"---\" or \"...\" lines); the "
                                  "settings go in one");
    }
    const YAML::Node& root = documents.front();
    if (root.IsNull()) {
      // No line: an empty document has none of its own.
      throw std::invalid_argument(source_ +
                                  ": (top level): expected a mapping of keys to values, found "
                                  "nothing; only a file that is empty or holds only comments "
                                  "means no settings");
    }
    if (!root.IsMap()) {
      fail("(top level)", root, "expected a mapping of keys to values");
    }
    for (const auto& [name, value] : entries("", root)) {
      if (name == "tls_server_config") {
        // `this->` is needed because the parameter `tls` hides the method of the same name.
        this->tls(value, tls);
      } else if (name == "basic_auth_users") {
        users(value, users_found);
      } else if (name == "http_server_config") {
        http_server(value, headers);
      } else {
        fail(name, value, "unknown key");
      }
    }
    // Judges the result and not the keys: "basic_auth_users:" with no entries, or
    // http_server_config with nothing but http2, gets past the section methods and is refused
    // here.
    if (!tls.enabled() && users_found.empty() && headers.empty()) {
      throw std::invalid_argument(
          source_ +
          ": sets nothing (no certificate, no basic_auth_users, no header); only a file that is "
          "empty or holds only comments means plain HTTP without auth");
    }
  }

  // Put at the head of messages exactly as given; read_web_config passes the path already in
  // quotes.
  std::string source_;
  // The base for relative file paths; when it is empty, they stay relative to the working
  // directory of the process.
  std::filesystem::path directory_;
};

}  // namespace

// Does not touch web_config_file or web_config_reader, so text parsed this way does not by itself
// set up a file to be read again.
void parse_web_config(const std::string& text, const std::string& directory,
                      HttpEndpoint::Options& options, const std::string& source) {
  HttpEndpoint::Options result = options;
  Reader(source, directory).read(text, result);
  options = std::move(result);
}

void read_web_config(const std::string& path, HttpEndpoint::Options& options) {
  const std::string text = internal::read_regular_file("web configuration file", path);
  const std::filesystem::path directory = std::filesystem::path(path).parent_path();
  HttpEndpoint::Options result = options;
  // A bare name such as "web.yml" has an empty parent path, so "." stands in and its "cert.pem"
  // becomes "./cert.pem".
  Reader("\"" + path + "\"", directory.empty() ? "." : directory).read(text, result);
  result.web_config_file = path;
  // Captures nothing: the path comes in as `file` on each call, so the function holds no reference
  // to anything local here.
  result.web_config_reader = [](const std::string& file, HttpEndpoint::Options& read) {
    // Copied beforehand because read_web_config overwrites both watch members with its own path
    // and reader. If it throws, `read` has not been changed and nothing needs restoring.
    const HttpEndpoint::Options before = read;
    read_web_config(file, read);
    // The watch stays as it was set.
    read.web_config_file = before.web_config_file;
    read.web_config_reader = before.web_config_reader;
  };
  // The only write to the caller's options, placed after everything that can refuse the file.
  options = std::move(result);
}

}  // namespace velnora
