// Prints the bcrypt hash of the password read from standard input (all of
// it, less one final newline), at the cost given, for a test's web
// configuration file. Usage: velnora-bcrypt-hash COST < PASSWORD_FILE

#include <crypt.h>

#include <array>
#include <charconv>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "basic_auth.h"

int main(int argc, char** argv) {
  unsigned long cost = 0;
  const std::string_view text = argc == 2 ? argv[1] : "";
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), cost);
  if (argc != 2 || text.empty() || error != std::errc() || end != text.data() + text.size()) {
    std::cerr << "usage: velnora-bcrypt-hash COST < PASSWORD_FILE\n";
    return 2;
  }
  std::string password(std::istreambuf_iterator<char>(std::cin), {});
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    std::cerr << "velnora-bcrypt-hash: libcrypt refuses cost " << cost << "\n";
    return 1;
  }
  const std::string hash = velnora::bcrypt(password, setting.data());
  if (hash.empty()) {
    std::cerr << "velnora-bcrypt-hash: libcrypt could not hash the password\n";
    return 1;
  }
  std::cout << hash << "\n";
  return 0;
}
