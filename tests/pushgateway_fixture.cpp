// Pushes to a Pushgateway for pushgateway_test.sh, one request per run.
//
//   velnora-pushgateway-fixture awkward URL JOB [LABEL=VALUE...]
//     PUTs, gzip-compressed, a registry of awkward counter names under the
//     family velnora_awkward (label `name`) and one of names that are series
//     (series_names.h), one of them past 32 bits, and prints one JSON line
//     with every counter (names in hex) and the count the server must hold,
//     and every series with its labels.
//   velnora-pushgateway-fixture put|post|delete URL JOB [--gzip]
//       [--ca-file FILE] [--user NAME --password-file FILE]
//       [LABEL=VALUE...] [-- FAMILY:NAME=COUNT...]
//     Pushes the counters given (each family with the label `event`) with
//     PUT or POST, or deletes the group; over https, checked against the
//     CA file, and with basic auth.
//
// Exits 0 when the gateway took the request; otherwise prints the
// exception's type and message on stderr and exits 1 (2 for bad usage).

#include <climits>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "awkward_names.h"
#include "pushgateway.h"
#include "series_names.h"

namespace {

int usage(const char* program) {
  std::cerr << "usage: " << program
            << " awkward|put|post|delete URL JOB [--gzip] [--ca-file FILE]"
               " [--user NAME --password-file FILE] [LABEL=VALUE...] [-- FAMILY:NAME=COUNT...]\n";
  return 2;
}

const char* kind(const std::exception& e) {
  if (dynamic_cast<const velnora::PushgatewayError*>(&e) != nullptr) {
    return "PushgatewayError";
  }
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) {
    return "system_error";
  }
  if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) {
    return "invalid_argument";
  }
  return "exception";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    return usage(argv[0]);
  }
  const std::string mode = argv[1];
  if (mode != "awkward" && mode != "put" && mode != "post" && mode != "delete") {
    return usage(argv[0]);
  }
  velnora::Pushgateway::Options options;
  options.gzip = mode == "awkward";
  velnora::Pushgateway::GroupingKey grouping;
  std::map<std::string, std::map<std::string, unsigned int>> counters;
  bool in_counters = false;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (in_counters) {
      const std::size_t colon = arg.find(':');
      const std::size_t equals = arg.rfind('=');
      if (colon == std::string::npos || equals == std::string::npos || equals < colon) {
        return usage(argv[0]);
      }
      counters[arg.substr(0, colon)][arg.substr(colon + 1, equals - colon - 1)] =
          static_cast<unsigned int>(std::stoul(arg.substr(equals + 1)));
    } else if (arg == "--") {
      in_counters = true;
    } else if (arg == "--gzip") {
      options.gzip = true;
    } else if ((arg == "--ca-file" || arg == "--user" || arg == "--password-file") &&
               i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--ca-file") {
        options.ca_file = value;
      } else if (arg == "--user") {
        options.username = value;
      } else {
        std::ifstream file(value);
        options.password.assign(std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) {
          std::cerr << "cannot read " << value << "\n";
          return 2;
        }
      }
    } else {
      const std::size_t equals = arg.find('=');
      if (equals == std::string::npos) {
        return usage(argv[0]);
      }
      grouping[arg.substr(0, equals)] = arg.substr(equals + 1);
    }
  }

  try {
    velnora::Pushgateway gateway(argv[2], argv[3], grouping, options);
    std::vector<std::unique_ptr<velnora::Metrics>> registries;
    if (mode == "awkward") {
      auto& awkward = *registries.emplace_back(std::make_unique<velnora::Metrics>());
      unsigned int count = 1;
      for (const auto& name : velnora_test::awkward_names()) {
        awkward.add(name, count++);
      }
      awkward.add("largest", UINT_MAX);
      gateway.add(velnora::PrometheusFamily("velnora_awkward", "name",
                                            "Awkward names: \"quoted\", back\\slash,\nnewline"),
                  awkward);
      // Series names beside the family, and counts that wrap three times
      // before the first push: they must arrive whole.
      auto& series = *registries.emplace_back(std::make_unique<velnora::Metrics>());
      gateway.add(velnora::PrometheusSeries(velnora::PrometheusFamily("velnora_unseries", "name")),
                  series);
      const velnora_test::SeriesCases cases = velnora_test::series_cases();
      std::map<std::string, unsigned int> unseries;
      for (const velnora_test::SeriesCase& c : cases) {
        series.add(c.name, c.count);
        if (c.labels.empty()) {
          unseries[c.name] += c.count;
        }
      }
      for (int i = 0; i < 3; ++i) {
        series.add(cases.front().name, UINT_MAX);
      }
      gateway.push();
      std::cout << R"({"path": ")" << velnora_test::hex(gateway.path()) << R"(", "families": {)";
      velnora_test::print_counts("velnora_awkward", "name", awkward.get_data(), false);
      velnora_test::print_counts("velnora_unseries", "name", unseries, true);
      std::cout << "}, \"series\": [";
      velnora_test::print_series(cases, 3ULL * UINT_MAX);
      // The push's own sample for the series view: its names that went to
      // the fallback family.
      std::cout << ", ";
      velnora_test::print_sample({{"__name__", std::string(velnora::kPrometheusFallbackFamily)},
                                  {"family", "velnora_unseries"}},
                                 unseries.size());
      std::cout << "]}" << std::endl;
      return 0;
    }
    for (const auto& [family, counts] : counters) {
      auto& registry = *registries.emplace_back(std::make_unique<velnora::Metrics>());
      registry.set(counts);
      gateway.add(velnora::PrometheusFamily(family, "event"), registry);
    }
    if (mode == "put") {
      gateway.push();
    } else if (mode == "post") {
      gateway.push_add();
    } else {
      gateway.remove();
    }
    std::cout << gateway.path() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << kind(e) << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
