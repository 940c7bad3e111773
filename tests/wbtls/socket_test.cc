/*
 * Tests the socket and file layer against real loopback connections, a Unix socket pair and a
 * temporary file. Most socket tests open a Listener, dial it and then drive reads or writes
 * through the ReadAll, ReadFull and WriteAll helpers, with a thread as the peer where data must
 * flow. Small fake writers and I/O strategies stand in where the kernel cannot be made to act on
 * cue. Deadlines are in milliseconds and work only with non-blocking sockets, so tests that set
 * one on a read dial with kNonBlocking.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "wbtls/io/file_io.h"
#include "wbtls/io/plaintext_socket.h"
#include "wbtls/io/socket_error.h"
#include "wbtls/io/whole_buffer.h"

namespace wbtls::io {
namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  // The kernel completes handshakes for queued connections by itself, so a client can finish
  // dialing without any call to Accept.
  explicit Listener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    // Binding to port 0 lets the kernel choose, and only getsockname tells which port it took.
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~Listener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The returned descriptor belongs to the caller, who must close it.
  int Accept() const { return ::accept(fd_, nullptr, nullptr); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Uses the steady clock, so a change of the system time cannot disturb the bounds checked below.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(WbtlsSocket, RefusedPortGivesSocketErrorWithItsCode) {
  uint16_t port;
  {
    // A port that was just free: bound, never listened on, then closed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, so the kernel picks one that is free at this moment.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    ::close(fd);
  }
  PlaintextSocket socket;
  std::string address = "127.0.0.1:" + std::to_string(port);
  DialOptions options;
  options.deadline = Deadline(5000);
  auto status = socket.Dial(address, options);
  ASSERT_TRUE(status.IsError());
  // The concrete type is needed to reach the numeric code; the failure must be a refusal, not a
  // timeout of the 5 s deadline.
  auto error = ErrorAs<SocketError>(status.GetError());
  ASSERT_TRUE(error) << status.GetError()->Message();
  EXPECT_EQ(error->Code(), ECONNREFUSED);
  EXPECT_EQ(error->Message(), "socket error msg: failed to connect to: " + address + " code: " +
                                  std::to_string(ECONNREFUSED) + " error: Connection refused");
  EXPECT_NE(socket.FD(), kInvalidSocket);  // still owned, closed with the socket
}

TEST(WbtlsSocket, AddressFormsAreChecked) {
  PlaintextSocket socket;
  // The form is checked before any socket is created, which the descriptor check after it
  // confirms.
  auto no_colon = socket.Dial("127.0.0.1");
  ASSERT_TRUE(no_colon.IsError());
  EXPECT_NE(no_colon.GetError()->Message().find("address must be in the form <domain:port>"), std::string::npos);
  EXPECT_EQ(socket.FD(), kInvalidSocket);  // no socket was made
  // The .invalid top-level domain is reserved and never resolves, so the failure does not depend
  // on the network.
  auto bad_host = socket.Dial("no-such-host.invalid:80");
  ASSERT_TRUE(bad_host.IsError());
  EXPECT_NE(bad_host.GetError()->Message().find("failed to getaddrinfo(no-such-host.invalid, 80)"), std::string::npos);
}

TEST(WbtlsSocket, SilentServerGivesTimeout) {
  Listener listener;
  PlaintextSocket socket;
  DialOptions options;
  // Needed for the read deadlines below, which are refused on a blocking socket.
  options.io_mode = kNonBlocking;
  ASSERT_TRUE(socket.Dial(listener.Address(), options).Ok());
  EXPECT_EQ(socket.Address(), "127.0.0.1");
  EXPECT_EQ(socket.RemoteAddress().port, listener.Port());
  EXPECT_EQ(socket.RemoteAddress().ip, "127.0.0.1");
  EXPECT_TRUE(socket.IsNonBlocking());
  auto start = std::chrono::steady_clock::now();
  // No one accepts or sends, so the read can only end through its 300 ms deadline. The 5 s bound
  // below is loose on purpose, to allow for a slow machine.
  auto data = ReadAll(socket, Deadline(300));
  ASSERT_TRUE(data.IsError());
  EXPECT_TRUE(ErrorIs<TimeoutError>(data.GetError())) << data.GetError()->Message();
  EXPECT_EQ(data.GetError()->Message(), "operation timed out");
  EXPECT_LT(SecondsSince(start), 5.0);
  // A timeout does not spoil the socket: a second read with a fresh deadline times out in the same
  // way.
  auto one = ReadWithDeadline(socket, 10, Deadline(200));
  EXPECT_TRUE(ErrorIs<TimeoutError>(one.GetError()));
}

TEST(WbtlsSocket, ConnectPendingPastTheDeadlineTimesOut) {
  // A listener with a full accept queue drops further connection attempts, so they pend.
  Listener listener(0);
  // Keeps every dialed socket open, since closing one could free its place in the queue and let a
  // later attempt through.
  std::vector<std::unique_ptr<PlaintextSocket>> fillers;
  bool pending_seen = false;
  // Even a backlog of 0 may admit a connection or more, so dialing repeats until one attempt
  // hangs, at most eight times.
  for (int i = 0; i < 8 && !pending_seen; ++i) {
    auto socket = std::make_unique<PlaintextSocket>();
    DialOptions options;
    options.deadline = Deadline(300);
    auto start = std::chrono::steady_clock::now();
    auto status = socket->Dial(listener.Address(), options);
    if (status.IsError()) {
      EXPECT_TRUE(ErrorIs<TimeoutError>(status.GetError())) << status.GetError()->Message();
      // Slightly under the 300 ms deadline to leave room for timer rounding, yet long enough to
      // show that the dial really waited.
      EXPECT_GE(SecondsSince(start), 0.25);
      EXPECT_LT(SecondsSince(start), 5.0);
      pending_seen = true;
    }
    fillers.push_back(std::move(socket));
  }
  EXPECT_TRUE(pending_seen);
}

TEST(WbtlsSocket, ReadAllGathersEveryPiece) {
  Listener listener;
  std::string payload;
  // The repeating alphabet makes lost or swapped pieces visible, as 700 is not a multiple of 26.
  for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  std::thread server([&] {
    int fd = listener.Accept();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // 5000 bytes go out as seven pieces of 700 and a last one of 100. With TCP_NODELAY and the
    // pauses, the reader has to collect them over several reads; the close afterwards is what ends
    // ReadAll.
    for (size_t off = 0; off < payload.size(); off += 700) {
      std::string piece = payload.substr(off, 700);
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // separate segments
    }
    ::close(fd);
  });
  PlaintextSocket socket;
  DialOptions options;
  options.io_mode = kNonBlocking;
  ASSERT_TRUE(socket.Dial(listener.Address(), options).Ok());
  auto data = ReadAll(socket, Deadline(10000));
  // Joined before the next ASSERT, which could otherwise leave the test while the thread is still
  // joinable and end the process.
  server.join();
  ASSERT_TRUE(data.Ok()) << data.GetError()->Message();
  EXPECT_EQ(data.Value().size(), 5000u);
  EXPECT_EQ(data.Value(), payload);
}

TEST(WbtlsSocket, ReadFullAndBlockingReads) {
  Listener listener;
  std::thread server([&] {
    int fd = listener.Accept();
    ::send(fd, "0123456789", 10, MSG_NOSIGNAL);
    ::close(fd);
  });
  PlaintextSocket socket;
  ASSERT_TRUE(socket.Dial(listener.Address()).Ok());
  EXPECT_FALSE(socket.IsNonBlocking());
  // Stops at exactly four bytes and leaves the rest for the next call, even if all ten have
  // arrived.
  auto four = ReadFull(socket, 4);
  ASSERT_TRUE(four.Ok());
  EXPECT_EQ(four.Value(), "0123");
  // Asking for more than is left is no error: the stream ends after six bytes and those are
  // returned.
  auto rest = ReadFull(socket, 100);  // ends with the data
  ASSERT_TRUE(rest.Ok());
  EXPECT_EQ(rest.Value(), "456789");
  server.join();
  // A deadline on a blocking socket is refused outright, for reads and writes alike, rather than
  // ignored.
  EXPECT_EQ(ReadWithDeadline(socket, 4, Deadline(100)).GetError()->Message(), "timeout unsupported on blocking i/o");
  EXPECT_EQ(WriteAll(socket, "x", Deadline(100)).GetError()->Message(), "timeout unsupported on blocking i/o");
}

TEST(WbtlsSocket, WritesToAClosedPeerFailAndTheProcessLives) {
  Listener listener;
  std::promise<void> dialed;
  std::thread server([&] {
    int fd = listener.Accept();
    // Close only once the client has finished dialing, so the reset reaches a connected socket.
    dialed.get_future().wait_for(std::chrono::seconds(10));
    // Lingering for zero seconds makes close drop the connection with a reset instead of the
    // normal shutdown.
    linger hard{1, 0};  // reset on close
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(fd);
  });
  PlaintextSocket socket;
  auto status = socket.Dial(listener.Address());
  // Set whether or not the dial succeeded, and before the join, so the server thread does not sit
  // out its ten seconds.
  dialed.set_value();
  server.join();
  ASSERT_TRUE(status.Ok()) << status.GetError()->Message();
  std::string block(64 * 1024, 'x');
  Status last;
  // The first writes may still land in the send buffer before the reset is noticed, so up to 200
  // blocks of 64 KiB are tried. Reaching the check below at all shows that no SIGPIPE killed the
  // process.
  for (int i = 0; i < 200 && last.Ok(); ++i) last = WriteAll(socket, block);
  ASSERT_TRUE(last.IsError());
  EXPECT_TRUE(ErrorIs<SocketError>(last.GetError()) || ErrorIs<EOFError>(last.GetError()))
      << last.GetError()->Message();
}

// A writer that accepts some bytes, then none.
class StallingWriter : public IWriter {
 public:
  // Only the first call makes progress, with at most three bytes; each later call reports success
  // with zero bytes, which a careless write loop would repeat forever.
  ErrorOrResult<size_t> Write(const void*, size_t size) override {
    if (calls_++ == 0) return size > 3 ? size_t{3} : size;
    return size_t{0};
  }

 private:
  int calls_ = 0;
};

TEST(WbtlsSocket, ZeroByteWriteWithDataLeftIsAnError) {
  StallingWriter writer;
  auto status = WriteAll(writer, "hello world");
  ASSERT_TRUE(status.IsError());
  // Of 11 bytes, 3 went out in the first call, leaving 8 at the second.
  EXPECT_EQ(status.GetError()->Message(), "write moved no bytes with 8 left");
  StallingWriter fresh;
  EXPECT_TRUE(WriteAll(fresh, "abc").Ok());
  // This writer has used up its one productive call, so success here shows that an empty write
  // needs no progress.
  EXPECT_TRUE(WriteAll(fresh, "").Ok());
}

// Reports every write as complete and every read as a socket error with code 0. The counter
// belongs to the test and must outlive the strategy.
class CountingIO : public PlaintextSocket::IO {
 public:
  explicit CountingIO(int* closes) : closes_(closes) {}
  ErrorOrResult<size_t> Write(SocketHandle, const void*, size_t size) override { return size; }
  ErrorOrResult<size_t> Read(SocketHandle, void*, size_t) override { return MakeSocketError(0); }
  void Close() override { ++*closes_; }

 private:
  int* closes_;
};

TEST(WbtlsSocket, OwnershipShutdownAndStrategy) {
  Listener listener;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Declared outside the block because the socket owns the strategy that writes to it.
  int closes = 0;
  {
    PlaintextSocket dialed;
    ASSERT_TRUE(dialed.Dial(listener.Address()).Ok());
    dialed.SetIO(std::make_unique<CountingIO>(&closes));
    // A strategy's socket error with code 0 reads as the end of the stream.
    char buf[4];
    EXPECT_TRUE(ErrorIs<EOFError>(dialed.Read(buf, sizeof(buf)).GetError()));
    // The second call must not reach the strategy again, and neither must the Close that follows;
    // the count stays at 1.
    dialed.Shutdown();
    dialed.Shutdown();
    EXPECT_EQ(closes, 1);
    dialed.Close();
    EXPECT_EQ(closes, 1);
    // A dialed handle is owned, so Close really closes it and clears the descriptor, unlike the
    // attached one below.
    EXPECT_EQ(dialed.FD(), kInvalidSocket);
  }
  {
    PlaintextSocket attached;
    // A Unix socket pair has no IPv4 peer address: the lookup error is reported, the handle stays.
    auto status = attached.Attach(fds[0]);
    EXPECT_TRUE(status.IsError());
    attached.Close();
    EXPECT_EQ(attached.FD(), fds[0]);  // not owned: left open and set
    // Writing a byte proves the descriptor is still open in the kernel, not merely still stored.
    EXPECT_EQ(::write(fds[0], "x", 1), 1);
    // Release hands the descriptor back and forgets it, so closing both ends stays with the test.
    EXPECT_EQ(attached.Release(), fds[0]);
    EXPECT_EQ(attached.FD(), kInvalidSocket);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WbtlsFileIO, OpenReadWriteAndConsole) {
  // The test name in the path keeps it apart from files of other tests in the same directory.
  std::string path = ::testing::TempDir() + "/wbtls_fileio_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name();
  FileIO writer;
  ASSERT_TRUE(writer.Open(path, kFileWrite).Ok());
  EXPECT_EQ(writer.Open(path, kFileWrite).GetError()->Message(), "file already open");
  // A size of zero is refused even though the buffer holds data.
  EXPECT_EQ(writer.Write("abc", 0).GetError()->Message(), "invalid size");
  EXPECT_EQ(writer.Write("hello", 5).Value(), 5u);
  // Closing comes before the file is opened for reading, so that the written bytes are there to be
  // read.
  writer.Close();
  EXPECT_EQ(writer.Write("x", 1).GetError()->Message(), "file not open");

  FileIO reader;
  ASSERT_TRUE(reader.Open(path, kFileRead).Ok());
  auto all = ReadAll(reader);
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(all.Value(), "hello");
  char buf[4];
  // ReadAll treated the end of the file as success, while a plain Read at the same place reports
  // it as EOFError.
  EXPECT_TRUE(ErrorIs<EOFError>(reader.Read(buf, sizeof(buf)).GetError()));
  reader.Close();

  FileIO console;
  // The name \"-\" stands for the console, which this mode does not allow.
  EXPECT_EQ(console.Open("-", kFileWrite).GetError()->Message(), "unable to open console path in given io mode");
  FileIO missing;
  // The path goes through a regular file as if it were a directory, so opening it fails on any
  // machine.
  EXPECT_EQ(missing.Open(path + "/no/such/dir", kFileRead).GetError()->Message(),
            "failed to open file at: " + path + "/no/such/dir");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace wbtls::io
