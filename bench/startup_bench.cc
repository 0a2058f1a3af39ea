// Start-up cost: `corvane --help` against /usr/bin/true (which Linux and
// macOS both have; /bin/true is Linux only), run alternately many times;
// prints the mean of each and their ratio (the aim is at most 1.3).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/spawn.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::vector<double> corvane, truth;
  for (int i = 0; i < runs; ++i) {
    truth.push_back(support::RunQuietly({"/usr/bin/true"}));
    corvane.push_back(support::RunQuietly({CORVANE_BIN, "--help"}));
  }
  // The fastest half of the runs: what the program costs, not the noise.
  auto mean = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.resize(v.size() / 2);
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  const double c = mean(corvane), t = mean(truth);
  std::printf("runs: %d\n/usr/bin/true:    %8.1f µs\ncorvane --help:   %8.1f µs\nratio:            %8.2f (aim <= 1.30)\n",
              runs, t * 1e6, c * 1e6, c / t);
}
