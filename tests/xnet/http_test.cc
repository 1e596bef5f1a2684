// The HTTP client against real local servers: request bytes on the wire,
// answers of every framing, gzip decoding, redirects, connection reuse.
#include "xnet/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/codec/bytes.h"
#include "core/kit/mutex.h"
#include "core/kit/signal.h"
#include "testing/http_test_server.h"
#include "xnet/net.h"

namespace qv::xnet {
namespace {

using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::TcpTestServer;

std::string gzipText(std::string_view in) { return *codec::Gzip(in); }

class HttpTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes gtest skip the test body, so no Send() runs after a failed
  // NetSetup().
  void SetUp() override { ASSERT_TRUE(NetSetup("", false, false).ok()); }
};

TEST_F(HttpTest, SendsMethodTargetHeadersAndBodyInOrder) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return HttpTestServer::Response(201, "Created", "ok"); });
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/v2/hosts/7?x=1&y=%20";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-A", "1"}};
  req.body = "{\"a\":1}";
  auto r = Send(req);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(r->status, "201 Created");
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->content_length, 2);
  EXPECT_TRUE(r->body_status.ok());
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v2/hosts/7?x=1&y=%20");
  EXPECT_EQ(got[0].version, "HTTP/1.1");
  EXPECT_EQ(got[0].body, "{\"a\":1}");
  // The order is part of the check: the host first, then the caller's headers as given, then the
  // two that the client appends. The server stores names in lower case, so their case on the wire
  // is not tested here.
  std::vector<std::string> names;
  for (const auto& [k, v] : got[0].headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"host", "content-type", "authorization", "x-a",
                                             "content-length", "accept-encoding"}));
  EXPECT_EQ(got[0].Header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got[0].Header("accept-encoding"), "gzip");
  EXPECT_EQ(got[0].Header("content-length"), "7");
}

TEST_F(HttpTest, AnswerFramings) {
  struct Case {
    const char* name;
    std::string raw;
    // This is -1 where the size of the returned body was not announced: chunked, read until close,
    // or gzip, where Content-Length counts the compressed bytes. For the short body it stays at
    // the announced 10, though only 3 bytes came.
    int64_t content_length;
    std::string body;
    std::string body_error;
  };
  std::string gz = gzipText("hello, gzip");
  // The body read until close needs its "Connection: close", since the test server would otherwise
  // keep the connection open and the body would have no end.
  std::vector<Case> cases = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", 5, "abcde", ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", -1,
       "abcde", ""},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
           "\r\n\r\n" + gz,
       -1, "hello, gzip", ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 0, "", ""},
      {"redirect not followed",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 0, "", ""},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", -1, "all of it", ""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc", 10,
       "abc", "unexpected EOF"},
      {"bad gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope", -1,
       "", "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const ReceivedRequest&) { return c.raw; });
    HttpRequest req{"GET", server.url() + "/x"};
    auto r = Send(req);
    // Send() succeeds once the head is valid; a body that breaks off or does not decode is
    // reported in body_status, next to the part that was received.
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->content_length, c.content_length);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->body_status.message(), c.body_error);
    // A redirect that was followed would show up as a second request.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(HttpTest, GzipAnswerLosesEncodingHeadersButCallerEncodingIsLeftAlone) {
  std::string gz = gzipText("{}");
  HttpTestServer server([&](const ReceivedRequest&) {
    return HttpTestServer::Response(200, "OK", gz, {{"Content-Encoding", "gzip"}});
  });
  // Here the client asks for gzip on its own, so it also decodes the answer and drops both
  // headers, which describe the compressed bytes and not the body it returns.
  auto r = Send({"GET", server.url() + "/"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(r->Get("content-encoding"), "");
  EXPECT_EQ(r->Get("Content-Length"), "");

  // A caller that asks for an encoding itself gets the bytes as sent.
  auto raw = Send({"GET", server.url() + "/", {{"Accept-Encoding", "gzip"}}});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->body, gz);
  EXPECT_EQ(raw->Get("Content-Encoding"), "gzip");
  EXPECT_EQ(raw->content_length, static_cast<int64_t>(gz.size()));
}

TEST_F(HttpTest, OversizedAnswersAreCutWithAnError) {
  std::string big(kMaxBodyBytes + 1000, 'a');
  std::string bomb = gzipText(big);
  // The compressed answer is far below the bound on the wire, so the second round gets its error
  // only if the decoded bytes are counted.
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    HttpTestServer server([&](const ReceivedRequest&) {
      if (compressed)
        return HttpTestServer::Response(200, "OK", bomb, {{"Content-Encoding", "gzip"}});
      return HttpTestServer::Response(200, "OK", big);
    });
    auto r = Send({"GET", server.url() + "/"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->body_status.message(), "http: response body too large");
    EXPECT_LE(r->body.size(), kMaxBodyBytes);
  }
}

