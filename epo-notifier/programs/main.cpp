// epo-notifier <Basedir> [interval] | epo-notifier /register
#include "notifier.h"

int main(int argc, char** argv) { return qf::epo::EpoNotifierMain(argc, argv); }
