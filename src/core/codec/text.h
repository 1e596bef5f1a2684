// The text codings: percent-encoding and -decoding, a URL's password
// hidden, lexical path cleaning, ASCII case folding and the name an error
// text gives an HTTP method. Every module that needs one of them calls it
// here; none depends on the process's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::codec {

// Which bytes percent-encoding keeps as they are; every other byte becomes
// "%XX" with upper-case digits.
enum class PercentKeep {
  kUnreserved,          // A-Z a-z 0-9 - . _ ~ (a query name or value to sign)
  kUnreservedAndSlash,  // the same and "/" (a whole path)
  kUserinfo,            // the same as kUnreserved and ! $ & ' ( ) * + , ; = (a URL's user part)
  kQueryForm,           // the same as kUnreserved; a space becomes "+" (a form-encoded query)
};
std::string PercentEncode(std::string_view s, PercentKeep keep);

// The offset of the first "%" that two hexadecimal digits do not follow,
// or npos when every escape is well formed.
size_t FindBadPercentEscape(std::string_view s);

// Every "%XX" as the byte it stands for; a "%" that two hexadecimal digits
// do not follow stays as written (callers that must refuse such text look
// with FindBadPercentEscape first).
std::string PercentDecode(std::string_view s);

// What replaces a password in a URL shown to people.
inline constexpr char kPasswordMask[] = "xxxxx";

// When RedactUrlPassword takes text for a URL: kAnyScheme whenever it holds
// "://" (text that is meant to be a URL, so that even a malformed one never
// shows its password); kValidScheme only when a scheme of a letter and then
// letters, digits, "+", "-" or "." comes before it (any value at all, such
// as an option's, where other text stays untouched).
enum class UrlScheme { kAnyScheme, kValidScheme };

// `text` with the password of its user information ("scheme://user:pw@host")
// replaced by kPasswordMask when it is a URL that carries one; otherwise
// unchanged.
std::string RedactUrlPassword(std::string_view text, UrlScheme scheme);

// Lexical path cleaning: collapses "//", "." and "..", drops a trailing
// slash ("/var/log/nimbrel//x.log" -> "/var/log/nimbrel/x.log"). ".." never
// climbs above the root of a rooted path and is kept at the start of a
// relative one; an empty result is ".".
std::string CleanPath(std::string_view path);

// A-Z made a-z; every other byte as it is.
std::string AsciiLower(std::string_view s);
// The same bytes but for the case of A-Z.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The name an error text gives an HTTP method: the rest of it in lower case,
// its first letter as written (kAsWritten: "POST" -> "Post", "post" ->
// "post") or made upper case (kUpper: "post" -> "Post").
enum class FirstLetter { kAsWritten, kUpper };
std::string OperationName(std::string_view method, FirstLetter first);

}  // namespace qv::codec
