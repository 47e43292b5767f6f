// Which duties each control service has. icap-service has none beyond its workers; the updater,
// version-folder and ePO duties of mcafee-service and sophos-service plug in here.
#include "duties.h"

std::unique_ptr<CtlDuties> CtlMakeDuties(const CtlProgram& program) {
  (void)program;
  return std::make_unique<CtlDuties>();
}
