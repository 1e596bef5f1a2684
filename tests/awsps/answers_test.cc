// The readers of the services' answers against answers at their bounds and
// just past them: size, nesting and item count, for the store's pages and
// errors, the credentials JSON of the metadata endpoints and the token
// service's XML. An answer past a bound fails with a text that names the
// bound, before any parser sees it.
#include "awsps/answers.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::awsps {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A page of one parameter, with `depth` levels of nesting in an extra
// member (the page's own object is the first level) and `pad` more bytes.
std::string nested(int levels) { return repeat("[", levels) + "0" + repeat("]", levels); }

std::string pageAt(int depth, size_t pad = 0) {
  return R"({"Parameters":[{"Name":"/p/a","Value":"1"}],"X":)" + nested(depth - 1) + "}" +
         std::string(pad, ' ');
}

// An answer of the token service with `depth` levels of elements (the
// credentials are four deep), `inner` beside the credentials and `pad` more
// bytes.
std::string stsAt(int depth, size_t pad = 0, const std::string& inner = "") {
  return "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
         "<AccessKeyId>K</AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
         "<SessionToken>T</SessionToken></Credentials>" +
         repeat("<a>", depth - 2) + repeat("</a>", depth - 2) + inner +
         "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>" +
         std::string(pad, ' ');
}

std::string credentialsJsonAt(int depth, size_t pad = 0) {
  return R"({"AccessKeyId":"K","SecretAccessKey":"S","X":)" + nested(depth - 1) + "}" +
         std::string(pad, ' ');
}

TEST(AnswerBounds, StorePageAtAndPastEachBound) {
  const std::string base = pageAt(1);
  struct Case {
    const char* name;
    std::string body;
    std::string want_error;  // "" expects the page
  };
  const Case cases[] = {
      {"nested to the bound", pageAt(kPageBounds.max_depth), ""},
      {"nested one level past", pageAt(kPageBounds.max_depth + 1),
       "SerializationError: the GetParametersByPath answer is nested deeper than 32 levels"},
      {"8 MiB of '['", std::string(8 << 20, '['),
       "SerializationError: the GetParametersByPath answer is larger than 1 MiB"},
      {"a deep answer within the size", std::string(100000, '['),
       "SerializationError: the GetParametersByPath answer is nested deeper than 32 levels"},
      {"of the largest size", pageAt(1, kPageBounds.max_bytes - base.size()), ""},
      {"one byte larger", pageAt(1, kPageBounds.max_bytes - base.size() + 1),
       "SerializationError: the GetParametersByPath answer is larger than 1 MiB"},
      // Values are counted from the root, each bracket and each comma: five
      // for the page and its parameter, one for each further list entry.
      {"with the most values",
       R"({"Parameters":[{"Name":"/p/a","Value":"1"})" + repeat(",0", kPageBounds.max_items - 5) +
           "]}",
       ""},
      {"one value more",
       R"({"Parameters":[{"Name":"/p/a","Value":"1"})" + repeat(",0", kPageBounds.max_items - 4) +
           "]}",
       "SerializationError: the GetParametersByPath answer holds more than 10000 values"},
      // Brackets and commas inside texts are no structure.
      {"brackets in texts",
       R"({"Parameters":[{"Name":"/p/a","Value":")" + repeat("[{,\\\"", 20000) + R"("}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = DecodePage(c.body);
    if (c.want_error.empty()) {
      ASSERT_TRUE(page.ok()) << page.status().message();
      ASSERT_TRUE(page->has_value());
      EXPECT_EQ((*page)->parameters.at(0)->name, "/p/a");
    } else {
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.status().message(), c.want_error);
    }
  }
}

