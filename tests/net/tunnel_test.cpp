// The HTTP proxy's CONNECT tunnel, against a scripted proxy.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "blocksocket_testing.h"
#include "net/tcpsocket.h"
#include "support/childprocess.h"
#include "support/scriptedpeer.h"
#include "wirebytes.h"

namespace tessaly {
namespace {

struct TunnelRow {
  std::string name;
  std::string host;
  std::string port;
  std::string user;
  std::string pass;
  std::string answer;  // the proxy's answer to the request head
  bool proxy_closes;
  std::string expect_request;  // "" = nothing may be sent
  int expect_error;
  bool expect_open;
  std::string expect_target_host;
  std::string expect_target_port;
};
void PrintTo(const TunnelRow& row, std::ostream* os) {
  *os << row.name;
}

class Tunnel : public SocketLayerTestP<TunnelRow> {};

TEST_P(Tunnel, SendsTheRequestAndJudgesTheAnswer) {
  const TunnelRow& row = GetParam();
  PeerScript script;
  if (!row.expect_request.empty()) {
    script.push_back(PeerStep::AwaitBytes(row.expect_request.size()));
    if (!row.answer.empty()) script.push_back(PeerStep::Send(row.answer));
  }
  if (row.proxy_closes) script.push_back(PeerStep::Close());
  ScriptedPeer proxy(script);
  ASSERT_EQ(proxy.SetupError(), "");
  TTCPBlockSocket sock;
  sock.SetHTTPTunnelIP(proxy.Host());
  sock.SetHTTPTunnelPort(proxy.PortText());
  sock.SetHTTPTunnelUser(row.user);
  sock.SetHTTPTunnelPass(row.pass);
  sock.SetHTTPTunnelTimeout(300);
  int after_connect = 0;
  sock.SetOnAfterConnect([&](TTCPBlockSocket&) { ++after_connect; });

  sock.ConnectTo(row.host, row.port);

  EXPECT_EQ(sock.SocketError(), row.expect_error) << sock.SocketErrorText();
  EXPECT_EQ(after_connect, row.expect_error == 0 ? 1 : 0);
  EXPECT_EQ(sock.TunnelOpen(), row.expect_open);
  EXPECT_EQ(sock.TunnelTargetHost(), row.expect_target_host);
  EXPECT_EQ(sock.TunnelTargetPort(), row.expect_target_port);
  if (row.expect_open) {
    EXPECT_EQ(sock.PeerIP(), row.expect_target_host);
    EXPECT_EQ(sock.PeerPort(), std::stoi(row.expect_target_port));
  }
  if (!row.proxy_closes) {
    // A marker after the negotiation shows that nothing else was sent before it.
    sock.WriteText("END");
    ASSERT_EQ(sock.SocketError(), 0) << sock.SocketErrorText();
    const std::string expected = row.expect_request + "END";
    ASSERT_TRUE(proxy.WaitReceived(expected.size(), 5000)) << Hex(proxy.Received());
    EXPECT_EQ(proxy.Received(), expected);
  } else {
    ASSERT_TRUE(proxy.WaitReceived(row.expect_request.size(), 5000)) << Hex(proxy.Received());
    EXPECT_EQ(proxy.Received(), row.expect_request);
  }
}

const std::string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Tunnel,
    ::testing::Values(
        TunnelRow{"name_target", "tessaly.lan", "443", "", "", kEstablished, false,
                  "CONNECT tessaly.lan:443 HTTP/1.0\r\n\r\n", 0, true, "tessaly.lan", "443"},
        TunnelRow{"ipv6_target_in_brackets", "::1", "443", "", "", kEstablished, false,
                  "CONNECT [::1]:443 HTTP/1.0\r\n\r\n", 0, true, "[::1]", "443"},
        TunnelRow{"service_name_sent_as_number", "127.0.0.1", "https", "", "", kEstablished, false,
                  "CONNECT 127.0.0.1:443 HTTP/1.0\r\n\r\n", 0, true, "127.0.0.1", "443"},
        TunnelRow{"basic_authorisation", "tessaly.lan", "443", "Aladdin", "open sesame",
                  kEstablished, false,
                  "CONNECT tessaly.lan:443 HTTP/1.0\r\n"
                  "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n",
                  0, true, "tessaly.lan", "443"},
        TunnelRow{"user_without_password", "tessaly.lan", "443", "u", "", kEstablished, false,
                  "CONNECT tessaly.lan:443 HTTP/1.0\r\nProxy-Authorization: Basic dTo=\r\n\r\n", 0,
                  true, "tessaly.lan", "443"},
        TunnelRow{"bare_status_and_lf_line_ends", "tessaly.lan", "80", "", "", "HTTP/1.1 200\n\n",
                  false, "CONNECT tessaly.lan:80 HTTP/1.0\r\n\r\n", 0, true, "tessaly.lan", "80"},
        TunnelRow{"headers_before_the_empty_line", "tessaly.lan", "80", "", "",
                  "HTTP/1.0 200 OK\r\nProxy-agent: test\r\nVia: x\r\n\r\n", false,
                  "CONNECT tessaly.lan:80 HTTP/1.0\r\n\r\n", 0, true, "tessaly.lan", "80"},
        TunnelRow{"proxy_wants_authorisation", "tessaly.lan", "443", "", "",
                  "HTTP/1.0 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n",
                  false, "CONNECT tessaly.lan:443 HTTP/1.0\r\n\r\n", WSASYSNOTREADY, false,
                  "tessaly.lan", "443"},
        TunnelRow{"answer_without_status_line", "tessaly.lan", "443", "", "", "Hello there\r\n\r\n",
                  false, "CONNECT tessaly.lan:443 HTTP/1.0\r\n\r\n", WSASYSNOTREADY, false,
                  "tessaly.lan", "443"},
        TunnelRow{"status_prefix_is_case_sensitive", "tessaly.lan", "443", "", "",
                  "http/1.0 200 OK\r\n\r\n", false, "CONNECT tessaly.lan:443 HTTP/1.0\r\n\r\n",
                  WSASYSNOTREADY, false, "tessaly.lan", "443"},
        TunnelRow{"proxy_closes_before_the_empty_line", "tessaly.lan", "443", "", "",
                  "HTTP/1.0 200 OK\r\n", true, "CONNECT tessaly.lan:443 HTTP/1.0\r\n\r\n",
                  WSAECONNRESET, true, "tessaly.lan", "443"},
        TunnelRow{"proxy_silent", "tessaly.lan", "443", "", "", "", false,
                  "CONNECT tessaly.lan:443 HTTP/1.0\r\n\r\n", WSAETIMEDOUT, false, "tessaly.lan",
                  "443"},
        TunnelRow{"target_that_would_break_the_request_is_not_sent", "a\r\nX-Injected: 1", "443",
                  "", "", "", false, "", WSASYSNOTREADY, false, "a\r\nX-Injected: 1", "443"}),
    [](const auto& info) { return info.param.name; });

class TunnelData : public SocketLayerTest {};

TEST_F(TunnelData, BytesAfterTheProxyAnswerBelongToTheTarget) {
  ScriptedPeer proxy({PeerStep::AwaitText("\r\n\r\n"),
                      PeerStep::Send("HTTP/1.0 200 OK\r\n\r\nfirst line\r\nsecond"),
                      PeerStep::AwaitText("ping"), PeerStep::Send(" part\r\n")});
  ASSERT_EQ(proxy.SetupError(), "");
  TTCPBlockSocket sock;
  sock.SetConvertLineEnd(true);
  sock.SetHTTPTunnelIP(proxy.Host());
  sock.SetHTTPTunnelPort(proxy.PortText());
  sock.ConnectTo("tessaly.lan", "80");
  ASSERT_EQ(sock.SocketError(), 0) << sock.SocketErrorText();
  EXPECT_EQ(sock.ReadLine(2000), "first line") << sock.SocketErrorText();
  sock.WriteText("ping");
  EXPECT_EQ(sock.ReadLine(2000), "second part") << sock.SocketErrorText();
}

class TunnelFailure : public SocketLayerTest {};

TEST_F(TunnelFailure, AnUnreachableProxyKeepsItsCodeAndLeavesNoTunnel) {
  ScriptedPeer first({PeerStep::AwaitText("\r\n\r\n"), PeerStep::Send(kEstablished)});
  ASSERT_EQ(first.SetupError(), "");
  TTCPBlockSocket sock;
  sock.SetHTTPTunnelIP(first.Host());
  sock.SetHTTPTunnelPort(first.PortText());
  sock.ConnectTo("tessaly.lan", "80");
  ASSERT_TRUE(sock.TunnelOpen()) << sock.SocketErrorText();
  sock.Close();

  const int port = PickFreePort("127.0.0.1");  // free a moment ago: nothing listens there
  ASSERT_NE(port, 0);
  int after_connect = 0;
  sock.SetOnAfterConnect([&](TTCPBlockSocket&) { ++after_connect; });
  sock.SetHTTPTunnelPort(std::to_string(port));
  sock.ConnectTo("tessaly.lan", "80");
  EXPECT_EQ(sock.SocketError(), WSAECONNREFUSED) << sock.SocketErrorText();
  EXPECT_FALSE(sock.TunnelOpen());
  EXPECT_EQ(after_connect, 0);
}

}  // namespace
}  // namespace tessaly
