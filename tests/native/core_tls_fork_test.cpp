// A child forked while the pools hold kept-alive TLS connections makes its
// calls on connections of its own: a TLS session is one process's state,
// and a byte of the child's on the parent's connection would break it for
// both.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "core_tls_test_util.hpp"

namespace veltrane::core {
namespace {

using testing::call;
using testing::outcome;
using testing::Path;
using testing::TlsTestServer;

TEST(TlsFork, TheChildMakesItsCallsOnConnectionsOfItsOwn) {
  TlsTestServer server;
  server.script("/parent", {{.body = "parent"}});
  server.script("/child", {{.body = "child"}});
  auto transport = testing::tls_transport();
  // One kept-alive connection, which the client's awaited and blocking
  // calls both go by.
  for (Path path : {Path::Awaited, Path::Blocking}) {
    ExchangeResult r = call(path, transport, testing::get_request(server.url("/parent")));
    ASSERT_TRUE(r.has_value()) << testing::path_name(path) << ": " << outcome(r);
  }
  ASSERT_EQ(server.connections(), 1u);

  park_for_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a hang ends the child with SIGALRM
    restart_after_fork();
    int code = 0;
    int step = 0;
    for (Path path : {Path::Awaited, Path::Blocking, Path::Awaited, Path::Blocking}) {
      ++step;
      ExchangeResult r = call(path, transport, testing::get_request(server.url("/child")));
      if (code == 0 && (!r || r->body != "child")) code = step;
    }
    ::_exit(code);
  }
  resume_after_fork();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's call that failed first";

  // The child's four calls came on a new connection of its own, kept
  // alive, never on the parent's.
  std::set<std::size_t> child_connections;
  for (const auto& received : server.requests("/child")) child_connections.insert(received.connection);
  EXPECT_EQ(server.requests("/child").size(), 4u);
  EXPECT_EQ(child_connections, (std::set<std::size_t>{2}));
  EXPECT_EQ(server.handshakes(), 2u);

  // The parent's session was left as it was: its calls still work, on its
  // kept connection.
  for (Path path : {Path::Awaited, Path::Blocking}) {
    ExchangeResult r = call(path, transport, testing::get_request(server.url("/parent")));
    ASSERT_TRUE(r.has_value()) << testing::path_name(path) << ": " << outcome(r);
    EXPECT_EQ(r->body, "parent");
  }
  EXPECT_EQ(server.requests("/parent")[2].connection, server.requests("/parent")[0].connection);
}

}  // namespace
}  // namespace veltrane::core
