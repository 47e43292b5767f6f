// The epo-notifier program: forwards the shared ePO log to ePO through the management agent and
// publishes the engine details as product properties, pass after pass, until its parent (the
// control service) ends; or, with the only argument "/register", registers the product with the
// agent and ends.
#pragma once

namespace qf::epo {

// The program. 0 = parent ended or registration done; -1 = usage error, parent not found, an
// agent call or the take-over failed, registration failed; -2 = engine details missing at start.
int EpoNotifierMain(int argc, char** argv);

// The interval argument: decimal seconds, text that is no number gives 0; kept within
// [0, kMaxInterval] (a day).
int ParseInterval(const char* text);
inline constexpr int kMaxInterval = 86400;

}  // namespace qf::epo