// An answer of exactly the body bound is whole; its head of exactly the
// header bound is read, one byte more is refused with an error naming it.
TEST_F(HttpTest, AnswerHeadAndBodyAtTheirBounds) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxBodyBytes) + "\r\nX-Pad: ";
  // The padding is the bound plus extra, less the text before it and the 4 bytes of the closing
  // line ends. So extra is exactly the number of bytes over the bound: none, one, or 1 MiB.
  for (size_t extra : {size_t{0}, size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(extra);
    // Status line and fields up to the blank line: kMaxAnswerHeaderBytes + extra.
    const std::string pad(kMaxAnswerHeaderBytes + extra - head.size() - 4, 'p');
    const std::string answer = head + pad + "\r\n\r\n" + std::string(kMaxBodyBytes, 'b');
    TcpTestServer server([&](int fd) {
      std::string got;
      // Reads one byte at a time up to the blank line, which is the end of the request because a
      // GET sent here has no body. An empty result means that the client hung up.
      while (got.find("\r\n\r\n") == std::string::npos) {
        std::string b = testing::ReadExactly(fd, 1);
        if (b.empty()) return;
        got += b;
      }
      // The result is ignored because a client that refuses the head may hang up while the rest is
      // still being written.
      testing::WriteAllBytes(fd, answer);
    });
    auto r = Send({"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
    if (extra == 0) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_TRUE(r->body_status.ok()) << r->body_status.message();
      EXPECT_EQ(r->body.size(), kMaxBodyBytes);
    } else {
      // Without a complete head there is no answer to return, so Send() itself fails, unlike with
      // an oversized body.
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.status().message().find(": http: answer header larger than 64 KiB"),
                std::string::npos)
          << r.status().message();
    }
  }
}

// A chunk's size line or a trailer that never ends is given up once the
// unparsed bytes reach their bound, instead of being gathered in memory
// until the overall time limit.
TEST_F(HttpTest, EndlessChunkLinesAndTrailersAreCutAtTheBound) {
  // The first start is a chunk size line whose extension never ends. The second sends a whole
  // one-byte chunk and the closing chunk of size 0, then a trailer field without an end.
  for (const char* start : {"1;ext=", "1\r\nx\r\n0\r\nX-Trailer: "}) {
    SCOPED_TRACE(start);
    TcpTestServer server([&](int fd) {
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        std::string b = testing::ReadExactly(fd, 1);
        if (b.empty()) return;
        got += b;
      }
      testing::WriteAllBytes(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      testing::WriteAllBytes(fd, start);
      const std::string more(64 << 10, 'a');
      // Two pieces of 64 KiB after the start already pass the 128 KiB bound; the loop limit keeps
      // the test finite if the client reads on.
      for (int i = 0; i < 512; ++i) {  // 32 MiB at most, until the client hangs up
        if (!testing::WriteAllBytes(fd, more)) return;
      }
      // Returning would close the connection, and the client could then report that in place of
      // the bound.
      testing::ReadExactly(fd, 1);  // then hold the line open
    });
    HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/"};
    req.timeout = std::chrono::seconds(10);
    auto r = Send(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body_status.message(), "http: answer chunk line or trailer longer than 128 KiB");
  }
}

TEST_F(HttpTest, KeptAliveConnectionIsReusedAndAClosedOneReplaced) {
  HttpTestServer server([](const ReceivedRequest& r) {
    if (r.target == "/bye")
      return HttpTestServer::Response(200, "OK", "", {{"Connection", "close"}});
    return HttpTestServer::Response(200, "OK", "x");
  });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Send({"GET", server.url() + "/"}).ok());
  EXPECT_EQ(server.connections_accepted(), 1);
  // This request still goes over the first connection, which its answer then closes. The next one
  // therefore opens the second, and a total of 2 shows that no other was opened.
  ASSERT_TRUE(Send({"GET", server.url() + "/bye"}).ok());
  ASSERT_TRUE(Send({"GET", server.url() + "/"}).ok());
  EXPECT_EQ(server.connections_accepted(), 2);
}

TEST_F(HttpTest, ReusedConnectionClosedAfterReadingTheRequestRetriesOnlyRepeatableMethods) {
  // The server reads the second request on the kept-alive connection and
  // drops it without an answer. It may have acted on that request, so only
  // a GET or HEAD goes again; a POST (a check-in, an event) fails.
  struct Case {
    const char* method;
    const char* op;  // as error texts name it
    bool retried;
  };
  for (const Case& c : {Case{"GET", "Get", true}, Case{"HEAD", "Head", true},
                        Case{"POST", "Post", false}, Case{"PUT", "Put", false}}) {
    SCOPED_TRACE(c.method);
    // Counts the requests to this server: the first leaves a connection open for reuse, the second
    // is read and dropped, and a third comes only if the client tries again.
    int n = 0;
    HttpTestServer server([&](const ReceivedRequest&) {
      if (++n == 2) return std::string();
      return HttpTestServer::Response(200, "OK", "fine");
    });
    ASSERT_TRUE(Send({"GET", server.url() + "/"}).ok());
    auto r = Send({c.method, server.url() + "/", {}, "b"});
    if (c.retried) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(server.connections_accepted(), 2);
      EXPECT_EQ(server.requests().size(), 3u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), std::string(c.op) + " \"" + server.url() + "/\": EOF");
      EXPECT_EQ(server.connections_accepted(), 1);
      EXPECT_EQ(server.requests().size(), 2u);
    }
  }
}

