// mcafee-updater and sophos-updater: one program frame, built once per row of the program table.
#include "updater.h"

int main(int argc, char** argv) { return UpdMain(QF_UPD_PROGRAM, argc, argv); }
