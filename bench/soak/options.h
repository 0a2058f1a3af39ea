// The soak test's command line.
#pragma once

#include <cstdio>

namespace soak {

struct Options {
  long requests = 100000;
  long connections = 64;
  long idle = 1000;
  long vanish = 300;           // clients of each vanishing kind
  long wave = 32;              // vanishing blocking requests in flight at once
  double status_percent = 2;   // share of GET /status in the load
  double change_percent = 2;   // share of changes in the load
  long slow_ms = 100;          // simulator delay while clients vanish mid-operation
  double settle_seconds = 15;  // how long the server may take to get back to its start level
  double rss_percent = 10;     // resident memory tolerance: this share of the start level,
  double rss_mib = 4;          // or this much, whichever is larger
  long seed = 1;
  bool keep = false;  // keep the temporary folder
};

// Prints the options and their defaults.
void Usage(std::FILE* out);

// Takes --name=value and --name value. False on anything it does not know.
bool ParseOptions(int argc, char** argv, Options* o);

}  // namespace soak
