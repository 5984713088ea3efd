// Baseline for start-up timings: the least a C++ program can do.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
