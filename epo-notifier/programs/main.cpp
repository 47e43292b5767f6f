// epo-notifier <Basedir> [interval] | epo-notifier /register
#include <csignal>

#include "notifier.h"

int main(int argc, char** argv) {
  // Its messages go to whatever streams it was given; a closed reader must not end it.
  std::signal(SIGPIPE, SIG_IGN);
  return qf::epo::EpoNotifierMain(argc, argv);
}