TEST(AnswerBounds, TokenServiceAnswerAtAndPastEachBound) {
  const std::string base = stsAt(4);
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want_error;  // "" expects the keys
  };
  const Case cases[] = {
      {"nested to the bound", stsAt(kStsAnswerBounds.max_depth), 200, ""},
      {"nested one level past", stsAt(kStsAnswerBounds.max_depth + 1), 200,
       "WebIdentityErr: the token service's answer is nested deeper than 32 levels"},
      // Deep enough to exhaust the stack of a recursive reader: caught by
      // its size, and by its depth within the size.
      {"30,000 levels", repeat("<a>", 30000) + repeat("</a>", 30000), 200,
       "WebIdentityErr: the token service's answer is larger than 64 KiB"},
      {"20,000 levels in an error answer", repeat("<a>", 20000), 400,
       "WebIdentityErr: the token service's answer is nested deeper than 32 levels "
       "(status code: 400)"},
      {"of the largest size", stsAt(4, kStsAnswerBounds.max_bytes - base.size()), 200, ""},
      {"one byte larger", stsAt(4, kStsAnswerBounds.max_bytes - base.size() + 1), 200,
       "WebIdentityErr: the token service's answer is larger than 64 KiB"},
      // The answer has 16 tags; empty elements are one tag each.
      {"with the most tags", stsAt(4, 0, repeat("<b/>", kStsAnswerBounds.max_items - 16)), 200, ""},
      {"one tag more", stsAt(4, 0, repeat("<b/>", kStsAnswerBounds.max_items - 15)), 200,
       "WebIdentityErr: the token service's answer holds more than 1024 tags"},
      // Markup inside comments, character data and quoted attribute values
      // opens nothing.
      {"markup that opens nothing",
       "<AssumeRoleWithWebIdentityResponse x='/>' y=\"<a>\"><!-- <a><a> -->"
       "<AssumeRoleWithWebIdentityResult><?pi <a>?><Credentials>"
       "<AccessKeyId><![CDATA[K<a><a>]]></AccessKeyId><SecretAccessKey>S</SecretAccessKey>"
       "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>" +
           repeat("<!-- <a> -->", 40),
       200, ""},
      {"a document type declaration", "<!DOCTYPE x [<!ENTITY e \"v\">]>" + base, 200,
       "WebIdentityErr: the token service's answer holds a document type declaration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = DecodeStsAnswer(c.status, c.body);
    if (c.want_error.empty()) {
      ASSERT_TRUE(creds.ok()) << creds.status().message();
      EXPECT_EQ(creds->secret_access_key, "S");
    } else {
      ASSERT_FALSE(creds.ok());
      EXPECT_EQ(creds.status().message(), c.want_error);
    }
  }
}

TEST(AnswerBounds, CredentialsJsonAtAndPastEachBound) {
  const std::string base = credentialsJsonAt(1);
  struct Case {
    const char* name;
    std::string body;
    std::string want_error;
  };
  const Case cases[] = {
      {"nested to the bound", credentialsJsonAt(kCredentialsJsonBounds.max_depth), ""},
      {"nested one level past", credentialsJsonAt(kCredentialsJsonBounds.max_depth + 1),
       "container credentials: answer is nested deeper than 32 levels"},
      {"of the largest size", credentialsJsonAt(1, kCredentialsJsonBounds.max_bytes - base.size()),
       ""},
      {"one byte larger", credentialsJsonAt(1, kCredentialsJsonBounds.max_bytes - base.size() + 1),
       "container credentials: answer is larger than 64 KiB"},
      {"too many values", "[" + repeat("0,", kCredentialsJsonBounds.max_items) + "0]",
       "container credentials: answer holds more than 1000 values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = CredentialsFromJson(c.body, "container credentials");
    if (c.want_error.empty()) {
      ASSERT_TRUE(creds.ok()) << creds.status().message();
      EXPECT_EQ(creds->access_key_id, "K");
    } else {
      ASSERT_FALSE(creds.ok());
      EXPECT_EQ(creds.status().message(), c.want_error);
    }
  }
}

// A store error past its bounds is read like one without a body: the type
// comes from the header, the message from the status line.
TEST(AnswerBounds, StoreErrorPastItsBoundsKeepsOnlyTheHeaders) {
  const std::string denied = R"({"__type":"AccessDeniedException","message":"no","x":)";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"nested to the bound",
       denied + repeat("[", kServiceErrorBounds.max_depth - 1) +
           repeat("]", kServiceErrorBounds.max_depth - 1) + "}",
       "AccessDeniedException: no (status code: 400)"},
      {"nested one level past",
       denied + repeat("[", kServiceErrorBounds.max_depth) +
           repeat("]", kServiceErrorBounds.max_depth) + "}",
       "ThrottlingException: 400 Bad Request (status code: 400)"},
      {"larger than the bound", denied + "0}" + std::string(kServiceErrorBounds.max_bytes, ' '),
       "ThrottlingException: 400 Bad Request (status code: 400)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xnet::HttpResponse r;
    r.status_code = 400;
    r.status = "400 Bad Request";
    r.headers = {{"X-Amzn-ErrorType", "ThrottlingException"}};
    r.body = c.body;
    ServiceError e = DecodeServiceError(r);
    EXPECT_EQ(e.text, c.want);
  }
}

}  // namespace
}  // namespace qv::awsps
