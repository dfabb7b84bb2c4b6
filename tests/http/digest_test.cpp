// Digest authentication: the RFC known answers, challenges in the forms servers send, when the
// request is repeated, and the computed answer checked against curl's for the same challenge.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/digestauth.h"
#include "http/digestretry.h"
#include "http_test_support.h"
#include "support/childprocess.h"

namespace tessaly {
namespace {

using Values = std::vector<std::string>;

std::string Rfc7616(const std::string& algorithm) {
  return "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" + algorithm +
         ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"x\"";
}
const char kCnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// challenge values, password, cnonce, expected response (user Mufasa, GET /dir/index.html).
using Known = std::tuple<Values, const char*, const char*, const char*>;
class DigestKnownAnswer : public ::testing::TestWithParam<Known> {};

TEST_P(DigestKnownAnswer, MatchesTheRfcExample) {
  const auto& [values, password, cnonce, response] = GetParam();
  TDigestChallenge c;
  ASSERT_TRUE(PickDigestChallenge(values, c));
  EXPECT_EQ(DigestResponse(c, "Mufasa", password, "GET", "/dir/index.html", 1, cnonce), response);
}

const char kRfc2617[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
const char kSha256Answer[] = "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1";

// The example offers SHA-256 first; offered after MD5 it still wins.
INSTANTIATE_TEST_SUITE_P(
    Rfc, DigestKnownAnswer,
    ::testing::Values(
        Known{{kRfc2617}, "Circle Of Life", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
        Known{{Rfc7616("MD5")}, "Circle of Life", kCnonce, "8ca523f5e9506fed4657c9700eebdbec"},
        Known{{Rfc7616("MD5"), Rfc7616("SHA-256")}, "Circle of Life", kCnonce, kSha256Answer}));

PeerScript Answer(const std::string& head, const std::string& body) {
  return {
      PeerStep::AwaitText("\r\n\r\n"),
      PeerStep::Send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
      PeerStep::Close()};
}

std::string Challenge(const std::string& params) {
  return "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest " + params + "\r\n";
}

// userinfo, the answers in order (the last has the body "last"), requests sent, last nonce.
using Sequence = std::tuple<const char*, Values, size_t, const char*>;
class DigestSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(DigestSequence, RepeatsOnlyWhereAChallengeAsks) {
  const auto& [userinfo, heads, requests, nonce] = GetParam();
  std::vector<PeerScript> scripts;
  for (const std::string& head : heads) scripts.push_back(Answer(head, "page"));
  scripts.back() = Answer(heads.back(), "last");
  ScriptedPeer peer(scripts, {});
  auto client = httptest::NewClient();
  ASSERT_TRUE(ExecuteWithDigest(
      *client, "GET", std::string("http://") + userinfo + "127.0.0.1:" + peer.PortText() + "/"));
  EXPECT_EQ(httptest::DocumentText(*client), requests == heads.size() ? "last" : "page");
  EXPECT_EQ(peer.Accepted(), requests);
  const std::string sent = peer.Received(requests - 1);
  EXPECT_EQ(sent.find("Digest") != std::string::npos, *nonce != 0) << sent;
  EXPECT_EQ(sent.find(std::string("nonce=\"") + nonce + "\"") != std::string::npos, *nonce != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DigestSequence,
    ::testing::Values(
        Sequence{"u:p@",
                 {Challenge("nonce=a, qop=auth"), Challenge("nonce=b, stale=true"),
                  "HTTP/1.0 200 OK\r\n"},
                 3,
                 "b"},
        Sequence{"u:p@",
                 {Challenge("nonce=a"), Challenge("nonce=b, stale=TRUE"),
                  Challenge("nonce=c, stale=true")},
                 3,
                 "b"},
        Sequence{"u:p@", {Challenge("nonce=a"), Challenge("nonce=b, stale=false")}, 2, "a"},
        Sequence{"", {Challenge("nonce=a"), "HTTP/1.0 200 OK\r\n"}, 1, ""},
        Sequence{"a%0D%0Ab:p@", {Challenge("nonce=a"), "HTTP/1.0 200 OK\r\n"}, 1, ""},
        Sequence{"u@", {Challenge("nonce=a, algorithm=SHA-512"), "HTTP/1.0 200 OK\r\n"}, 1, ""},
        Sequence{"u@",
                 {Challenge("nonce=a, algorithm=MD5-sess, Digest nonce=b"), "HTTP/1.0 200 OK\r\n"},
                 2,
                 "b"},
        Sequence{"u@",
                 {Challenge("nonce=a, algorithm=SHA-512-256, Digest nonce=b, Basic realm=\"y\""),
                  "HTTP/1.0 200 OK\r\n"},
                 2,
                 "b"}));

// The quoted or bare value of a parameter in an "Authorization: Digest" line.
std::string Param(const std::string& request, const std::string& name) {
  const size_t at = request.find(" " + name + "=", request.find("Authorization: Digest "));
  if (at == std::string::npos) return "";
  std::string value = request.substr(at + name.size() + 2);
  if (value[0] == '"') return value.substr(1, value.find('"', 1) - 1);
  return value.substr(0, value.find_first_of(",\r"));
}

class DigestAgainstCurl : public ::testing::TestWithParam<const char*> {};

TEST_P(DigestAgainstCurl, SameResponseForTheSameCnonce) {
  const std::string params = GetParam();
  ScriptedPeer peer({Answer(Challenge(params), "no"), Answer("HTTP/1.0 200 OK\r\n", "ok")}, {});
  ScratchDir dir;
  std::string error;
  auto curl = ChildProcess::Start(
      {"curl", "-s", "-o", "/dev/null", "--digest",
       "http://c%61m:p%40ss%3Aw%2Frd@127.0.0.1:" + peer.PortText() + "/a/b.jpg?x=1"},
      dir.File("curl.log"), &error);
  ASSERT_TRUE(curl) << error;
  ASSERT_TRUE(peer.WaitFinished(10000)) << peer.Failure();
  const std::string sent = peer.Received(1);
  ASSERT_EQ(Param(sent, "uri") + " " + Param(sent, "username"), "/a/b.jpg?x=1 cam") << sent;
  TDigestChallenge challenge;
  ASSERT_TRUE(PickDigestChallenge({"Digest " + params}, challenge));
  const std::string nc = Param(sent, "nc");
  EXPECT_EQ(DigestResponse(challenge, "cam", "p@ss:w/rd", "GET", "/a/b.jpg?x=1",
                           static_cast<uint32_t>(std::stoul(nc.empty() ? "0" : nc, nullptr, 16)),
                           Param(sent, "cnonce")),
            Param(sent, "response"))
      << sent;
}

INSTANTIATE_TEST_SUITE_P(Table, DigestAgainstCurl,
                         ::testing::Values("realm=\"r\\\"1\", nonce=\"n\", qop=\"auth\"",
                                           "REALM=r, NONCE=n, QOP=auth, ALGORITHM=md5-SESS",
                                           "realm=r, nonce=n, qop=auth, algorithm=SHA-256",
                                           "realm=r, nonce=n, qop=auth, algorithm=SHA-256-sess",
                                           "realm=r, nonce=n, qop=auth-int", "realm=r, nonce=n"));

}  // namespace
}  // namespace tessaly
