// Runs the built qv-aggr-dump against real sockets and reads its output live.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "core/aggregator/client.h"
#include "core/aggregator/encoding.h"
#include "core/aggregator/test_sockets.h"

namespace {

using namespace std::chrono_literals;
using qv::telemetry::Observation;

// One child process with its standard output and error read line by line.
class Dump {
 public:
  // The copies made by dup2() lack the close-on-exec flag, so they survive into the tool while the
  // original pipe ends do not. The parent closes its write ends, since an open one would keep
  // read() from seeing the end of the output. Status 127 marks a failed exec.
  explicit Dump(const std::string& address) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execl(QV_AGGR_DUMP_BIN, "qv-aggr-dump", address.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Dump() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }
  // The next line on stdout / stderr, or "" after a time-out.
  std::string Out(std::chrono::milliseconds t = 5s) { return line(out_, outbuf_, t); }
  std::string Err(std::chrono::milliseconds t = 5s) { return line(err_, errbuf_, t); }
  // Stops the tool by SIGTERM and returns its exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    // The system may reuse the id of a reaped process; -1 keeps the destructor from signalling it.
    pid_ = -1;
    // Death by a signal maps to 128 plus its number, so a tool that did not handle SIGTERM (15)
    // would give 143 and not 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  // Serves buffered lines before reading more: a read that brings "a\nb\nc" answers two calls and
  // leaves "c" waiting for its line feed. The deadline spans the whole call, not each read. An
  // empty result can mean a time-out, the end of the output, a read error or an empty line.
  static std::string line(int fd, std::string& buf, std::chrono::milliseconds t) {
    auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !qv::testing::WaitReadable(fd, left)) return "";
      char tmp[4096];
      ssize_t n = read(fd, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf.append(tmp, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outbuf_, errbuf_;
};

std::string frameBytes(const std::vector<Observation>& obs) {
  qv::aggregator::FrameBuffer buf(qv::aggregator::kPacketFrameLimit);
  EXPECT_EQ(qv::aggregator::encodeObservationsBinbuf(obs, buf), obs.size());
  return {buf.bytes().begin(), buf.bytes().end()};
}

TEST(DumpTool, UdpFramesLinesProbesAndGarbage) {
  // Port 0 lets the system choose, and the tool prints its choice. Reading that line first also
  // ensures that the socket is there before the client sends.
  Dump dump("127.0.0.1:0");
  std::smatch m;
  std::string first = dump.Err();
  ASSERT_TRUE(std::regex_search(first, m, std::regex("listening on udp 127\\.0\\.0\\.1:(\\d+)")))
      << first;
  auto c = qv::aggregator::NewClient("auto", "127.0.0.1:" + m[1].str());
  ASSERT_TRUE(c.ok());

  (*c)->Write(std::string_view(""));
  EXPECT_NE(dump.Err().find("empty datagram (probe)"), std::string::npos);

  (*c)->Write(frameBytes({{1, "a.b", 2, 'c', 1000, 0}, {1, "x", 0.5, 'g', 1000, 0}}));
  EXPECT_EQ(dump.Out(), "1 1000 a.b 2 c");
  EXPECT_EQ(dump.Out(), "1 1000 x 0.5 g");

  // Neither of the two bad datagrams may stop the tool: the text lines sent after them still have
  // to come out. The second one needs its length of 11 spelled out because it holds a NUL byte.
  std::string garbage = frameBytes({{1, "a.b", 2, 'c', 1000, 0}});
  garbage.pop_back();  // wrong length
  (*c)->Write(garbage);
  EXPECT_NE(dump.Err().find("malformed input"), std::string::npos);
  (*c)->Write(std::string_view("\xff\xfe\x00\x01garbage", 11));
  EXPECT_NE(dump.Err().find("malformed input"), std::string::npos);

  (*c)->Write(std::string_view("5 agents.q.dropped_ticks 0 c\nm 1.5us t\n"));
  EXPECT_EQ(dump.Out(), "5 - agents.q.dropped_ticks 0 c");
  EXPECT_EQ(dump.Out(), "0 - m 1500 t");
  EXPECT_EQ(dump.Stop(), 0);
}

TEST(DumpTool, UnixStreamSurvivesABrokenConnection) {
  qv::testing::TempDir dir;
  const std::string path = dir.file("aggr.sock");
  Dump dump(path);
  EXPECT_NE(dump.Err().find("listening on unix " + path), std::string::npos);

  auto bad = qv::aggregator::UnixClient(path);
  ASSERT_TRUE(bad->Write(std::string_view("\x00\x02zz", 4)).err.ok());
  std::string notes;
  // Other notes may precede the error, so up to three lines are searched; one that does not come
  // costs the 5 s time-out.
  for (int i = 0; i < 3; ++i) notes += dump.Err() + "\n";
  EXPECT_NE(notes.find("below the header size"), std::string::npos) << notes;

  auto good = qv::aggregator::UnixClient(path);
  // Both frames go out in one write, so the tool has to split them by their length fields.
  std::string two =
      frameBytes({{9, "s.one", 1, 'd', 77, 0}}) + frameBytes({{9, "s.two", 2, 'g', 78, 0}});
  ASSERT_TRUE(good->Write(two).err.ok());
  EXPECT_EQ(dump.Out(), "9 77 s.one 1 d");
  EXPECT_EQ(dump.Out(), "9 78 s.two 2 g");
  // A frame cut short by the sender's end is reported, not printed.
  std::string cut = frameBytes({{9, "s.three", 3, 'g', 79, 0}});
  ASSERT_TRUE(good->Write(cut.substr(0, 20)).err.ok());
  (void)good->Close();
  // Only the closed connection tells the tool that no more than these 20 bytes will come.
  std::string more;
  for (int i = 0; i < 3; ++i) more += dump.Err() + "\n";
  EXPECT_NE(more.find("stream ended inside a frame"), std::string::npos) << more;
  // Stop() waits for the exit, so the check for the socket file has to come after it.
  EXPECT_EQ(dump.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file is removed on exit";
}

TEST(DumpTool, LeavesOtherFilesAlone) {
  qv::testing::TempDir dir;
  const std::string path = dir.file("not-a-socket");
  {
    FILE* f = fopen(path.c_str(), "w");
    fputs("keep", f);
    fclose(f);
  }
  Dump dump(path);
  EXPECT_NE(dump.Err().find("refusing to replace"), std::string::npos);
  // The status of a child that has ended stays available until it is waited for, so Stop() can
  // still collect the 2.
  EXPECT_EQ(dump.Stop(), 2);
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
