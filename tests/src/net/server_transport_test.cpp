#include "src/net/server_transport.h"

#include <gtest/gtest.h>

namespace vimo {
namespace {

TEST(ServerTransport, ConnectCandidatesInTheClearOnlyToLoopback) {
  const char* const allowed[] = {
      "https://rmm.example.com",
      "wss://rmm.example.com/rmm/",
      "http://127.0.0.1:8080",
      "http://127.3.4.5/",
      "http://[::1]:9000",
      "ws://localhost:1",
      "http://LocalHost:1",
      // Not read by the connection at all: it fails there with its own text.
      "",
      "rmm.example.com",
      // A scheme the connection refuses by itself.
      "HTTP://rmm.example.com",
      "ftp://rmm.example.com",
  };
  for (const char* url : allowed) EXPECT_TRUE(check_connect_candidate(url).ok()) << url;

  const char* const refused[] = {
      "http://rmm.example.com",
      "http://10.0.0.1:8080/",
      "ws://rmm.example.com",
      "http://[::ffff:10.0.0.1]/",
      "http://localhost.rmm.example.com",
      // The host dialled is the one after the user information.
      "http://127.0.0.1@rmm.example.com/",
      "http://0.0.0.0/",
  };
  for (const char* url : refused) {
    Status checked = check_connect_candidate(url);
    ASSERT_FALSE(checked.ok()) << url;
    EXPECT_EQ(checked.error().plain_text(), std::string("refusing ") + url +
                                                ": the server is reached only over https, or over http to a "
                                                "loopback host");
  }
}

TEST(ServerTransport, EnrollmentUrlsInTheClearOnlyToLoopback) {
  for (const char* url : {"https://rmm.example.com/api/enrollment/redeem", "http://127.0.0.1:1/api/enrollment/redeem",
                          "http://localhost/api/enrollment/redeem", "http://[::1]/x"}) {
    EXPECT_TRUE(check_enrollment_url(url).ok()) << url;
  }
  for (const char* url :
       {"http://rmm.example.com/api/enrollment/redeem", "http://192.0.2.7/x", "HTTP://rmm.example.com/x"}) {
    EXPECT_FALSE(check_enrollment_url(url).ok()) << url;
  }
}

}  // namespace
}  // namespace vimo
