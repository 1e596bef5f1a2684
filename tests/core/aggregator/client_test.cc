/*
 * Checks the clients that carry encoded observations to an aggregator over UDP, over a Unix stream
 * socket or into an in-memory dummy. NewClient picks the kind from the network and the form of the
 * address, and the tests then write through the common interface and read at the other end. A
 * write reports a byte count and an error, and a failed Unix connect also gives its cause. Much of
 * the file deals with the life of a Unix connection: it is opened by a write, dropped on failure
 * or Reset, and ended for good by Close.
 */
#include "core/aggregator/client.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/aggregator/test_sockets.h"

namespace qv::aggregator {
namespace {

using namespace std::chrono_literals;
using qv::testing::TempDir;
using qv::testing::UdpListener;
using qv::testing::UnixListener;

TEST(NewClient, ChoosesByAddressForm) {
  struct Case {
    std::string network, address;
    bool packet;
    std::string addr;
  };
  // The dummy address wins over the network, even over "unix". With "auto", the path selects a
  // stream client and host:port a UDP one, whose Addr() gives the resolved address: localhost
  // becomes 127.0.0.1. None of these cases needs a listening peer.
  const Case cases[] = {
      {"auto", "/tmp/x.sock", false, "/tmp/x.sock"},
      {"auto", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"auto", "localhost:8034", true, "127.0.0.1:8034"},
      {"udp", "[::1]:8034", true, "[::1]:8034"},
      {"udp6", "[::1]:8034", true, "[::1]:8034"},
      {"udp4", "127.0.0.1:9", true, "127.0.0.1:9"},
      {"unix", "relative.sock", false, "relative.sock"},
      {"auto", "STA_test_dummy", true, "dummy"},
      {"unix", "STA_test_dummy", true, "dummy"},
  };
  for (const auto& c : cases) {
    auto r = NewClient(c.network, c.address);
    ASSERT_TRUE(r.ok()) << c.network << " " << c.address << ": " << r.status().message();
    EXPECT_EQ((*r)->IsPacketOriented(), c.packet) << c.address;
    EXPECT_EQ((*r)->Addr(), c.addr) << c.address;
    EXPECT_TRUE((*r)->Close().ok());
  }
}

TEST(NewClient, BadUdpAddressesFail) {
  // In order: no port, a name under the reserved .invalid domain that never resolves, a port that
  // is not a number, and an IPv6 address without the brackets that would set off its port.
  for (const char* a : {"127.0.0.1", "no-such-host.invalid:8034", "127.0.0.1:notaport", "::1:80"}) {
    auto r = NewClient("auto", a);
    EXPECT_FALSE(r.ok()) << a;
  }
  // The address is well formed but belongs to the wrong family for udp4.
  EXPECT_FALSE(NewClient("udp4", "[::1]:8034").ok());
}

TEST(NewClient, UnsupportedNetworkIsAProgrammingError) {
  // Bad addresses come back as a failed status, but an unknown network name throws.
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported network type: tcp");
  }
}

TEST(DummyClient, CapturesWritesLineByLine) {
  auto c = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(c.ok());
  // The dummy ends each write with a line feed unless it already has one: "a" is captured as
  // "a\n", "b\n" stays as it is, and an empty write adds nothing. The count covers only the
  // caller's bytes, so "a" reports 1.
  auto r1 = (*c)->Write(std::string_view("a"));
  auto r2 = (*c)->Write(std::string_view("b\n"));
  auto r3 = (*c)->Write(std::string_view(""));
  EXPECT_EQ(r1.n, 1);
  EXPECT_EQ(r2.n, 2);
  EXPECT_EQ(r3.n, 0);
  EXPECT_TRUE(r1.err.ok() && r2.err.ok() && r3.err.ok());
  EXPECT_EQ(DummyCaptured(), "a\nb\n");
  // Making another sink empties the shared buffer.
  auto again = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(DummyCaptured(), "");
}

TEST(UdpClient, EachWriteIsOneDatagramIncludingEmpty) {
  UdpListener peer;
  auto c = NewClient("auto", peer.addr());
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Write(std::string_view("hello"));
  EXPECT_EQ(r.n, 5);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(peer.Receive(), "hello");
  // An empty write still sends a datagram, unlike on the stream client, where it sends no data.
  r = (*c)->Write(std::string_view(""));
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(peer.Receive(), "");
  (*c)->Reset();  // nothing to forget
  EXPECT_TRUE((*c)->Write(std::string_view("again")).err.ok());
  EXPECT_EQ(peer.Receive(), "again");
  EXPECT_TRUE((*c)->Close().ok());
  EXPECT_FALSE((*c)->Write(std::string_view("late")).err.ok());
}

TEST(UdpClient, SendWithoutListenerSucceedsLocally) {
  int port;
  {
    // The listener exists only to obtain a port number; once it is gone, nothing is bound there.
    // The send still succeeds because UDP does not wait for the receiver.
    UdpListener gone;
    port = gone.port();
  }
  auto c = NewClient("auto", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->Write(std::string_view("")).err.ok());
}

TEST(UnixClient, ConnectsLazilyOnceThePeerAppears) {
  TempDir dir;
  const std::string path = dir.file("aggr.sock");
  auto c = NewClient("auto", path);
  ASSERT_TRUE(c.ok());  // nothing listens yet: creation still succeeds
  // The second round shows that a failed connect leaves the client usable and that the next write
  // tries again.
  for (int i = 0; i < 2; ++i) {
    auto r = (*c)->Write(std::string_view("x"));
    EXPECT_EQ(r.n, 0);
    EXPECT_EQ(r.err.message(), "UnixClient.Write: cannot connect");
    EXPECT_EQ(r.cause.message(), "connect: No such file or directory");
  }
  UnixListener peer(path);
  auto r = (*c)->Write(std::string_view("first"));
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.n, 5);
  // The kernel completes a connect from the listen queue, so the write can finish before Accept is
  // called and a single thread can play both sides.
  int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_TRUE((*c)->Write(std::string_view("second")).err.ok());
  // A stream keeps no write boundaries: 5 and 6 bytes arrive as one run of 11.
  EXPECT_EQ(peer.Read(conn, 11), "firstsecond");
  EXPECT_FALSE(peer.Pending(100ms)) << "one connection is reused";
}

