// The script-driven binding of the test worker.
#include "script_binding.h"

#include <fnmatch.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Implements the script-driven test binding. BringUp records the slot and marker directory, parses
// the script named by QF_TEST_WORKER_SCRIPT into rules_, writes a start marker, then acts on start
// rules. FillInitReply and Scan later read the same rules_ and slot_, so BringUp must run first.
// Scan takes the first matching scan rule, may sleep behind a busy marker, then kills the process
// or fills a reply whose text starts with the object name and job length.
std::string s_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Writes the file under a hidden name and renames it into place: a test that finds the name
// reads the whole text, however slowly the worker writes on a loaded machine.
void s_write_file(const std::string& path, const std::string& text) {
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the part file becomes
  // ".part-<path>" in the working directory.
  const size_t slash = path.rfind('/');
  const std::string part = path.substr(0, slash + 1) + ".part-" + path.substr(slash + 1);
  {
    std::ofstream out(part, std::ios::trunc);
    out << text;
  }
  // The part file sits beside the target, so the rename stays on one filesystem and swaps the
  // whole text into place at once.
  std::rename(part.c_str(), path.c_str());
}

// snprintf truncates to size - 1 characters and ends the field with a NUL.
void s_copy(char* field, size_t size, const std::string& text) { std::snprintf(field, size, "%s", text.c_str()); }

}  // namespace

bool ScriptBinding::Parse(const std::string& text, std::vector<ScriptRule>* rules, std::string* error) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) {
      w.push_back(word);
    }
    // Words read with >> are never empty, so w[0][0] exists.
    if (w.empty() || w[0][0] == '#') {
      continue;
    }
    ScriptRule rule;
    size_t at = 0;
    // "slot 2 start exit 3" gives slot 2, kind "start" and words {exit, 3}. A "slot" line with
    // fewer than three words keeps kind "slot" and fails the check below.
    if (w[0] == "slot" && w.size() >= 3) {
      rule.slot = std::atoi(w[1].c_str());
      at = 2;
    }
    rule.kind = w[at];
    rule.words.assign(w.begin() + static_cast<long>(at) + 1, w.end());
    // Only word counts are checked; numbers are read later with atoi, which turns junk into 0.
    // Rules from lines before a bad line remain in *rules.
    bool ok = (rule.kind == "start" && rule.words.size() == 2 &&
               (rule.words[0] == "exit" || rule.words[0] == "die-after")) ||
              (rule.kind == "scan" && !rule.words.empty() && rule.words.size() >= 2) ||
              (rule.kind == "init" && rule.words.size() == 4);
    if (!ok) {
      *error = line;
      return false;
    }
    rules->push_back(std::move(rule));
  }
  return true;
}

void ScriptBinding::MarkStarted(const SeaWorkerContext& context) const {
  if (marker_dir_.empty()) {
    return;
  }
  std::string text;
  for (const std::string& a : argv_) {
    text += a + "\n";
  }
  text += "SAPSYSTEMNAME=" + s_env("SAPSYSTEMNAME") + "\n";
  s_write_file(marker_dir_ + "/started-" + std::to_string(context.number) + "-" + std::to_string(getpid()), text);
}

int ScriptBinding::BringUp(const SeaWorkerContext& context) {
  slot_ = context.number;
  marker_dir_ = s_env("QF_TEST_WORKER_DIR");
  std::string path = s_env("QF_TEST_WORKER_SCRIPT");
  if (!path.empty()) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // Parse is skipped when the file could not be read, so the message then ends with an empty
    // error.
    if (!in || !Parse(text.str(), &rules_, &error)) {
      std::fprintf(stderr, "test-worker: bad script %s: %s\n", path.c_str(), error.c_str());
      return 2;
    }
  }
  MarkStarted(context);
  // Start rules run in file order. An exit rule returns at once, and any die-after timers started
  // before it keep running.
  for (const ScriptRule& rule : rules_) {
    if (rule.kind != "start" || (rule.slot != 0 && rule.slot != slot_)) {
      continue;
    }
    int value = std::atoi(rule.words[1].c_str());
    if (rule.words[0] == "exit") {
      return value;
    }
    // _Exit skips destructors and atexit handlers. With "die-after 500", the process ends about
    // half a second after bring-up, whatever it is doing.
    std::thread([value] {
      std::this_thread::sleep_for(std::chrono::milliseconds(value));
      std::_Exit(0);
    }).detach();
  }
  return kReady;
}

