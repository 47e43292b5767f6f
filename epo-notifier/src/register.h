// /register: registers the product with the agent (the agent's applications key gets the
// product's sub-key with ServiceRequired set), so that the agent serves it.
#pragma once

namespace qf::epo {

// The agent's applications key under HKLM, with the trailing backslash the product id follows.
inline constexpr char kAgentApplicationsKey[] = "SOFTWARE\\WOW6432Node\\McAfee\\Agent\\Applications\\";

// 0 when registered; -3 when the applications key does not exist, -2 when the product key
// cannot be made, -1 when the value cannot be set. Each failure writes its message.
int RegisterWithAgent();

}  // namespace qf::epo
