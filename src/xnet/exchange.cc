/*
 * Carries one HTTP/1.1 request and its answer over a connection that is already set up.
 * CheckRequest() validates the request and parses its URL, BuildWire() turns both into the request
 * text and flags needed to interpret the answer, and Exchange() writes that text and reads the
 * header and then the body. Failures before a final header go to the Outcome's status or timeout,
 * while a broken body is reported in resp.body_status next to the part that arrived. The other
 * Outcome flags record how far the exchange got and whether the connection can carry another
 * request.
 */
#include "xnet/exchange.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "core/codec/bytes.h"
#include "core/codec/text.h"
#include "xnet/net.h"

namespace qv::xnet::internal {
namespace {

namespace http = beast::http;
using beast::iequals;

// Informational (1xx) answers read ahead of the real one before giving up.
constexpr int kMaxInformational = 5;

// A string body that reserves at most the answer size accepted. The
// library's own string body reserves the whole declared Content-Length up
// front: a peer declaring exabytes made that allocation throw, and one
// declaring gigabytes had them reserved for nothing.
struct boundedStringBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& v) { return v.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      // The length is absent for chunked answers and for those that end with the connection; the
      // string then grows as data arrives.
      if (length)
        body_.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, kMaxBodyBytes)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      // The input may come in several pieces, so the body grows once by their total and they are
      // copied in behind the earlier data. No bound is applied here; readBody() checks the size
      // after each read.
      const std::size_t n = asio::buffer_size(buffers);
      const std::size_t at = body_.size();
      body_.resize(at + n);
      ec = {};
      return asio::buffer_copy(asio::buffer(body_.data() + at, n), buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::response_parser<boundedStringBody>;

Status headerTooLarge() {
  return kit::Error("http: answer header larger than " +
                    std::to_string(kMaxAnswerHeaderBytes >> 10) + " KiB");
}

// Names and values are copied unescaped into the request text, where a CR or LF would end the line
// and begin another header.
bool validHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

template <class S>
bool writeRequest(Connection& c, S& s, const Wire& w, Clock::time_point deadline, Outcome* out) {
  boost::system::error_code ec;
  size_t sent = 0;
  bool wrote = RunUntil(
      c, deadline, &ec, [&](auto h) { asio::async_write(s, asio::buffer(w.text), std::move(h)); },
      &sent);
  // A write abandoned at the deadline may have sent part of the request.
  out->written = sent > 0 || !wrote;
  // Only the timeout field marks this case; status is left as it was.
  if (!wrote) {
    out->timeout = Timeout::kOverall;
    return false;
  }
  if (ec) {
    out->status = kit::Error("write: " + ec.message());
    return false;
  }
  return true;
}

// Reads answer headers into *p until a final (not 1xx) answer arrives.
template <class S>
bool readHeader(Connection& c, S& s, const Wire& w, Clock::time_point deadline,
                std::chrono::nanoseconds response_header, std::optional<Parser>* p, Outcome* out) {
  // Fixed once before the loop, so informational answers do not extend the time allowed for the
  // real one.
  auto header_deadline = Earlier(deadline, response_header);
  boost::system::error_code ec;
  for (int informational = 0;; ++informational) {
    // A parser handles a single message, so each round needs a new one. Bytes already read past a
    // 1xx answer stay in c.buf and are parsed in the next round.
    p->emplace();
    // The parser's own limit counts from the end of the status line, so it
    // stops an endless head a little past the bound; the head's exact size
    // is held to the bound below.
    (*p)->header_limit(kMaxAnswerHeaderBytes);
    (*p)->body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may declare a length but carries no body; without this the parser would
    // wait for bytes that never come.
    if (w.head) (*p)->skip(true);
    size_t head_bytes = 0;
    bool done = RunUntil(
        c, header_deadline, &ec,
        [&](auto h) { http::async_read_header(s, c.buf, **p, std::move(h)); }, &head_bytes);
    if (!done) {
      out->answered = (*p)->got_some();
      // Tells which limit ended the wait: with 30 s overall and 10 s for the header, giving up at
      // 10 s is kPhase. Only that case gets a status text here.
      out->timeout = Clock::now() >= deadline ? Timeout::kOverall : Timeout::kPhase;
      if (out->timeout == Timeout::kPhase)
        out->status = kit::Error("http: timeout awaiting response headers");
      return false;
    }
    if (ec) {
      out->answered = (*p)->got_some();
      // end_of_stream means the peer closed before sending any of this message, partial_message
      // that it closed in the middle of the header.
      if (ec == http::error::end_of_stream) {
        out->status = kit::Error("EOF");
      } else if (ec == http::error::partial_message) {
        out->status = kit::Error("unexpected EOF");
      } else if (ec == http::error::header_limit) {
        out->status = headerTooLarge();
      } else {
        out->status = kit::Error("read: " + ec.message());
      }
      return false;
    }
    out->answered = true;
    if (head_bytes > kMaxAnswerHeaderBytes) {
      out->status = headerTooLarge();
      return false;
    }
    int code = (*p)->get().result_int();
    // The connection now speaks another protocol: it can carry no answer
    // and no later request.
    if (code == 101) {
      out->status = kit::Error("http: unexpected 101 Switching Protocols answer");
      return false;
    }
    // Every code outside 100 to 199 counts as the final answer.
    if (code < 100 || code >= 200) return true;
    // Informational (100 Continue, 103 Early Hints): the answer follows. A
    // peer that sends nothing else is not waited for without end.
    if (informational + 1 >= kMaxInformational) {
      // With the limit of 5, the counter is 4 at the fifth informational answer, so four are
      // passed over and the fifth fails.
      out->status = kit::Error("http: too many 1xx informational answers");
      return false;
    }
  }
}

// Reads the body into p, bounded; false when it could not be read whole.
template <class S>
bool readBody(Connection& c, S& s, Clock::time_point deadline, Parser& p, Outcome* out) {
  HttpResponse& r = out->resp;
  boost::system::error_code ec;
  // Already done on entry when no body follows, as for HEAD or a zero length, so nothing is read
  // then.
  while (!p.is_done()) {
    if (!RunUntil(c, deadline, &ec,
                  [&](auto h) { http::async_read_some(s, c.buf, p, std::move(h)); })) {
      out->timeout = Timeout::kOverall;
      r.body_status = kit::Error(
          "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
      return false;
    }
    if (ec) {
      // These are the forms an early close can take, including a TLS stream cut without its
      // closing message; all are reported as one text.
      bool eof = ec == http::error::partial_message || ec == http::error::end_of_stream ||
                 ec == asio::error::eof || ec == ssl::error::stream_truncated;
      // The read-ahead buffer has a fixed maximum, and a chunk line or trailer has to fit into it
      // whole before it can be parsed.
      if (ec == http::error::buffer_overflow) {
        r.body_status = kit::Error("http: answer chunk line or trailer longer than " +
                                   std::to_string(kMaxReadAheadBytes >> 10) + " KiB");
      } else {
        r.body_status = kit::Error(eof ? "unexpected EOF" : "read: " + ec.message());
      }
      return false;
    }
    // readHeader() lifts the parser's own body limit, which would otherwise reject a large
    // declared length before any body was read. Checking here keeps the data received so far; the
    // last read may overshoot the bound, and exchangeOn() cuts that off.
    if (p.get().body().size() > kMaxBodyBytes) {
      r.body_status = kit::Error("http: response body too large");
      return false;
    }
  }
  return true;
}

void fillHead(const Parser& p, bool head, HttpResponse& r) {
  auto& msg = p.get();
  r.status_code = msg.result_int();
  r.status = std::to_string(r.status_code);
  if (!msg.reason().empty()) r.status += " " + std::string(msg.reason());
  for (const auto& f : msg)
    r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (auto cl = p.content_length()) r.content_length = static_cast<int64_t>(*cl);
  // Neither status has a body, though a 304 may still declare the length of the content it refers
  // to.
  if (r.status_code == 204 || r.status_code == 304) r.content_length = 0;
  // For HEAD the header field itself is taken, giving the length the server declares although no
  // body follows. Coming last, it also wins over the zero above: HEAD answered by 304 with a
  // length of 120 reports 120.
  if (head && !msg[http::field::content_length].empty()) {
    r.content_length =
        std::strtoll(std::string(msg[http::field::content_length]).c_str(), nullptr, 10);
  }
}

// A gzip answer to our own Accept-Encoding comes back decoded, without the
// headers that described the coded form.
void decodeGzip(HttpResponse& r) {
  std::string plain;
  Status st = codec::Gunzip(r.body, kMaxBodyBytes, &plain);
  r.body = std::move(plain);
  // An earlier read error is kept, since a body cut short usually fails to decode as well and the
  // read error is the cause.
  if (r.body_status.ok() && !st.ok()) r.body_status = st;
  r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                 [](const Header& h) {
                                   return iequals(h.name, "Content-Encoding") ||
                                          iequals(h.name, "Content-Length");
                                 }),
                  r.headers.end());
  // The declared length counted the coded bytes and would not match the decoded body.
  r.content_length = -1;
}

template <class S>
void exchangeOn(Connection& c, S& s, const Wire& w, Clock::time_point deadline,
                std::chrono::nanoseconds response_header, Outcome* out) {
  if (!writeRequest(c, s, w, deadline, out)) return;
  std::optional<Parser> p;
  if (!readHeader(c, s, w, deadline, response_header, &p, out)) return;
  HttpResponse& r = out->resp;
  // Filled in before the body is read, so the caller has status and headers even when the body
  // fails.
  fillHead(*p, w.head, r);
  const bool body_ok = readBody(c, s, deadline, *p, out);
  r.body = std::move(p->get().body());
  if (r.body.size() > kMaxBodyBytes) r.body.resize(kMaxBodyBytes);
  // Reuse needs a body read to its end, a peer that agrees to keep the connection, and an empty
  // buffer: leftover bytes would be taken for the start of the next answer. A later decoding
  // failure does not matter, as the connection itself is still in step.
  out->keep = body_ok && p->is_done() && p->keep_alive() && c.buf.size() == 0;
  // Only an encoding requested by BuildWire() is undone; a caller that set its own Accept-Encoding
  // gets the coded bytes.
  if (w.gzip_asked && iequals(r.Get("Content-Encoding"), "gzip") && !w.head && !r.body.empty())
    decodeGzip(r);
}

}  // namespace