TEST_F(HttpTest, PooledConnectionClosedBeforeTheRequestIsReplacedTransparently) {
  // Each connection answers one request as if it stayed open, then closes.
  kit::Mutex mu;
  // Like the mutex and the signal, this is declared before the server, so that it is still alive
  // when the server's destructor joins the threads that use it.
  std::vector<std::string> seen;  // request heads in arrival order
  kit::Signal first_closed;
  TcpTestServer server([&](int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string b = testing::ReadExactly(fd, 1);
      if (b.empty()) return;
      head += b;
    }
    // Closing a socket with unread bytes can reset the connection and lose the answer, so the body
    // is read first.
    if (head.rfind("POST", 0) == 0) testing::ReadExactly(fd, 1);  // the body "b"
    {
      kit::MutexLock l(mu);
      seen.push_back(head.substr(0, head.find("\r\n")));
    }
    testing::WriteAllBytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ::shutdown(fd, SHUT_RDWR);
    first_closed.Fire();
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(Send({"GET", url}).ok());
  // Without this wait the POST could go out before the shutdown and be taken for one that the
  // server may have read, which is not sent again.
  first_closed.Wait();
  auto r = Send({"POST", url, {}, "b"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(server.connections_accepted(), 2);
  kit::MutexLock l(mu);
  // The POST is listed once: the server did not read it on the closed connection, which is why
  // even this method may go out on a new one.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET / HTTP/1.1", "POST / HTTP/1.1"}));
}

TEST_F(HttpTest, SwitchingProtocolsIsAnErrorAndItsConnectionIsNeverReused) {
  HttpTestServer server([](const ReceivedRequest& r) {
    if (r.target == "/upgrade") return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    return HttpTestServer::Response(200, "OK", "fine");
  });
  auto r = Send({"GET", server.url() + "/upgrade"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.status().message(),
      "Get \"" + server.url() + "/upgrade\": http: unexpected 101 Switching Protocols answer");
  auto next = Send({"POST", server.url() + "/", {}, "b"});
  ASSERT_TRUE(next.ok()) << next.status().message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The 101 answer had no "Connection: close", so the server kept the first connection open; had
  // the client reused it, the number here would be 1.
  EXPECT_EQ(reqs[1].connection, 2);
}

TEST_F(HttpTest, InformationalAnswersPrecedeTheRealOne) {
  HttpTestServer server([](const ReceivedRequest& r) {
    std::string info;
    // The path gives the number of 100 answers to put first, so "/4" yields four of them and then
    // the 200, all in one string.
    int count = std::stoi(r.target.substr(1));
    for (int i = 0; i < count; ++i) info += "HTTP/1.1 100 Continue\r\n\r\n";
    return info + HttpTestServer::Response(200, "OK", "fine");
  });
  auto one = Send({"POST", server.url() + "/1", {}, "b"});
  ASSERT_TRUE(one.ok()) << one.status().message();
  EXPECT_EQ(one->status, "200 OK");
  EXPECT_EQ(one->body, "fine");
  // Four informational answers ahead of the real one are read; a peer that
  // sends a fifth, or nothing but informational answers, is given up on.
  auto four = Send({"POST", server.url() + "/4", {}, "b"});
  ASSERT_TRUE(four.ok()) << four.status().message();
  EXPECT_EQ(four->body, "fine");
  for (const char* count : {"5", "50"}) {
    auto many = Send({"POST", server.url() + "/" + count, {}, "b"});
    // With 5, the real answer follows right behind, yet the client gives up at the fifth without
    // going on to it.
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.status().message(), "Post \"" + server.url() + "/" + count +
                                           "\": http: too many 1xx informational answers");
  }
}

TEST_F(HttpTest, FreshConnectionClosedWithoutAnswerFails) {
  HttpTestServer server([](const ReceivedRequest&) { return std::string(); });
  auto r = Send({"GET", server.url() + "/"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Get \"" + server.url() + "/\": EOF");
  // A GET may be repeated after a reused connection fails, but on a fresh one a single request is
  // sent.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpTest, BadRequestsFailBeforeSending) {
  struct Case {
    HttpRequest req;
    std::string error;
  };
  // The header case points at a port where connecting is refused, as the last case shows, so its
  // error text proves that the value is checked before dialling. The line break in it would
  // otherwise add a header of its own to the request.
  std::vector<Case> cases = {
      {{"GET", "ftp://127.0.0.1/x"},
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {{"GET", "http:///x"}, "Get \"http:///x\": http: no Host in request URL"},
      {{"GET", "http://127.0.0.1:1/", {{"X", "a\r\nInjected: 1"}}},
       "Get \"http://127.0.0.1:1/\": invalid header field value for \"X\""},
      {{"GET", "http://127.0.0.1:1/"},
       "Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
}

}  // namespace
}  // namespace qv::xnet
