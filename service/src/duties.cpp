// Which duties each control service has. icap-service has none beyond its workers; the updater
// (CtlProgram::updater_file), version-folder (engine_dir) and ePO (runs_epo_notifier) duties of
// mcafee-service and sophos-service plug in here, one CtlDuties per program.
#include "duties.h"

std::unique_ptr<CtlDuties> CtlMakeDuties(const CtlProgram& program) {
  (void)program;
  return std::make_unique<CtlDuties>();
}