std::string FailText(const HttpRequest& req, const proxy::Url& u, const std::string& why) {
  return codec::OperationName(req.method.empty() ? "GET" : req.method, codec::FirstLetter::kUpper) +
         " \"" + u.Redacted() + "\": " + why;
}

std::string BasicAuth(const proxy::Url& u) {
  // The colon is sent even with an empty password, because the Basic scheme splits user and
  // password at it.
  return "Basic " + codec::Base64(u.user + ":" + u.password);
}

Status CheckRequest(const HttpRequest& req, proxy::Url* out) {
  auto parsed = proxy::ParseUrl(req.url);
  // On this failure *out is left untouched; the later checks fail with *out already filled, since
  // their messages use the URL.
  if (!parsed.ok()) return parsed.status();
  *out = *parsed;
  const proxy::Url& u = *out;
  auto fail = [&](const std::string& why) { return kit::Error(FailText(req, u, why)); };
  if (u.scheme != "http" && u.scheme != "https") {
    return fail("unsupported protocol scheme \"" + u.scheme + "\"");
  }
  if (u.host.empty() || u.Hostname().empty()) return fail("http: no Host in request URL");
  std::string method = req.method.empty() ? "GET" : req.method;
  // The method is copied as it is into the request line, where a space would shift the fields
  // after it. Digits are refused too.
  for (char ch : method) {
    if (!std::isalpha(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') {
      return fail("invalid method \"" + method + "\"");
    }
  }
  for (const auto& h : req.headers) {
    // A colon inside the name would end it early and push the rest into the value.
    if (h.name.empty() || !validHeaderText(h.name) || h.name.find(':') != std::string::npos) {
      return fail("invalid header field name \"" + h.name + "\"");
    }
    if (!validHeaderText(h.value)) return fail("invalid header field value for \"" + h.name + "\"");
  }
  return {};
}

// Expects a request that passed CheckRequest(), because nothing is escaped or checked again here.
// A null via_proxy means the request line is written for the target itself.
Wire BuildWire(const HttpRequest& req, const proxy::Url& u, const proxy::Url* via_proxy) {
  const std::string method = req.method.empty() ? "GET" : req.method;
  Wire w;
  std::string& wire = w.text;
  wire = method + " ";
  if (via_proxy) wire += u.scheme + "://" + u.host;
  wire += u.RequestUri() + " HTTP/1.1\r\n";
  bool has_host = false, has_ae = false, has_range = false, has_pa = false;
  // A separate pass, because the default Host line is written ahead of the caller's headers.
  for (const auto& h : req.headers) {
    if (iequals(h.name, "Host")) has_host = true;
  }
  if (!has_host) wire += "Host: " + u.host + "\r\n";
  for (const auto& h : req.headers) {
    // The body is sent in one piece and its length is computed below; a caller's own framing
    // header could contradict it and make the peer misjudge where the request ends.
    if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding")) continue;
    if (iequals(h.name, "Accept-Encoding")) has_ae = true;
    if (iequals(h.name, "Range")) has_range = true;
    if (iequals(h.name, "Proxy-Authorization")) has_pa = true;
    if (iequals(h.name, "Connection") && iequals(h.value, "close")) w.close = true;
    wire += h.name + ": " + h.value + "\r\n";
  }
  // An empty POST still sends "Content-Length: 0", so the peer knows that no body follows; an
  // empty GET sends no length.
  if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    wire += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  // Credentials from the proxy URL are used only when the caller did not supply this header.
  if (via_proxy && via_proxy->has_user && !has_pa) {
    wire += "Proxy-Authorization: " + BasicAuth(*via_proxy) + "\r\n";
  }
  w.head = method == "HEAD";
  // A range would select bytes of the coded form, which cannot be decoded on their own, and HEAD
  // has no body to decode.
  w.gzip_asked = !has_ae && !has_range && !w.head;
  if (w.gzip_asked) wire += "Accept-Encoding: gzip\r\n";
  wire += "\r\n";
  wire += req.body;
  return w;
}

void Exchange(Connection& c, const Wire& w, Clock::time_point deadline,
              std::chrono::nanoseconds response_header, Outcome* out) {
  // visit() picks the outermost layer in use, so the same code runs over plain TCP, TLS, or TLS
  // inside TLS. The connection is passed along too, because its buffer and event loop are shared
  // by all layers.
  c.visit([&](auto& s) { exchangeOn(c, s, w, deadline, response_header, out); });
}

}  // namespace qv::xnet::internal
