// Test support: reads the agent runtime's journal (one JSON object per line) into values a test
// can look into. A small strict JSON reader: a line that is not valid JSON is an error of the
// runtime, and the reader says so rather than skipping it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ma_testing {

// A tagged value: only the fields that match `type` are filled in, and a default Json is null.
struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;                          // array
  std::vector<std::pair<std::string, Json>> members;  // object, in order

  bool is_null() const { return type == Type::kNull; }
  // Member by name; a null value when missing.
  const Json& operator[](const std::string& name) const {
    // Returning a shared null value lets lookups chain, so line["a"]["b"] on a missing "a" is null
    // rather than an error; with duplicate names the first one wins.
    static const Json missing;
    for (const auto& m : members) {
      if (m.first == name) return m.second;
    }
    return missing;
  }
  // at() throws std::out_of_range for an index past the end, which fails the test loudly.
  const Json& operator[](size_t i) const { return items.at(i); }
  bool has(const std::string& name) const {
    for (const auto& m : members) {
      if (m.first == name) return true;
    }
    return false;
  }
  // For anything but an array this counts object members, so a string or number has size 0.
  size_t size() const { return type == Type::kArray ? items.size() : members.size(); }
  // Truncates toward zero; journal numbers are integers, so this is exact for ids, severities and
  // results.
  int64_t integer() const { return static_cast<int64_t>(number); }
};

// Recursive descent over s_ with cursor i_; every error throws std::runtime_error naming the byte
// offset where it occurred.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : s_(text) {}
  // The whole text must be exactly one value; only blanks may follow it.
  Json Parse() {
    Json v = Value();
    Blank();
    if (i_ != s_.size()) Fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) {
    throw std::runtime_error("JSON: " + why + " at " + std::to_string(i_));
  }
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Skips blanks first, so callers need not call Blank before a punctuation character.
  bool Take(char c) {
    Blank();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void Expect(char c) {
    if (!Take(c)) Fail(std::string("expected '") + c + "'");
  }
  Json Value() {
    Blank();
    if (i_ >= s_.size()) Fail("end of text");
    Json v;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      v.type = Json::Type::kObject;
      if (Take('}')) return v;
      do {
        Blank();
        // Blank is needed here because String expects the opening quote right at i_.
        std::string name = String();
        Expect(':');
        v.members.emplace_back(std::move(name), Value());
      } while (Take(','));
      Expect('}');
    } else if (c == '[') {
      ++i_;
      v.type = Json::Type::kArray;
      if (Take(']')) return v;
      do {
        v.items.push_back(Value());
      } while (Take(','));
      Expect(']');
    } else if (c == '"') {
      v.type = Json::Type::kString;
      v.text = String();
    } else if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
    } else if (s_.compare(i_, 4, "true") == 0) {
      i_ += 4;
      v.type = Json::Type::kBool;
      v.boolean = true;
    } else if (s_.compare(i_, 5, "false") == 0) {
      i_ += 5;
      v.type = Json::Type::kBool;
    } else {
      const char* begin = s_.c_str() + i_;
      char* end = nullptr;
      // strtod reads the number and its end pointer gives the length consumed; nothing consumed
      // means the character starts no value at all.
      v.number = std::strtod(begin, &end);
      if (end == begin) Fail("no value");
      i_ += static_cast<size_t>(end - begin);
      v.type = Json::Type::kNumber;
    }
    return v;
  }
  void Utf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  std::string String() {
    if (i_ >= s_.size() || s_[i_] != '"') Fail("expected a string");
    ++i_;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      // Raw bytes of 0x20 and up are copied unchanged, so UTF-8 passes through; control characters
      // must arrive escaped, as JsonString writes them.
      if (c < 0x20) Fail("raw control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) Fail("escape at the end");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) Fail("short \\u escape");
          Utf8(static_cast<uint32_t>(std::stoul(s_.substr(i_, 4), nullptr, 16)), &out);
          i_ += 4;
          break;
        }
        default: Fail("unknown escape");
      }
    }
    if (i_ >= s_.size()) Fail("unterminated string");
    ++i_;
    return out;
  }

  // A reference, so the parser must not outlive its text; ParseJson's temporary parser lives only
  // for its own expression.
  const std::string& s_;
  size_t i_ = 0;
};

inline Json ParseJson(const std::string& text) { return JsonParser(text).Parse(); }

// Every complete line of the journal (a line still being written, without its line feed, is left
// for the next read), parsed.
inline std::vector<Json> ReadJournal(const std::string& path) {
  // A file that does not exist reads as empty text and so yields no lines.
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<Json> out;
  size_t start = 0;
  // Only text up to the last line feed is parsed; an empty line fails with "end of text" as an
  // error of the runtime.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(ParseJson(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// The lines of one kind ("events" or "properties").
inline std::vector<Json> JournalOf(const std::vector<Json>& journal, const std::string& kind) {
  std::vector<Json> out;
  for (const Json& line : journal) {
    // A line without "kind" yields a null value with empty text, so it matches no nonempty kind.
    if (line["kind"].text == kind) out.push_back(line);
  }
  return out;
}

// Every event of every bag, in the order sent.
inline std::vector<Json> SentEvents(const std::vector<Json>& journal) {
  std::vector<Json> out;
  for (const Json& bag : JournalOf(journal, "events")) {
    // A bag without an "events" array gives a null value with no items and adds nothing.
    for (const Json& e : bag["events"].items) out.push_back(e);
  }
  return out;
}

}  // namespace ma_testing
