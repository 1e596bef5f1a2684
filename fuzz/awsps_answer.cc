// What the Parameter Store client reads from outside, one reader per input
// chosen by its first byte: the GetParametersByPath page, the store's error
// answer, the container/instance credentials JSON (also read as a
// credential process's output), the token service's XML
// answer and a section of the shared config/credentials files. Error texts
// carry no body: outside text reaches them only cut short and without
// control characters.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "awsps/answers.h"
#include "awsps/process.h"
#include "awsps/profile.h"
#include "fuzz_util.h"

using namespace qv;

namespace {

// Longer than any error text the readers build: a body cannot fit in one.
constexpr size_t kMaxErrorText = 1024;

// Tab, CR and LF fail as well, since they lie below 0x20. The cast matters where char is signed: a
// byte such as 0xC3 would otherwise be negative and count as a control character.
void checkErrorText(const std::string& text) {
  fuzz::Check(text.size() <= kMaxErrorText, "an error text is too long to be bodiless", text);
  fuzz::Check(
      std::none_of(text.begin(), text.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
      "an error text holds a control character", text);
}

// A page encoded again reads back to the same page.
void checkPage(const config::ParameterStore::Page& page) {
  // An explicit array, so that a page without parameters is written as [] and not as null.
  nlohmann::json params = nlohmann::json::array();
  for (const auto& p : page.parameters) {
    // An empty slot is written as null, and an absent name or value is left out below, so
    // positions and the difference between absent and empty survive the comparison.
    if (!p) {
      params.push_back(nullptr);
      continue;
    }
    nlohmann::json e = nlohmann::json::object();
    if (p->name) e["Name"] = *p->name;
    if (p->value) e["Value"] = *p->value;
    params.push_back(std::move(e));
  }
  nlohmann::json doc{{"Parameters", params}};
  if (!page.next_token.empty()) doc["NextToken"] = page.next_token;
  // dump() throws on text that is not valid UTF-8, so the page's strings have to be valid here.
  auto again = awsps::DecodePage(doc.dump());
  fuzz::Check(again.ok() && again->has_value(), "a page encoded again is refused", doc.dump());
  const auto& b = **again;
  // Equal sizes are settled first, so one index serves both lists; the loop stops at the first
  // difference.
  bool same = b.next_token == page.next_token && b.parameters.size() == page.parameters.size();
  for (size_t i = 0; same && i < b.parameters.size(); ++i) {
    const auto &x = page.parameters[i], &y = b.parameters[i];
    // Once has_value() agrees, an empty x means both are empty; otherwise both can be
    // dereferenced.
    same = x.has_value() == y.has_value() && (!x || (x->name == y->name && x->value == y->value));
  }
  fuzz::Check(same, "a page encoded again reads back differently", doc.dump());
}

void checkCredentials(const awsps::Credentials& c, const char* source) {
  fuzz::Check(!c.access_key_id.empty() && !c.secret_access_key.empty(),
              "credentials without a key are accepted");
  fuzz::Check(c.source == source, "credentials name another source", c.source);
}

// Only the two ends count, blanks inside are allowed. The empty test must come first, as front()
// and back() need a character.
bool trimmed(const std::string& s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return s.empty() || (!blank(s.front()) && !blank(s.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string body(fuzz::AsText(data + 1, size - 1));
  switch (pick % 5) {
    case 0: {
      auto page = awsps::DecodePage(body);
      if (!page.ok()) {
        checkErrorText(page.status().message());
      } else if (page->has_value()) {
        checkPage(**page);
      }
      break;
    }
    case 1: {
      static constexpr int kCodes[] = {400, 403, 429, 500, 503, 404, 302, 0};
      xnet::HttpResponse r;
      // For example 71 (0x47): 71 % 5 = 1 picks this case, 71 / 5 = 14 and 14 % 8 = 6 give code
      // 302, and bit 6 adds the error type header.
      r.status_code = kCodes[(pick / 5) % 8];
      // The CR and LF here, like the \x01 in the request ID below, are planted: copied unchanged
      // into the error text, they fail checkErrorText.
      r.status = std::to_string(r.status_code) + " Status\r\n";
      if (pick & 0x40)
        r.headers.push_back({"X-Amzn-ErrorType", "com.amazonaws#ThrottlingException:x"});
      if (pick & 0x80) r.headers.push_back({"X-Amzn-RequestId", "req\x01-1"});
      r.body = body;
      awsps::ServiceError e = awsps::DecodeServiceError(r);
      checkErrorText(e.text);
      const std::string status = "(status code: " + std::to_string(r.status_code);
      // The search also shows the text is not empty, which back() needs.
      fuzz::Check(e.text.find(status) != std::string::npos && e.text.back() == ')',
                  "a service error without its status code", e.text);
      // This holds one way only: a retryable answer with another code, such as 400, passes.
      if (r.status_code >= 500 || r.status_code == 429) {
        fuzz::Check(e.retryable, "a server fault or throttling is not retried", e.text);
      }
      break;
    }
    case 2: {
      auto c = awsps::CredentialsFromJson(body, "container credentials");
      if (c.ok()) {
        checkCredentials(*c, "container credentials");
      } else {
        checkErrorText(c.status().message());
      }
      // The same bytes as a credential process's output.
      const char* what = "credential_process of profile p";
      // The default time point is a constant, the clock's epoch, so an input gives the same result
      // on each run.
      auto p = awsps::DecodeProcessOutput(body, what, std::chrono::system_clock::time_point());
      if (p.ok()) {
        checkCredentials(*p, what);
      } else {
        checkErrorText(p.status().message());
        fuzz::Check(p.status().message().rfind(what, 0) == 0, "an error without the profile",
                    p.status().message());
      }
      break;
    }
    case 3: {
      // Bit 6 reads the answer as one to AssumeRole.
      const bool role = (pick & 0x40) != 0;
      // Bit 7 makes the answer a 400. For example 193 (0xC1): 193 % 5 = 3 picks this case, and
      // both bits are set, so an AssumeRole answer with code 400 is read.
      auto c = role ? awsps::DecodeStsAnswer((pick & 0x80) ? 400 : 200, body, "AssumeRole",
                                             "AssumeRoleErr: profile p")
                    : awsps::DecodeStsAnswer((pick & 0x80) ? 400 : 200, body);
      if (c.ok()) {
        // With code 400 even a body holding complete credentials must be refused.
        fuzz::Check(!(pick & 0x80), "an error answer gave credentials");
        checkCredentials(*c, "web identity");
      } else {
        checkErrorText(c.status().message());
        // Only the AssumeRole call passes a prefix for its errors, so only its errors are checked
        // for one.
        if (role) {
          fuzz::Check(c.status().message().rfind("AssumeRoleErr: profile p", 0) == 0,
                      "an error without the profile", c.status().message());
        }
      }
      break;
    }
    default: {
      // The section's name is the first line, the file the rest.
      const size_t nl = body.find('\n');
      const std::string section = body.substr(0, nl);
      // "p\na=b" gives section "p" and text "a=b". Without a line break the whole body is the
      // name; the test for npos is needed because npos + 1 wraps to 0 and would make the body the
      // text too.
      const std::string text = nl == std::string::npos ? "" : body.substr(nl + 1);
      bool found = false;
      auto values = awsps::ParseSection(text, section, &found);
      // A section that is present but has no pairs passes.
      fuzz::Check(found || values.empty(), "pairs from a section that is not there");
      for (const auto& [k, v] : values) {
        // A value may hold "=", so only the key is checked for it.
        fuzz::Check(k.find_first_of("=\n") == std::string::npos && trimmed(k),
                    "a key with '=', a line break or blanks around it", k);
        fuzz::Check(std::none_of(k.begin(), k.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
                    "a key keeps upper case", k);
        fuzz::Check(v.find('\n') == std::string::npos && trimmed(v),
                    "a value with a line break or blanks around it", v);
      }
      break;
    }
  }
  return 0;
}
