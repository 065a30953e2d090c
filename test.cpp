// Demonstration driver: counts two events in one registry and prints six
// lines of counts.

#include <iostream>
#include <string>

#include "metrics.h"

int main() {
  velnora::Metrics metrics;

  // Each row writes its label before looking the name up.
  std::cout << " access ";
  std::cout << metrics[std::string("access")]++ << std::endl;
  std::cout << " access ";
  std::cout << metrics[std::string("access")]++ << std::endl;
  std::cout << " error ";
  std::cout << metrics[std::string("error")] << std::endl;
  std::cout << " access ";
  std::cout << metrics[std::string("access")] << std::endl;
  static_cast<void>(metrics.keys());
  std::cout << " error ";
  std::cout << metrics[std::string("error")] << std::endl;
  std::cout << " access ";
  std::cout << metrics[std::string("access")] << std::endl;
  metrics.get_data_and_clear();
  return 0;
}
