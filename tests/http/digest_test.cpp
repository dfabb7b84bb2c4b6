// Digest authentication: the RFC known answers, reading challenges in the forms servers send,
// the repeated request on the wire, and the computed answer checked against curl's.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/codec.h"
#include "http/digestauth.h"
#include "http/digestretry.h"
#include "http_test_support.h"
#include "support/childprocess.h"

namespace tessaly {
namespace {

using httptest::DocumentText;
using httptest::NewClient;
using httptest::Wire;

std::string Rfc7616(const std::string& algorithm) {
  return "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=" + algorithm +
         ", nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
         "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
}

struct KnownAnswer {
  std::vector<std::string> challenge;  // WWW-Authenticate values
  const char* password;
  const char* cnonce;
  const char* response;
};

class DigestKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(DigestKnownAnswer, MatchesTheRfcExample) {
  TDigestChallenge challenge;
  ASSERT_TRUE(PickDigestChallenge(GetParam().challenge, challenge));
  EXPECT_EQ(DigestResponse(challenge, "Mufasa", GetParam().password, "GET", "/dir/index.html", 1,
                           GetParam().cnonce),
            GetParam().response);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc, DigestKnownAnswer,
    ::testing::Values(
        KnownAnswer{{"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                     "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
                    "Circle Of Life",
                    "0a4f113b",
                    "6629fae49393a05397450978507c4ef1"},
        KnownAnswer{{Rfc7616("MD5")},
                    "Circle of Life",
                    "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                    "8ca523f5e9506fed4657c9700eebdbec"},
        // The SHA-256 challenge comes first in the example; offered after MD5 it still wins.
        KnownAnswer{{Rfc7616("MD5"), Rfc7616("SHA-256")},
                    "Circle of Life",
                    "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                    "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"}));

struct ChallengeCase {
  std::vector<std::string> values;
  bool usable;
  TDigestAlgorithm algorithm;
  TDigestQop qop;
  const char* nonce;
  bool stale;
};

class DigestChallengeForms : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(DigestChallengeForms, PicksTheStrongestUsable) {
  const ChallengeCase& c = GetParam();
  TDigestChallenge got;
  ASSERT_EQ(PickDigestChallenge(c.values, got), c.usable) << c.values[0];
  if (!c.usable) return;
  EXPECT_EQ(got.algorithm, c.algorithm);
  EXPECT_EQ(got.qop, c.qop);
  EXPECT_EQ(got.nonce, c.nonce);
  EXPECT_EQ(got.stale, c.stale);
}

using A = TDigestAlgorithm;
using Q = TDigestQop;
INSTANTIATE_TEST_SUITE_P(
    Table, DigestChallengeForms,
    ::testing::Values(
        ChallengeCase{{"Basic realm=\"x\", Digest realm=\"x\", nonce=\"n,1\", qop=\"auth\""},
                      true,
                      A::MD5,
                      Q::Auth,
                      "n,1",
                      false},
        ChallengeCase{{"DIGEST REALM=x,NONCE=abc,ALGORITHM=md5-SESS,QOP=auth-int,STALE=TRUE"},
                      true,
                      A::MD5Sess,
                      Q::AuthInt,
                      "abc",
                      true},
        ChallengeCase{{"Digest realm=\"a\\\"b\" nonce=q algorithm=SHA-256-sess",
                       "Digest nonce=m, algorithm=SHA-512-256"},
                      true,
                      A::SHA256Sess,
                      Q::None,
                      "q",
                      false},
        ChallengeCase{{"Negotiate abc==, Digest nonce=1, qop=auth", "Digest nonce=2, qop=auth"},
                      true,
                      A::MD5,
                      Q::Auth,
                      "1",
                      false},
        ChallengeCase{{"Digest realm=x, qop=auth", "Digest nonce=1, qop=other",
                       "Digest nonce=2, algorithm=SHA-512", "Basic realm=\"nonce=3\""},
                      false,
                      A::MD5,
                      Q::None,
                      "",
                      false}));

TEST(DigestLine, QuotesEscapesAndRefusesLineBreaks) {
  TDigestChallenge challenge;
  ASSERT_TRUE(PickDigestChallenge({"Digest realm=\"r\\\"1\", nonce=n, opaque=o"}, challenge));
  const Text response = DigestResponse(challenge, "a\"b", "pw", "GET", "/x?y", 1, "");
  EXPECT_EQ(DigestAuthorizationLine(challenge, "a\"b", "pw", "GET", "/x?y", 1, ""),
            "Authorization: Digest username=\"a\\\"b\", realm=\"r\\\"1\", nonce=\"n\", "
            "uri=\"/x?y\", response=\"" +
                response + "\", opaque=\"o\"");
  EXPECT_EQ(DigestAuthorizationLine(challenge, PercentDecode("a%0D%0Ab"), "", "GET", "/", 1, ""),
            "");
  EXPECT_EQ(PercentDecode("p%40ss%3a%2F%zz%4"), "p@ss:/%zz%4");
}

// The parameters of an "Authorization: Digest" line, by lower-case name.
std::map<std::string, std::string> DigestParams(const std::string& request) {
  const size_t at = request.find("Authorization: Digest ");
  const std::string line = request.substr(at, request.find("\r\n", at) - at);
  std::map<std::string, std::string> params;
  for (const char* name : {"username", "uri", "nc", "cnonce", "response", "qop", "algorithm"}) {
    const size_t p = line.find(std::string(" ") + name + "=");
    if (p == std::string::npos) continue;
    std::string value = line.substr(p + std::string(name).size() + 2);
    if (value[0] == '"') value = value.substr(1, value.find('"', 1) - 1);
    params[name] = value.substr(0, value.find(','));
  }
  return params;
}

PeerScript Answer(const std::string& head, const std::string& body) {
  return {
      PeerStep::AwaitText("\r\n\r\n"),
      PeerStep::Send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
      PeerStep::Close()};
}

const char kUnauthorized[] = "HTTP/1.0 401 Unauthorized\r\n";

TEST(DigestExchange, NoQopAnswerWithQueryIsExactOnTheWire) {
  ScriptedPeer peer({Answer(std::string(kUnauthorized) +
                                "WWW-Authenticate: Basic realm=\"cam\"\r\n"
                                "www-authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n",
                            "no"),
                     Answer("HTTP/1.0 200 OK\r\n", "JPEG")},
                    {});
  auto client = NewClient();
  client->Headers().Add("referer:x\r\n\r\n");
  const std::string url = "http://c%61m:p%40ss@127.0.0.1:" + peer.PortText() + "/s.cgi?w=1&h=2";
  ASSERT_TRUE(ExecuteWithDigest(*client, "get", url));
  EXPECT_EQ(DocumentText(*client), "JPEG");
  ASSERT_TRUE(peer.WaitFinished(5000)) << peer.Failure();
  TDigestChallenge challenge;
  ASSERT_TRUE(PickDigestChallenge({"Digest realm=\"cam\", nonce=\"n1\""}, challenge));
  const std::string host = "Host: 127.0.0.1:" + peer.PortText();
  const std::string rest = "User-Agent: Mozilla/4.0 (compatible; Tessaly)\r\nreferer:x\r\n\r\n\r\n";
  EXPECT_EQ(peer.Received(0), Wire({"GET /s.cgi?w=1&h=2 HTTP/1.0", host,
                                    "Authorization: Basic " + Base64Encode("c%61m:p%40ss")}) +
                                  rest + "\r\n");
  EXPECT_EQ(
      peer.Received(1),
      Wire({"GET /s.cgi?w=1&h=2 HTTP/1.0", host,
            "Authorization: Digest username=\"cam\", realm=\"cam\", nonce=\"n1\", "
            "uri=\"/s.cgi?w=1&h=2\", response=\"" +
                DigestResponse(challenge, "cam", "p@ss", "GET", "/s.cgi?w=1&h=2", 1, "") + "\""}) +
          rest + "\r\n");
}

struct SequenceCase {
  const char* userinfo;
  std::vector<std::string> heads;  // the answers, in order; the last one has the body "last"
  size_t requests;                 // how many the client sends
  const char* last_nonce;          // nonce of the last Digest answer ("" for none)
};

class DigestSequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(DigestSequence, RepeatsOnlyWhereAChallengeAsks) {
  const SequenceCase& c = GetParam();
  std::vector<PeerScript> scripts;
  for (size_t i = 0; i < c.heads.size(); ++i) {
    scripts.push_back(Answer(c.heads[i], i + 1 == c.heads.size() ? "last" : "page"));
  }
  ScriptedPeer peer(scripts, {});
  auto client = NewClient();
  ASSERT_TRUE(ExecuteWithDigest(
      *client, "GET", std::string("http://") + c.userinfo + "127.0.0.1:" + peer.PortText() + "/"));
  EXPECT_EQ(DocumentText(*client), c.requests == c.heads.size() ? "last" : "page");
  EXPECT_EQ(peer.Accepted(), c.requests);
  const std::string last = peer.Received(c.requests - 1);
  if (*c.last_nonce == 0) {
    EXPECT_EQ(last.find("Digest"), std::string::npos);
  } else {
    EXPECT_NE(last.find(std::string("nonce=\"") + c.last_nonce + "\""), std::string::npos);
  }
}

std::string Challenge(const std::string& params) {
  return std::string(kUnauthorized) + "WWW-Authenticate: Digest " + params + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DigestSequence,
    ::testing::Values(
        SequenceCase{"u:p@",
                     {Challenge("nonce=a, qop=auth"), Challenge("nonce=b, qop=auth, stale=true"),
                      "HTTP/1.0 200 OK\r\n"},
                     3,
                     "b"},
        SequenceCase{"u:p@",
                     {Challenge("nonce=a"), Challenge("nonce=b, stale=true"),
                      Challenge("nonce=c, stale=true")},
                     3,
                     "b"},
        SequenceCase{"u:p@", {Challenge("nonce=a"), Challenge("nonce=b, stale=false")}, 2, "a"},
        SequenceCase{"", {Challenge("nonce=a"), "HTTP/1.0 200 OK\r\n"}, 1, ""},
        SequenceCase{
            "u@", {Challenge("nonce=a, algorithm=SHA-512"), "HTTP/1.0 200 OK\r\n"}, 1, ""}));

// Challenges that curl answers too; it talks to the peer and its answer is recomputed here.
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
  std::map<std::string, std::string> sent = DigestParams(peer.Received(1));
  ASSERT_EQ(sent["uri"], "/a/b.jpg?x=1");
  ASSERT_EQ(sent["username"], "cam");
  TDigestChallenge challenge;
  ASSERT_TRUE(PickDigestChallenge({"Digest " + params}, challenge));
  EXPECT_EQ(DigestResponse(challenge, "cam", "p@ss:w/rd", "GET", sent["uri"],
                           static_cast<uint32_t>(
                               std::stoul(sent["nc"].empty() ? "0" : sent["nc"], nullptr, 16)),
                           sent["cnonce"]),
            sent["response"])
      << peer.Received(1);
}

INSTANTIATE_TEST_SUITE_P(Table, DigestAgainstCurl,
                         ::testing::Values("realm=\"r\", nonce=\"n\", qop=\"auth\"",
                                           "realm=r, nonce=n, qop=auth, algorithm=MD5-sess",
                                           "realm=r, nonce=n, qop=auth, algorithm=SHA-256",
                                           "realm=r, nonce=n, qop=auth, algorithm=SHA-256-sess",
                                           "realm=r, nonce=n, qop=auth-int", "realm=r, nonce=n"));

}  // namespace
}  // namespace tessaly