TEST(UnixClient, ZeroLengthWriteOnlyConnects) {
  TempDir dir;
  UnixListener peer(dir.file("a.sock"));
  auto c = UnixClient(peer.path());
  auto r = c->Write(std::string_view(""));
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(r.err.ok());
  // Accept succeeds although no data was sent, so the empty write did open the connection. The "z"
  // read below is the first byte on it.
  int conn = peer.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(c->Write(std::string_view("z")).err.ok());
  EXPECT_EQ(peer.Read(conn, 1), "z");
}

TEST(UnixClient, PeerRestartCostsOneWriteThenReconnects) {
  TempDir dir;
  const std::string path = dir.file("r.sock");
  auto c = UnixClient(path);
  {
    UnixListener first(path);
    ASSERT_TRUE(c->Write(std::string_view("one")).err.ok());
    int conn = first.Accept();
    ASSERT_GE(conn, 0);
    EXPECT_EQ(first.Read(conn, 3), "one");
  }  // the peer goes away, closing the connection
  UnixListener second(path);
  // The write that finds the old connection broken fails and drops it.
  auto broken = c->Write(std::string_view("lost"));
  EXPECT_FALSE(broken.err.ok());
  // The client does not send the failed data again: the new peer reads "two" first, and "lost" is
  // gone.
  auto r = c->Write(std::string_view("two"));
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  int conn = second.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(second.Read(conn, 3), "two");
}

TEST(UnixClient, ResetReconnectsAndCloseIsFinal) {
  TempDir dir;
  UnixListener peer(dir.file("c.sock"));
  auto c = UnixClient(peer.path());
  ASSERT_TRUE(c->Write(std::string_view("a")).err.ok());
  int first = peer.Accept();
  ASSERT_GE(first, 0);
  EXPECT_EQ(peer.Read(first, 1), "a");
  // Reset closes the socket at once, as the peer can see, but the next write opens a new
  // connection.
  c->Reset();
  EXPECT_TRUE(peer.PeerClosed(first));
  ASSERT_TRUE(c->Write(std::string_view("b")).err.ok());
  int second = peer.Accept();
  ASSERT_GE(second, 0);
  EXPECT_EQ(peer.Read(second, 1), "b");

  EXPECT_TRUE(c->Close().ok());
  EXPECT_TRUE(peer.PeerClosed(second));
  // The peer is still listening, so this failure comes from the client's closed state and not from
  // a failed connect.
  auto r = c->Write(std::string_view("c"));
  EXPECT_EQ(r.n, 0);
  EXPECT_EQ(r.err.message(), "UnixClient.Write: closed");
  EXPECT_EQ(c->Addr(), "(closed)");
  EXPECT_TRUE(c->Close().ok());
}

}  // namespace
}  // namespace qv::aggregator
