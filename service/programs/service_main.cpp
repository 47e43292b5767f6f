// main() of a control service. The same file is built once per engine; QF_CTL_PROGRAM names the
// row of the program table (kCtlIcapService, kCtlMcAfeeService or kCtlSophosService).
#include "program.h"
#include "service_mode.h"

int main(int argc, char** argv) { return CtlProgramEntry(QF_CTL_PROGRAM, argc, argv); }