std::string ScriptBinding::EngineDetails(const SeaWorkerContext&) {
  return "Engine Details:\r\nVersion: 1.0\r\n\r\n";
}

void ScriptBinding::FillInitReply(const SeaWorkerContext&, SeaInitReply* reply) {
  std::string name = "Test Engine", version = "1.0", dat = "1.0";
  uint32_t signatures = 1;
  // Without a break, the last init line wins, and its slot is ignored.
  for (const ScriptRule& rule : rules_) {
    if (rule.kind == "init") {
      name = rule.words[0];
      version = rule.words[1];
      dat = rule.words[2];
      signatures = static_cast<uint32_t>(std::strtoul(rule.words[3].c_str(), nullptr, 10));
    }
  }
  s_copy(reply->EngineName, sizeof reply->EngineName, name);
  s_copy(reply->EngineVersion, sizeof reply->EngineVersion, version);
  s_copy(reply->DATVersion, sizeof reply->DATVersion, dat);
  reply->signatures = signatures;
}

// The first matching line wins; slot 0 matches every slot.
const ScriptRule* ScriptBinding::FindScanRule(const std::string& object) const {
  for (const ScriptRule& rule : rules_) {
    if (rule.kind == "scan" && (rule.slot == 0 || rule.slot == slot_) &&
        fnmatch(rule.words[0].c_str(), object.c_str(), 0) == 0) {
      return &rule;
    }
  }
  return nullptr;
}

void ScriptBinding::Scan(const SeaScanJob& job, SeaReply* reply) {
  // strnlen keeps the name inside the field even when Object has no terminating NUL.
  std::string object(job.request->Object, strnlen(job.request->Object, sizeof job.request->Object));
  const ScriptRule* rule = FindScanRule(object);
  std::vector<std::string> w;
  if (rule != nullptr) {
    w.assign(rule->words.begin() + 1, rule->words.end());
  }
  // "scan slow* delay 600 clean" gives w = {delay, 600, clean}: sleep 600 ms, then w = {clean}.
  if (w.size() >= 2 && w[0] == "delay") {
    std::string busy = marker_dir_.empty() ? "" : marker_dir_ + "/busy-" + std::to_string(getpid());
    if (!busy.empty()) {
      s_write_file(busy, object);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(w[1].c_str())));
    if (!busy.empty()) {
      unlink(busy.c_str());
    }
    w.erase(w.begin(), w.begin() + 2);
  }
  // An unknown answer word, or "infected" without a name, falls through to SEA_RC_OK.
  std::string answer = w.empty() ? "clean" : w[0];
  if (answer == "crash") {
    // SIGKILL cannot be caught, so no reply leaves the worker.
    raise(SIGKILL);
  }
  // Object report.pdf with job length 10 gives "report.pdf 10".
  std::string text = object + " " + std::to_string(job.length);
  if (answer == "infected" && w.size() >= 2) {
    reply->rc = SEA_RC_INFECTED;
    reply->infections = 1;
    s_copy(reply->virusname, sizeof reply->virusname, w[1]);
  } else if (answer == "error" && w.size() >= 2) {
    // "error 5 engine trouble" on broken.doc gives rc 5 and text "broken.doc 10 engine trouble".
    reply->rc = std::atoi(w[1].c_str());
    for (size_t i = 2; i < w.size(); ++i) {
      text += " " + w[i];
    }
  } else {
    reply->rc = SEA_RC_OK;
  }
  s_copy(reply->text, sizeof reply->text, text);
}
