// Socket buffer sizes: what is asked for reaches the socket, a size beyond what
// setsockopt can carry is capped instead of wrapping, and a refusal is logged, never
// fatal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "orb/log/capture_sink.h"
#include "orb/mesh/net/socket_buffers.h"
#include "orb/proto/unique_fd.h"

namespace orb::mesh {
namespace {

using proto::UniqueFd;

int buffer_of(int socket, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket, SOL_SOCKET, option, &value, &length), 0);
  return value;
}

// What the kernel makes of a request set directly.
int kernel_result(int option, int requested) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::setsockopt(socket.get(), SOL_SOCKET, option, &requested, sizeof requested), 0);
  return buffer_of(socket.get(), option);
}

TEST(MeshSetSocketBuffers, SizesReachTheSocketAndHugeOnesAreCapped) {
  struct Case {
    std::optional<std::size_t> send;
    std::optional<std::size_t> receive;
    int send_as;     // the request whose result the socket must show
    int receive_as;  // 0: left at the default
  };
  const std::size_t wraps_to_4096 = (std::size_t{1} << 32) + 4096;
  for (const auto& c :
       {Case{65536, 131072, 65536, 131072}, Case{std::nullopt, 65536, 0, 65536},
        Case{65536, std::nullopt, 65536, 0}, Case{wraps_to_4096, wraps_to_4096, INT_MAX, INT_MAX},
        Case{std::size_t{1} << 40, std::nullopt, INT_MAX, 0}}) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int default_send = buffer_of(socket.get(), SO_SNDBUF);
    const int default_receive = buffer_of(socket.get(), SO_RCVBUF);
    log::ScopedCapture capture;
    mesh_set_socket_buffers(c.send, c.receive, socket.get());
    EXPECT_EQ(buffer_of(socket.get(), SO_SNDBUF),
              c.send_as ? kernel_result(SO_SNDBUF, c.send_as) : default_send);
    EXPECT_EQ(buffer_of(socket.get(), SO_RCVBUF),
              c.receive_as ? kernel_result(SO_RCVBUF, c.receive_as) : default_receive);
    EXPECT_TRUE(capture.events().empty());
  }
  // The capped request is not the wrapped one.
  EXPECT_NE(kernel_result(SO_SNDBUF, INT_MAX), kernel_result(SO_SNDBUF, 4096));
}

TEST(MeshSetSocketBuffers, RefusalsAreLoggedAndIgnored) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);  // not a socket: every option is refused
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  struct Case {
    std::optional<std::size_t> send;
    std::optional<std::size_t> receive;
    std::vector<std::string> messages;
  };
  for (const auto& c : {Case{4096, 8192, {"failed to set SO_SNDBUF", "failed to set SO_RCVBUF"}},
                        Case{std::nullopt, 8192, {"failed to set SO_RCVBUF"}},
                        Case{4096, std::nullopt, {"failed to set SO_SNDBUF"}},
                        Case{std::nullopt, std::nullopt, {}}}) {
    log::ScopedCapture capture;
    mesh_set_socket_buffers(c.send, c.receive, read_end.get());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.messages.size());
    for (std::size_t index = 0; index < events.size(); ++index) {
      EXPECT_EQ(events[index].message, c.messages[index]);
      EXPECT_EQ(events[index].level, log::Level::Debug);
      EXPECT_EQ(events[index].target, "orb_mesh::connection");
      EXPECT_EQ(events[index].field("error"), "Socket operation on non-socket");
      const auto requested = index == 0 && c.send ? *c.send : *c.receive;
      EXPECT_EQ(events[index].field("requested"), std::to_string(requested));
    }
  }
}

}  // namespace
}  // namespace orb::mesh
