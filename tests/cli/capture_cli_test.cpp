// The real tessaly-capture program against nginx and scripted peers on 127.0.0.1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "base/fileutil.h"
#include "capture/hours/activehours.h"
#include "support/childprocess.h"
#include "support/loopback.h"
#include "support/samplepictures.h"
#include "support/scriptedpeer.h"
#include "support/tlspki.h"
#include "support/tlsservers.h"
#include "support/webserver.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Every run of this test process keeps its catalog in a state directory of its own.
class StateHome : public testing::Environment {
 public:
  void SetUp() override {
    setenv("XDG_STATE_HOME", state_.Path().c_str(), 1);
    unsetenv("STATE_DIRECTORY");
  }

 private:
  ScratchDir state_;
};
testing::Environment* const kStateHome = testing::AddGlobalTestEnvironment(new StateHome);

std::string Slurp(const std::string& path) {
  Text content;
  ReadWholeFile(path, content);
  return content;
}

// One run of the program; standard output and standard error go to files of their own. shell
// runs first in the shell that starts the program (to ignore a signal, to set a variable).
// A port on 127.0.0.1 that refuses connections: a peer's, closed again.
int RefusedPort() {
  ScriptedPeer gone(PeerScript{});
  return gone.Port();
}

struct Capture {
  explicit Capture(const Args& args, const std::string& shell = "") {
    Args argv = {"sh", "-c", shell + "exec \"$0\" \"$@\" 2>" + scratch.File("err"),
                 TESSALY_CAPTURE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    child = ChildProcess::Start(argv, scratch.File("out"), &error);
    EXPECT_TRUE(child) << error;
  }
  // The exit status, 128 + the signal that killed it; -1 when it still runs after 20 s.
  int Wait() {
    for (int polls = 0; child && child->IsRunning(); ++polls) {
      if (polls == 4000) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (child && WIFSIGNALED(child->RawStatus())) return 128 + WTERMSIG(child->RawStatus());
    return child && WIFEXITED(child->RawStatus()) ? WEXITSTATUS(child->RawStatus()) : -1;
  }
  std::string Out() const { return Slurp(scratch.File("out")); }
  std::string Err() const { return Slurp(scratch.File("err")); }

  ScratchDir scratch;
  std::unique_ptr<ChildProcess> child;
};

template <typename Info>
std::string RowName(const Info& info) {
  return info.param.name;
}

// The output's lines without their time stamps, which must be local time to the second with
// the offset ("2026-12-08T14:03:05+01:00"); the milliseconds ending a stored line read "MS".
std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int n = 0, digits[8];
    char sign = 0;
    std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d %n", &digits[0], &digits[1],
                &digits[2], &digits[3], &digits[4], &digits[5], &sign, &digits[6], &digits[7], &n);
    if (n != 26 || (sign != '+' && sign != '-')) line.insert(0, "BAD STAMP ");
    line.erase(0, n == 26 ? n : 0);
    // "stored PATH BYTES MS", perhaps with more words after it.
    const size_t ms = line.find(' ', line.find(' ', 7) + 1) + 1;
    const size_t end = std::min(line.find(' ', ms), line.size());
    if (line.rfind("stored ", 0) == 0 && ms > 0 && line.find_first_not_of("0123456789", ms) >= end)
      line.replace(ms, end - ms, "MS");
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CaptureCliTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = WebServer::Start(&error);
    ASSERT_TRUE(server_) << error;
    picture_ = std::string(51200, 'p') + "end";
    server_->Put("snap.jpg", picture_);
  }
  std::unique_ptr<WebServer> server_;
  std::string picture_;
  ScratchDir dir_;
};

// The first name is a directory, the second a file stored before the catalog: both are kept,
// and the pictures get a suffix.
TEST_F(CaptureCliTest, ThreePictureSeries) {
  fs::create_directory(dir_.File("snap_00000041.jpg"));
  dir_.WriteFile("snap_00000042.jpg", "older");
  const std::string url = "http://cam:secret@127.0.0.1:" + std::to_string(server_->Port());
  Capture run(
      {"--every", "100ms", "--counter", "41", "--count", "3", url + "/snap.jpg", dir_.Path()});
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  const std::string d = dir_.Path() + "/snap_000000";
  const std::string size = " " + std::to_string(picture_.size()) + " MS";
  EXPECT_EQ(Lines(run.Out()), (std::vector<std::string>{"stored " + d + "41[1].jpg" + size,
                                                        "stored " + d + "42[1].jpg" + size,
                                                        "stored " + d + "43.jpg" + size}))
      << run.Out();
  EXPECT_EQ(run.Err(), "tessaly-capture: " + dir_.Path() +
                           " holds 1 picture of this series' name outside its catalog; the "
                           "numbering goes on after them and retention never removes them "
                           "(tessaly-capture --adopt " +
                           dir_.Path() + " URL catalogs them)\n");
  EXPECT_EQ(
      Listing(dir_.Path()),
      (std::vector<std::string>{"snap_00000041.jpg", "snap_00000041[1].jpg", "snap_00000042.jpg",
                                "snap_00000042[1].jpg", "snap_00000043.jpg"}));
  EXPECT_EQ(Slurp(dir_.File("snap_00000042.jpg")), "older");
  EXPECT_EQ(Slurp(dir_.File("snap_00000043.jpg")), picture_);
}

// One answer per fetch, each judged by the options the program was given.
TEST(CaptureLinesTest, KeepingOptionsAndFailures) {
  const std::string jpeg = SampleJpeg(), other = SampleJpeg(0x13);
  auto answer = [](const std::string& status, const std::string& body, size_t declared) {
    return PeerScript{
        PeerStep::AwaitText("\r\n\r\n"),
        PeerStep::Send("HTTP/1.0 " + status + "\r\nContent-Type: text/html\r\n" +
                       "Content-Length: " + std::to_string(declared) + "\r\n\r\n" + body),
        PeerStep::Close()};
  };
  ScriptedPeer peer(
      {answer("503 Service Unavailable", "<busy/>", 7), answer("200 OK", "<h1>login</h1>", 14),
       answer("200 OK", jpeg, jpeg.size()), answer("200 OK", jpeg, jpeg.size()),
       answer("200 OK", "short", 100), answer("200 OK", other + "\r\n", other.size() + 48)},
      ScriptedPeer::Options{});
  ScratchDir dir;
  Capture run({"--fail", "--images-only", "--skip-unchanged", "--every", "0", "--count", "2",
               "http://127.0.0.1:" + peer.PortText() + "/a.jpg", dir.Path()});
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  const std::string a = "stored " + dir.Path() + "/a_0000000";
  EXPECT_EQ(
      Lines(run.Out()),
      (std::vector<std::string>{
          "failed HTTP 503 Service Unavailable", "failed not a picture: text/html, 14 bytes",
          a + "3.jpg " + std::to_string(jpeg.size()) + " MS", "unchanged",
          "failed closed early: 5 of 100 bytes",
          a + "6.jpg " + std::to_string(other.size() + 2) + " MS short of its declared length"}));
  EXPECT_EQ(Slurp(dir.File("a_00000006.jpg")), other + "\r\n");
}

struct SignalCase {
  const char* name;
  const char* ignored;  // what the starting shell ignores, as nohup or a background job does
  std::vector<int> signals;
  bool trickle;      // the camera sends a byte every 100 ms instead of nothing
  bool ends = true;  // false: the signals alone end nothing, SIGTERM then does
};

void PrintTo(const SignalCase& row, std::ostream* os) {
  *os << row.name;
}

class CaptureSignalTest : public testing::TestWithParam<SignalCase> {};

// The camera has begun its answer and then stalls or trickles: the first signal that is not
// ignored abandons the fetch, and the program ends within a second with nothing stored.
TEST_P(CaptureSignalTest, FirstSignalEndsWithinASecond) {
  PeerScript script = {PeerStep::AwaitText("\r\n\r\n"),
                       PeerStep::Send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nb")};
  for (int i = 0; i < 100; ++i) {
    script.push_back(PeerStep::Pause(100));
    if (GetParam().trickle) script.push_back(PeerStep::Send("b"));
  }
  ScriptedPeer peer(script);
  ScratchDir dir;
  Capture run({"--every", "0", "http://127.0.0.1:" + peer.PortText() + "/a.jpg", dir.Path()},
              *GetParam().ignored ? "trap '' " + std::string(GetParam().ignored) + "; " : "");
  ASSERT_TRUE(peer.WaitReceived(1, 10000));
  for (int s : GetParam().signals) kill(run.child->Pid(), s);
  if (!GetParam().ends) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(run.child->IsRunning());
    kill(run.child->Pid(), SIGTERM);
  }
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  EXPECT_EQ(run.Out(), "");
  EXPECT_EQ(run.Err(), "");
  EXPECT_TRUE(Listing(dir.Path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CaptureSignalTest,
    testing::Values(SignalCase{"TermSilent", "", {SIGTERM}, false},
                    SignalCase{"TermTrickle", "", {SIGTERM}, true},
                    SignalCase{"IntTrickle", "", {SIGINT}, true},
                    SignalCase{"NohupHupThenTerm", "HUP", {SIGHUP, SIGTERM}, false},
                    SignalCase{"NohupHupAlone", "HUP", {SIGHUP}, false, false},
                    SignalCase{"BackgroundIntThenHup", "INT", {SIGINT, SIGHUP}, true}),
    RowName<testing::TestParamInfo<SignalCase>>);

// True when text holds a time stamp such as "2026-12-08T14:03:05+01:00" from at on.
bool StampAt(const std::string& text, size_t at) {
  const std::string form = "0000-00-00T00:00:00+00:00";
  if (at + form.size() > text.size()) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    const char c = text[at + i], f = form[i];
    const bool fits = f == '0'   ? std::isdigit(static_cast<unsigned char>(c)) != 0
                      : f == '+' ? c == '+' || c == '-'
                                 : c == f;
    if (!fits) return false;
  }
  return true;
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket of the test's own.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  }
  ~NotifySocket() { close(fd_); }
  // The next datagram with its time stamps read "T"; "" when none comes within timeout_ms.
  std::string Next(int timeout_ms = 10000) {
    pollfd ready{fd_, POLLIN, 0};
    char bytes[4096];
    const ssize_t n = poll(&ready, 1, timeout_ms) == 1 ? recv(fd_, bytes, sizeof(bytes), 0) : 0;
    const std::string text(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    std::string plain;
    for (size_t at = 0; at < text.size();) {
      const bool stamp = StampAt(text, at);
      plain += stamp ? 'T' : text[at];
      at += stamp ? 25 : 1;
    }
    return plain;
  }
  // The next datagram that is not a watchdog ping.
  std::string NextNews() {
    std::string text;
    while ((text = Next()) == "WATCHDOG=1") {
    }
    return text;
  }

 private:
  int fd_;
};

const std::string kAbc = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc";

// A job that stores, one that fails, one that stores, one that hangs: the manager hears of each,
// and the watchdog pings go on while the last one hangs, until the first signal says stopping.
TEST(CaptureNotifyTest, ReadyStatusWatchdogStopping) {
  ScriptedPeer peer({{PeerStep::AwaitText("\r\n\r\n"), PeerStep::Send(kAbc), PeerStep::Close()},
                     {PeerStep::AwaitText("\r\n\r\n"), PeerStep::Reset()},
                     {PeerStep::AwaitText("\r\n\r\n"), PeerStep::Send(kAbc), PeerStep::Close()},
                     {}},
                    ScriptedPeer::Options{});
  ScratchDir dir, place;
  NotifySocket manager(place.File("notify"));
  Capture run({"--every", "0", "http://127.0.0.1:" + peer.PortText() + "/a.jpg", dir.Path()},
              "export NOTIFY_SOCKET=" + place.File("notify") + " WATCHDOG_USEC=200000; ");
  const std::string stored = "last stored " + dir.Path() + "/a_00000001.jpg (3 bytes) at T";
  EXPECT_EQ(manager.NextNews(), "READY=1");
  EXPECT_EQ(manager.NextNews(), "STATUS=started, the first fetch is running");
  EXPECT_EQ(manager.NextNews(), "STATUS=" + stored);
  EXPECT_EQ(
      manager.NextNews(),
      "STATUS=1 failure in a row, the last at T: reset by the camera after 0 bytes; " + stored);
  // The last failure stays beside the last stored picture.
  EXPECT_EQ(manager.NextNews(), "STATUS=last stored " + dir.Path() +
                                    "/a_00000003.jpg (3 bytes) at T; last failed at T: reset by "
                                    "the camera after 0 bytes");
  for (int polls = 0; peer.Accepted() < 4 && polls < 2000; ++polls)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(peer.Accepted(), 4u);
  while (!manager.Next(0).empty()) {
  }
  for (int ping = 0; ping < 3; ++ping) EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  kill(run.child->Pid(), SIGTERM);
  EXPECT_EQ(manager.NextNews(), "STOPPING=1");
  EXPECT_EQ(run.Wait(), 0) << run.Err();
}

// Only failures in a row count: the stored picture between them starts the count again.
TEST(CaptureExitTest, MaxFailuresInARow) {
  const PeerScript reset = {PeerStep::AwaitText("\r\n\r\n"), PeerStep::Reset()};
  ScriptedPeer peer({reset,
                     {PeerStep::AwaitText("\r\n\r\n"), PeerStep::Send(kAbc), PeerStep::Close()},
                     reset,
                     reset},
                    ScriptedPeer::Options{});
  ScratchDir dir;
  Capture run({"--every", "0", "--max-failures", "2",
               "http://127.0.0.1:" + peer.PortText() + "/a.jpg", dir.Path()});
  EXPECT_EQ(run.Wait(), 3) << run.Err();
  const std::string failed = "failed reset by the camera after 0 bytes";
  EXPECT_EQ(Lines(run.Out()),
            (std::vector<std::string>{failed, "stored " + dir.Path() + "/a_00000002.jpg 3 MS",
                                      failed, failed}));
  EXPECT_EQ(run.Err(), "tessaly-capture: 2 failed fetches in a row, ending the series\n");
}

// Under the journal (its stream is standard output and error) lines carry a priority and no
// time stamp; a camera failing the same way again and again is folded into a line now and then.
TEST(CaptureJournalTest, PrioritiesAndFolding) {
  const PeerScript reset = {PeerStep::AwaitText("\r\n\r\n"), PeerStep::Reset()};
  const PeerScript closed = {PeerStep::AwaitText("\r\n\r\n"), PeerStep::Close()};
  std::vector<PeerScript> scripts(13, reset);
  scripts[5] = closed;
  scripts.push_back({PeerStep::AwaitText("\r\n\r\n"), PeerStep::Send(kAbc), PeerStep::Close()});
  ScriptedPeer peer(scripts, ScriptedPeer::Options{});
  ScratchDir dir;
  Capture run({"--every", "0", "--count", "1", "--max-failures", "14",
               "http://127.0.0.1:" + peer.PortText() + "/a.jpg", dir.Path()},
              "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); ");
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  std::vector<std::string> lines;
  std::istringstream in(run.Out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The row's first failure was at a local HH:MM of this test's minute or the next.
  std::string out = run.Out();
  for (size_t at = 0; (at = out.find("since ", at)) != std::string::npos; at += 6)
    out.replace(at + 6, 5, "HH:MM");
  const std::string failed = "<4>failed reset by the camera after 0 bytes\n";
  EXPECT_EQ(out, failed + failed + failed + "<4>failed closed without an answer\n" + failed +
                     failed + failed +
                     "<4>still failing since HH:MM: reset by the camera after 0 bytes (6 "
                     "times)\n<5>recovered after 7 failures since HH:MM\nstored " +
                     dir.Path() + "/a_00000014.jpg 3 " +
                     lines.back().substr(lines.back().rfind(' ') + 1) + "\n");
  EXPECT_EQ(run.Err(), "");
}

// A server the test answers by hand, so that it can change the world between a request and
// its answer.
class HandServer {
 public:
  HandServer() {
    sockaddr_storage address{};
    socklen_t length = LoopbackListenAddress(fd_, false, address);
    EXPECT_TRUE(bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                listen(fd_, 4) == 0 &&
                getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~HandServer() { close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a.jpg"; }
  // Takes the next request (waiting up to 10 s for each part), runs between, then answers.
  void Answer(const std::function<void()>& between) {
    pollfd ready{fd_, POLLIN, 0};
    const int connection = poll(&ready, 1, 10000) == 1 ? accept(fd_, nullptr, nullptr) : -1;
    std::string request;
    char bytes[1024];
    ssize_t n = 1;
    for (ready.fd = connection; request.find("\r\n\r\n") == std::string::npos && n > 0;) {
      n = poll(&ready, 1, 10000) == 1 ? recv(connection, bytes, sizeof(bytes), 0) : 0;
      request.append(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    }
    between();
    EXPECT_EQ(send(connection, kAbc.data(), kAbc.size(), MSG_NOSIGNAL), ssize_t(kAbc.size()));
    close(connection);
  }

 private:
  const int fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int port_ = 0;
};

// The directory is renamed away and another made in its place while a fetch runs (as a disk
// that drops away leaves its empty mount point): that fetch stores nothing anywhere, and once
// the original is back the series stores there again.
TEST(CaptureDirectoryTest, ReplacedMidSeries) {
  HandServer server;
  ScratchDir place;
  const std::string cam = place.File("cam"), away = place.File("away");
  fs::create_directory(cam);
  Capture run({"--every", "0", "--count", "1", server.Url(), cam});
  server.Answer([&] {
    fs::rename(cam, away);
    fs::create_directory(cam);
  });
  server.Answer([&] {
    EXPECT_TRUE(Listing(cam).empty());
    fs::remove(cam);
    fs::rename(away, cam);
  });
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(Lines(run.Out()),
            (std::vector<std::string>{
                "failed " + cam + " is no longer the directory the series started in",
                "stored " + cam + "/a_00000002.jpg 3 MS"}));
  EXPECT_EQ(Listing(cam), std::vector<std::string>{"a_00000002.jpg"});
}

struct BadArgs {
  const char* name;
  const char* args;  // split at spaces; @DIR is a fresh directory
  int status;
  const char* message;     // the one line on standard error (or the start of standard output)
  const char* shell = "";  // run before the program, as Capture's shell
};

void PrintTo(const BadArgs& row, std::ostream* os) {
  *os << row.name;
}

class CaptureArgsTest : public testing::TestWithParam<BadArgs> {};

TEST_P(CaptureArgsTest, OneLineAndStatus) {
  ScratchDir dir;
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find("@DIR")) != std::string::npos;) text.replace(at, 4, dir.Path());
    return text;
  };
  Args args;
  std::istringstream words(expand(GetParam().args));
  for (std::string word; words >> word;) args.push_back(word);
  Capture run(args, GetParam().shell);
  ASSERT_EQ(run.Wait(), GetParam().status) << run.Err();
  const std::string message = expand(GetParam().message);
  if (GetParam().status == 0) {
    EXPECT_EQ(run.Out().rfind(message, 0), 0u) << run.Out();
    EXPECT_EQ(run.Err(), "");
  } else {
    EXPECT_EQ(run.Err(), "tessaly-capture: " + message + "\n");
    EXPECT_EQ(run.Out(), "");
  }
  EXPECT_TRUE(Listing(dir.Path()).empty());
}

#define URL "http://127.0.0.1:9/a.jpg "
#define USAGE " (see --help)"
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureArgsTest,
    testing::Values(
        BadArgs{"Nothing", "", 2, "URL and DIRECTORY missing" USAGE},
        BadArgs{"NoDirectory", URL, 2, "DIRECTORY missing" USAGE},
        BadArgs{"ThreeOperands", URL "@DIR x", 2,
                "too many operands (expected URL DIRECTORY)" USAGE},
        BadArgs{"UnknownOption", "--fast " URL "@DIR", 2, "unknown option '--fast'" USAGE},
        BadArgs{"UnknownShort", "-x " URL "@DIR", 2, "unknown option '-x'" USAGE},
        BadArgs{"NoValue", URL "@DIR --every", 2, "option '--every' needs a value" USAGE},
        BadArgs{"BadUnit", "--every 5d " URL "@DIR", 2, "bad interval for --every: '5d'" USAGE},
        BadArgs{"TooLong", "--every 597h " URL "@DIR", 2, "bad interval for --every: '597h'" USAGE},
        BadArgs{"CountZero", "--count 0 " URL "@DIR", 2, "bad number for --count: '0'" USAGE},
        BadArgs{"CountNegative", "--count -3 " URL "@DIR", 2, "bad number for --count: '-3'" USAGE},
        BadArgs{"MaxFailuresZero", "--max-failures 0 " URL "@DIR", 2,
                "bad number for --max-failures: '0'" USAGE},
        BadArgs{"CounterText", "--counter 1x " URL "@DIR", 2,
                "bad number for --counter: '1x'" USAGE},
        BadArgs{"BadRange", "--between 8-17 " URL "@DIR", 2,
                "bad range for --between: '8-17'" USAGE},
        BadArgs{"BadPlace", "--daylight 91,0 " URL "@DIR", 2,
                "bad place for --daylight: '91,0'" USAGE},
        BadArgs{"KeepForWeeks", "--keep-for 2w " URL "@DIR", 2,
                "bad age for --keep-for: '2w'" USAGE},
        BadArgs{"KeepSizeZero", "--keep-size 0 " URL "@DIR", 2,
                "bad size for --keep-size: '0'" USAGE},
        BadArgs{"MinFreeTera", "--min-free 1T " URL "@DIR", 2,
                "bad size for --min-free: '1T'" USAGE},
        BadArgs{"CamerasWithOperands", "--cameras @DIR " URL "@DIR", 2,
                "no URL or DIRECTORY with --cameras" USAGE},
        BadArgs{"CamerasNone", "--cameras @DIR", 2, "no cameras in @DIR"},
        BadArgs{"CamerasMissing", "--cameras /no/cams", 2,
                "cannot read directory /no/cams: No such file or directory"},
        BadArgs{"SettingsMissing", "--settings /no/tessaly.ini", 2,
                "cannot read settings file /no/tessaly.ini: No such file or directory"},
        BadArgs{"SettingsDirectory", "--settings @DIR", 2,
                "cannot read settings file @DIR: not a regular file but a directory"},
        BadArgs{"NoSuchDirectory", URL "/no/dir", 1, "directory /no/dir does not exist"},
        BadArgs{"HomeHiddenFromService", URL "/home/nobody/Pictures", 2,
                "directory /home/nobody/Pictures cannot be reached by the service: its unit "
                "hides /home, /root and /run/user (ProtectHome=); name a directory elsewhere, "
                "such as one under /srv, made writable with ReadWritePaths= and owned by "
                "_tessaly",
                "export INVOCATION_ID=1; "},
        BadArgs{"Help", "--quiet --help --every x", 0, "Usage: tessaly-capture [options] URL"},
        BadArgs{"Version", "--version", 0, "tessaly-capture 1.01\n"}),
    RowName<testing::TestParamInfo<BadArgs>>);

// "HH:MM" or a stamp as the program prints it, in a zone whose offset is under a minute.
std::string UtcText(std::time_t when, const char* format = "%Y-%m-%dT%H:%M:%S+00:00") {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[40];
  return std::string(text, std::strftime(text, sizeof(text), format, &tm));
}

// The zone is shifted by seconds so that a local minute, and with it the range, begins a few
// seconds ahead. The series pauses until then and fetches when it opens, not an hour later.
TEST_F(CaptureCliTest, PausesUntilARangeOpensAndFetchesAtOnce) {
  const std::time_t opens = std::time(nullptr) + 4;
  const std::time_t shift = (60 - opens % 60) % 60;
  const std::string range = UtcText(opens + shift, "%H:%M-") + UtcText(opens + shift + 60, "%H:%M");
  Capture run({"--between", range, "--every", "1h", "--count", "1", "--quiet",
               server_->Url("snap.jpg"), dir_.Path()},
              "export TZ=TST-00:00:" + std::to_string(shift) + "; ");
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  const std::string until = UtcText(opens + shift);
  // The pause and the opening are told also when quiet.
  EXPECT_EQ(Lines(run.Out()), (std::vector<std::string>{"paused until " + until,
                                                        "active hours open: fetching again"}));
  EXPECT_EQ(Listing(dir_.Path()), std::vector<std::string>{"snap_00000001.jpg"});
  const std::string first_fetch = run.Out().substr(run.Out().find('\n') + 1, until.size());
  EXPECT_GE(first_fetch, until);
}

// Four seconds on, the afternoon sun at the equator sinks below an angle chosen for it: the
// series fetches until then and pauses until the next day, which the service manager hears of;
// a signal then ends it at once.
TEST_F(CaptureCliTest, DaylightEndsThenASignalEndsThePause) {
  const std::time_t now = std::time(nullptr);
  TDaylightRule sun{0, std::remainder(15 * (15 - now % 86400 / 3600.0), 360), 0};
  sun.Angle = SunAltitude(sun, now + 4);
  char place[80];
  std::snprintf(place, sizeof(place), "%.6f,%.6f,%.6f", sun.Latitude, sun.Longitude, sun.Angle);
  ScratchDir notify;
  NotifySocket manager(notify.File("socket"));
  Capture run({"--daylight", place, "--every", "500ms", server_->Url("snap.jpg"), dir_.Path()},
              "export NOTIFY_SOCKET=" + notify.File("socket") + "; ");
  std::string news;
  while ((news = manager.NextNews()).rfind("STATUS=paused until T", 0) != 0 && !news.empty()) {
  }
  EXPECT_EQ(news.rfind("STATUS=paused until T; last stored ", 0), 0u) << news;
  kill(run.child->Pid(), SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  const std::vector<std::string> lines = Lines(run.Out());
  ASSERT_GE(lines.size(), 2u) << run.Out();
  EXPECT_EQ(lines.back().rfind("paused until ", 0), 0u) << run.Out();
  EXPECT_EQ(Listing(dir_.Path()).size(), lines.size() - 1) << run.Out();
}

struct SettingsCase {
  const char* name;
  Args args;                       // after --settings FILE; "URL" is the other picture's address
  std::vector<std::string> names;  // the directory afterwards
};

void PrintTo(const SettingsCase& row, std::ostream* os) {
  *os << row.name;
}

class CaptureSettingsTest : public CaptureCliTest,
                            public testing::WithParamInterface<SettingsCase> {};

// The window's file: LF line ends, digits filtered from the interval, unit 0 (seconds).
TEST_P(CaptureSettingsTest, ReadsTheWindowsFile) {
  server_->Put("other.png", "o");
  const std::string file = dir_.WriteFile(
      "tessaly.ini", server_->Url("snap.jpg") + "\n1a\n0\n1\n" + dir_.Path() + "\n7\n");
  Args args = {"--settings", file};
  for (const std::string& arg : GetParam().args)
    args.push_back(arg == "URL" ? server_->Url("other.png") : arg);
  Capture run(args);
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(Listing(dir_.Path()), GetParam().names) << run.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureSettingsTest,
    testing::Values(SettingsCase{"AsSaved",
                                 {"--count", "2"},
                                 {"snap_00000007.jpg", "snap_00000008.jpg", "tessaly.ini"}},
                    SettingsCase{"CommandLineWins",
                                 {"--count", "1", "--counter", "100", "--every", "1ms", "URL"},
                                 {"other_00000100.png", "tessaly.ini"}}),
    RowName<testing::TestParamInfo<SettingsCase>>);

struct TwoRunsCase {
  const char* name;
  std::string path;  // the picture's address after the host
  Args second;       // the second run's options
  std::vector<std::string> names;
};

void PrintTo(const TwoRunsCase& row, std::ostream* os) {
  *os << row.name;
}

class CaptureTwoRunsTest : public CaptureCliTest,
                           public testing::WithParamInterface<TwoRunsCase> {};

// A restart continues the series after its highest number, unless the command line says where
// to start; a name too long for the directory is shortened, and the next run still finds it.
TEST_P(CaptureTwoRunsTest, NamesSortInTheOrderTaken) {
  dir_.WriteFile("snapshot_00000009.jpg", "another series");
  const std::string url = server_->Url(GetParam().path);
  Capture first({"--every", "0", "--count", "2", url, dir_.Path()});
  ASSERT_EQ(first.Wait(), 0) << first.Err();
  Args args = GetParam().second;
  args.insert(args.end(), {"--every", "0", "--count", "1", url, dir_.Path()});
  Capture second(args);
  ASSERT_EQ(second.Wait(), 0) << second.Err();
  std::vector<std::string> names = GetParam().names;
  names.push_back("snapshot_00000009.jpg");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Listing(dir_.Path()), names) << first.Out() << second.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureTwoRunsTest,
    testing::Values(TwoRunsCase{"Continues",
                                "snap.jpg",
                                {},
                                {"snap_00000001.jpg", "snap_00000002.jpg", "snap_00000003.jpg"}},
                    TwoRunsCase{"CounterGiven",
                                "snap.jpg",
                                {"--counter", "1"},
                                {"snap_00000001.jpg", "snap_00000001[1].jpg", "snap_00000002.jpg"}},
                    TwoRunsCase{"HigherCounterGiven",
                                "snap.jpg",
                                {"--counter", "70"},
                                {"snap_00000001.jpg", "snap_00000002.jpg", "snap_00000070.jpg"}},
                    TwoRunsCase{"LongName",
                                "snap.jpg?token=" + std::string(300, 't'),
                                {},
                                {"snap_00000001.jpg_token=ttttt", "snap_00000002.jpg_token=ttttt",
                                 "snap_00000003.jpg_token=ttttt"}}),
    RowName<testing::TestParamInfo<TwoRunsCase>>);

// A service's state directory (the last of systemd's list, the instance's own) is the place
// only when the settings file names none; a camera of many gets a directory of its own there,
// made for it, and outside a service it is refused.
TEST_F(CaptureCliTest, StateDirectoryWhenNoneIsNamed) {
  ScratchDir state, cameras;
  const std::string settings = server_->Url("snap.jpg") + "\n1\n0\n0\n";
  cameras.WriteFile("gate", settings + "\n7\n");
  // Empty entries are none: no catalog at the root, no pictures in the working directory.
  ASSERT_EQ(setenv("STATE_DIRECTORY", (":" + dir_.Path() + "::" + state.Path() + ":").c_str(), 1),
            0);
  for (const std::string& named : {dir_.Path(), std::string(), std::string("cameras")}) {
    const std::string file = dir_.WriteFile("tessaly.ini", settings + named + "\n7\n");
    Capture run({"--count", "1", named == "cameras" ? "--cameras" : "--settings",
                 named == "cameras" ? cameras.Path() : file},
                "umask 022; ");
    ASSERT_EQ(run.Wait(), 0) << run.Err();
  }
  unsetenv("STATE_DIRECTORY");
  Capture refused({"--count", "1", "--cameras", cameras.Path()});
  EXPECT_EQ(refused.Wait(), 2);
  EXPECT_EQ(refused.Err(), "gate tessaly-capture: settings file " + cameras.File("gate") +
                               " names no directory (outside the service a camera must name "
                               "one)\n");
  // The catalog goes to the first, the program's own state; the pictures to the instance's.
  EXPECT_EQ(Listing(dir_.Path()), (std::vector<std::string>{"catalog.lock", "catalog.sqlite",
                                                            "snap_00000007.jpg", "tessaly.ini"}));
  EXPECT_EQ(Listing(state.Path()), (std::vector<std::string>{"gate", "snap_00000007.jpg"}));
  EXPECT_EQ(Listing(state.File("gate")), std::vector<std::string>{"snap_00000007.jpg"});
  EXPECT_EQ(fs::status(state.File("gate")).permissions(), fs::perms(0750));
}

struct CatalogCase {
  const char* name;
  Args first;  // "URL/": the server's address ("HOST/": by another name); the first run, with
               // DIR last unless an argument is "DIR"
  std::function<void(const std::string& dir)> between;
  Args second;
  int status;                             // the second run's
  std::vector<std::string> lines;         // the second run's; "P": the picture's size
  std::vector<std::string> names;         // left in the directory at the end
  std::vector<std::string> err = {};      // in the second run's standard error, in this order
  std::string first_shell = "";           // run before the first run, as Capture's shell
  Args middle = {};                       // a run between the two, after between
  std::vector<std::string> unrowed = {};  // pictures left without a row of the directory's
  bool root = false;                      // needs to be root (mounts, immutable files)
  std::function<void(const std::string& dir)> after = {};
};

void PrintTo(const CatalogCase& row, std::ostream* os) {
  *os << row.name;
}

class CaptureCatalogTest : public CaptureCliTest,
                           public testing::WithParamInterface<CatalogCase> {};

std::string CatalogFile() {
  return std::string(std::getenv("XDG_STATE_HOME")) + "/tessaly/catalog.sqlite";
}

// The rows of every series of dir, "!" before one left open.
std::vector<std::string> Rows(const std::string& dir) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* select = nullptr;
  const std::string full = fs::canonical(dir);
  if (sqlite3_open_v2(CatalogFile().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db,
                         "SELECT p.file, p.pending FROM picture p JOIN series s ON p.series ="
                         " s.id WHERE s.dir = ?",
                         -1, &select, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(select, 1, full.data(), static_cast<int>(full.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(select) == SQLITE_ROW)
      rows.push_back(std::string(sqlite3_column_int(select, 1) != 0 ? "!" : "") +
                     reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Two runs into one directory, the world changed between them (a kill among them): retention
// removes only what the catalog says the series stored, and is still there; every picture of
// the directory has its row, every row its picture.
TEST_P(CaptureCatalogTest, TwoRunsIntoOneDirectory) {
  if (GetParam().root && geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string dir = dir_.File("cam"), size = std::to_string(picture_.size());
  fs::create_directory(dir);
  server_->Put("live", picture_);
  auto run = [&](const Args& given, const std::string& shell = "") {
    Args args = {"--every", "0"};
    bool named = false;
    for (const std::string& arg : given) {
      named = named || arg == "DIR";
      args.push_back(arg.size() <= 2 && arg.back() == 'P'
                         ? std::to_string((arg.size() == 1 ? 1 : arg[0] - '0') * picture_.size())
                     : arg == "DIR"              ? dir
                     : arg.rfind("URL/", 0) == 0 ? server_->Url(arg.substr(4))
                     : arg.rfind("HOST/", 0) == 0
                         ? "http://localhost:" + std::to_string(server_->Port()) + "/" +
                               arg.substr(5)
                         : arg);
    }
    if (!named) args.push_back(dir);
    return std::make_unique<Capture>(args, shell);
  };
  auto first = run(GetParam().first, GetParam().first_shell);
  ASSERT_NE(first->Wait(), -1);
  if (GetParam().between) GetParam().between(dir);
  if (!GetParam().middle.empty()) {
    ASSERT_NE(run(GetParam().middle)->Wait(), -1);
  }
  auto second = run(GetParam().second);
  const int status = second->Wait();
  if (GetParam().after) GetParam().after(dir);
  ASSERT_EQ(status, GetParam().status) << second->Err();
  std::vector<std::string> lines;
  for (std::string line : GetParam().lines) {
    if (line.back() == 'P') line.replace(line.size() - 1, 1, size);
    if (line.rfind("stored ", 0) == 0) line += " " + size + " MS";
    lines.push_back(line.replace(line.find("DIR"), 3, dir));
  }
  std::vector<std::string> got = Lines(second->Out());
  // A line ending in "(" leaves what follows (free space of the moment) unchecked.
  for (size_t n = 0; n < lines.size() && n < got.size(); ++n)
    if (lines[n].back() == '(') got[n].resize(std::min(got[n].size(), lines[n].size()));
  EXPECT_EQ(got, lines) << first->Out() << second->Err();
  EXPECT_EQ(Listing(dir), GetParam().names);
  const std::string err = second->Err();
  size_t at = 0;
  for (std::string part : GetParam().err) {
    for (size_t d; (d = part.find("DIR")) != std::string::npos;) part.replace(d, 3, dir);
    at = err.find(part, at);
    EXPECT_NE(at, std::string::npos) << part << "\nin\n" << err;
  }
  std::vector<std::string> files;
  for (const std::string& name : Listing(dir))
    if (fs::is_regular_file(fs::symlink_status(dir + "/" + name)) &&
        std::find(GetParam().unrowed.begin(), GetParam().unrowed.end(), name) ==
            GetParam().unrowed.end())
      files.push_back(name);
  EXPECT_EQ(Rows(dir), files);
}

void Symlink(const std::string& dir) {
  fs::create_symlink(dir + "/gone", dir + "/snap_00000003.jpg");
  fs::create_directory(dir + "/snap_00000004.jpg");
}

// The directory as an empty mount point leaves it, or as a copy brought back.
void Replace(const std::string& dir) {
  fs::rename(dir, dir + "-away");
  fs::create_directory(dir);
}
void Restore(const std::string& dir) {
  fs::copy(dir, dir + "-copy");
  fs::remove_all(dir);
  fs::rename(dir + "-copy", dir);
}

// The catalog as lost, emptied or broken leaves it.
void Corrupt(const std::string&) {
  std::ofstream(CatalogFile()) << "not a catalog";
  for (const char* part : {"-wal", "-shm"}) fs::remove(CatalogFile() + part);
}
void Lose(const std::string&) {
  for (const char* part : {"", "-wal", "-shm"}) fs::remove(CatalogFile() + part);
}
// Another disk mounted at the directory, as its empty mount point would be.
void Mount(const std::string& dir) {
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
}
void Unmount(const std::string& dir) {
  umount(dir.c_str());
}
void Immutable(const std::string& path, bool on) {
  const int fd = open(path.c_str(), O_RDONLY);
  int flags = 0;
  ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  EXPECT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
  close(fd);
}
std::string KillAt(const std::string& point) {
  // A sanitizer's runtime would otherwise insist on being loaded first.
  return "export TESSALY_KILL_AT=" + point +
         " LD_PRELOAD=" TESSALY_KILL_AT_LIB
         " ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0; ";
}

// Two pictures with room for two, then killed at point in the first run; the next start settles
// what was open (removing the oldest when the settled picture takes its room) and stores a third.
CatalogCase Killed(const char* name, const std::string& point, bool removes,
                   const std::string& kept) {
  std::vector<std::string> lines = {"stored DIR/snap_00000003.jpg"};
  if (removes) lines.insert(lines.begin(), "removed DIR/snap_00000001.jpg P");
  return {name,
          {"--keep-size", "2P", "URL/snap.jpg"},
          {},
          {"--count", "1", "--keep-size", "2P", "URL/snap.jpg"},
          0,
          lines,
          {kept, "snap_00000003.jpg"},
          {},
          KillAt(point)};
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureCatalogTest,
    testing::Values(
        CatalogCase{
            "OtherSeriesKept",
            {"--count", "2", "URL/snap.jpg"},
            {},
            {"--count", "2", "--keep-size", "P", "URL/snap.jpg?token=abc"},
            0,
            {"stored DIR/snap_00000003.jpg_token=abc", "removed DIR/snap_00000003.jpg_token=abc P",
             "stored DIR/snap_00000004.jpg_token=abc"},
            {"snap_00000001.jpg", "snap_00000002.jpg", "snap_00000004.jpg_token=abc"}},
        CatalogCase{"SameNamesOfAnotherAddress",
                    {"--count", "2", "URL/live"},
                    {},
                    {"--count", "2", "--keep-size", "P", "URL/live?a"},
                    0,
                    {"stored DIR/_00000003", "removed DIR/_00000003 P", "stored DIR/_00000004"},
                    {"_00000001", "_00000002", "_00000004"}},
        CatalogCase{
            "OldestStoredGoesFirstAfterCounterOne",
            {"--count", "2", "--counter", "10", "URL/snap.jpg"},
            {},
            {"--count", "2", "--counter", "1", "--keep-size", "3P", "--quiet", "URL/snap.jpg"},
            0,
            {"removed DIR/snap_00000010.jpg P"},
            {"snap_00000001.jpg", "snap_00000002.jpg", "snap_00000011.jpg"}},
        CatalogCase{
            "HighestNumberAfterCounterOne",
            {"--count", "2", "--counter", "10", "URL/snap.jpg"},
            {},
            {"--count", "1", "URL/snap.jpg"},
            0,
            {"stored DIR/snap_00000012.jpg"},
            {"snap_00000001.jpg", "snap_00000010.jpg", "snap_00000011.jpg", "snap_00000012.jpg"},
            {},
            "",
            {"--count", "1", "--counter", "1", "URL/snap.jpg"}},
        CatalogCase{"AnyEntryTakesTheName",
                    {"--count", "2", "URL/snap.jpg"},
                    Symlink,
                    {"--count", "2", "--quiet", "URL/snap.jpg"},
                    0,
                    {},
                    {"snap_00000001.jpg", "snap_00000002.jpg", "snap_00000003.jpg",
                     "snap_00000003[1].jpg", "snap_00000004.jpg", "snap_00000004[1].jpg"}},
        CatalogCase{"GrownInPlaceIsKept",
                    {"--count", "2", "URL/snap.jpg"},
                    [](const std::string& dir) {
                      std::ofstream(dir + "/snap_00000001.jpg", std::ios::app) << "more";
                    },
                    {"--count", "1", "--keep-size", "2P", "URL/snap.jpg"},
                    0,
                    {"stored DIR/snap_00000003.jpg"},
                    {"snap_00000001.jpg", "snap_00000002.jpg", "snap_00000003.jpg"},
                    {},
                    "",
                    {},
                    {"snap_00000001.jpg"}},
        CatalogCase{"RecreatedOnTheSameDisk",
                    {"--count", "1", "URL/snap.jpg"},
                    Replace,
                    {"--count", "1", "--max-failures", "1", "URL/snap.jpg"},
                    0,
                    {"stored DIR/snap_00000002.jpg"},
                    {"snap_00000002.jpg"},
                    {"DIR is another directory on the file system this series stored on (made "
                     "anew?): the series takes it over"}},
        CatalogCase{.name = "EmptyMountPoint",
                    .first = {"--count", "1", "URL/snap.jpg"},
                    .between = Mount,
                    .second = {"--max-failures", "1", "URL/snap.jpg"},
                    .status = 3,
                    .lines = {"failed DIR is not the directory this series stored in"},
                    .names = {"snap_00000001.jpg"},
                    .err = {"DIR is on another file system than the one this series stored on",
                            "take it over with: tessaly-capture --adopt DIR http://127.0.0.1:"},
                    .root = true,
                    .after = Unmount},
        CatalogCase{"RestoredWhole",
                    {"--count", "2", "URL/snap.jpg"},
                    Restore,
                    {"--count", "1", "--keep-size", "2P", "URL/snap.jpg"},
                    0,
                    {"removed DIR/snap_00000001.jpg P", "stored DIR/snap_00000003.jpg"},
                    {"snap_00000002.jpg", "snap_00000003.jpg"}},
        CatalogCase{"LargestCounter",
                    {"--count", "2", "--counter", "2147483647", "URL/snap.jpg"},
                    {},
                    {"URL/snap.jpg"},
                    1,
                    {},
                    {"snap_2147483647.jpg"}},
        CatalogCase{"MinFreeOutOfReach",
                    {"--count", "1", "URL/snap.jpg"},
                    {},
                    {"--max-failures", "1", "--min-free", "1000000G", "URL/snap.jpg"},
                    3,
                    {"failed cannot save DIR/snap_00000002.jpg: No space left on device ("},
                    {"snap_00000001.jpg"}},
        // Killed as a watchdog would: before a name appears, after it, before a removal and
        // after it. The next start settles what was open.
        Killed("KilledBeforeTheName", "linkat:before:2", false, "snap_00000001.jpg"),
        Killed("KilledAfterTheName", "linkat:after:2", true, "snap_00000002.jpg"),
        Killed("KilledBeforeARemoval", "unlinkat:before:1", true, "snap_00000002.jpg"),
        Killed("KilledAfterARemoval", "unlinkat:after:1", false, "snap_00000002.jpg"),
        // A broken or lost catalog costs no numbering, and the older pictures stay.
        CatalogCase{"CorruptCatalog",
                    {"--count", "2", "URL/snap.jpg"},
                    Corrupt,
                    {"--count", "1", "--keep-size", "P", "URL/snap.jpg"},
                    0,
                    {"stored DIR/snap_00000003.jpg"},
                    {"snap_00000001.jpg", "snap_00000002.jpg", "snap_00000003.jpg"},
                    {"cannot be read (file is not a database): moved it to ",
                     "/tessaly/catalog.sqlite.broken-",
                     "DIR holds 2 pictures of this series' name outside its catalog"},
                    "",
                    {},
                    {"snap_00000001.jpg", "snap_00000002.jpg"}},
        CatalogCase{"LostCatalogThenAdopted",
                    {"--count", "2", "URL/snap.jpg"},
                    Lose,
                    {"--count", "1", "--keep-size", "2P", "URL/snap.jpg"},
                    0,
                    {"removed DIR/snap_00000001.jpg P", "stored DIR/snap_00000003.jpg"},
                    {"snap_00000002.jpg", "snap_00000003.jpg"},
                    {},
                    "",
                    {"--adopt", "DIR", "URL/snap.jpg"}},
        // A camera whose address gives the same names is refused, unless adopted as moved.
        CatalogCase{"AnotherCameraOfTheSameNames",
                    {"--count", "2", "URL/snap.jpg"},
                    {},
                    {"--count", "2", "--keep-size", "P", "HOST/snap.jpg"},
                    1,
                    {},
                    {"snap_00000001.jpg", "snap_00000002.jpg"},
                    {"DIR holds the series snap.jpg of http://127.0.0.1:", "and http://localhost:",
                     " gives the same names: give this camera a directory of its own; if the "
                     "camera only moved to this address, run once: tessaly-capture --adopt DIR "
                     "http://localhost:"}},
        CatalogCase{"CameraMoved",
                    {"--count", "2", "URL/snap.jpg"},
                    {},
                    {"--count", "1", "--keep-size", "P", "HOST/snap.jpg"},
                    0,
                    {"removed DIR/snap_00000001.jpg P", "removed DIR/snap_00000002.jpg P",
                     "stored DIR/snap_00000003.jpg"},
                    {"snap_00000003.jpg"},
                    {},
                    "",
                    {"--adopt", "DIR", "HOST/snap.jpg"}},
        // A picture that cannot be removed keeps its row and stalls nothing: the next oldest
        // go, the newest too while it alone is over the limit.
        CatalogCase{
            .name = "ImmutablePicture",
            .first = {"--count", "3", "URL/snap.jpg"},
            .between = [](const std::string& dir) { Immutable(dir + "/snap_00000001.jpg", true); },
            .second = {"--count", "2", "--keep-size", "2P", "URL/snap.jpg"},
            .status = 0,
            .lines = {"could not remove DIR/snap_00000001.jpg: Operation not permitted",
                      "removed DIR/snap_00000002.jpg P", "removed DIR/snap_00000003.jpg P",
                      "stored DIR/snap_00000004.jpg", "removed DIR/snap_00000004.jpg P",
                      "stored DIR/snap_00000005.jpg"},
            .names = {"snap_00000001.jpg", "snap_00000005.jpg"},
            .root = true,
            .after = [](const std::string& dir) { Immutable(dir + "/snap_00000001.jpg", false); }}),
    RowName<testing::TestParamInfo<CatalogCase>>);

// One series, one process: a second is refused, naming the first's PID, until a kill ends the
// first. A stop while another process holds the catalog ends within a second, storing nothing.
TEST(CaptureSeriesLockTest, OneProcessPerSeriesAndAStopThatNeverWaits) {
  const PeerScript answer = {PeerStep::AwaitText("\r\n\r\n"), PeerStep::Send(kAbc),
                             PeerStep::Close()};
  ScriptedPeer peer({{PeerStep::AwaitText("\r\n\r\n"), PeerStep::AwaitEof()}, answer, answer},
                    ScriptedPeer::Options{});
  ScratchDir dir;
  const std::string url = "http://127.0.0.1:" + peer.PortText() + "/a.jpg";
  Capture first({"--every", "0", url, dir.Path()});
  ASSERT_TRUE(peer.WaitReceived(1, 10000));
  Capture second({"--count", "1", url, dir.Path()});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.Err(), "tessaly-capture: process " + std::to_string(first.child->Pid()) +
                              " captures the series a.jpg of " +
                              fs::canonical(dir.Path()).string() +
                              " already; one series is captured by one process\n");
  kill(first.child->Pid(), SIGKILL);
  EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  Capture third({"--count", "1", url, dir.Path()});
  EXPECT_EQ(third.Wait(), 0) << third.Err();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(CatalogFile().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Capture fourth({"--every", "0", url, dir.Path()});
  ASSERT_TRUE(peer.WaitFinished(10000));
  kill(fourth.child->Pid(), SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(fourth.Wait(), 0) << fourth.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"a_00000001.jpg"});
  EXPECT_EQ(Rows(dir.Path()), std::vector<std::string>{"a_00000001.jpg"});
}

// A removal that fails is a warning in the journal, whatever else the series does.
TEST_F(CaptureCliTest, FailedRemovalIsAWarningInTheJournal) {
  const std::string url = server_->Url("snap.jpg");
  Capture first({"--count", "1", url, dir_.Path()});
  ASSERT_EQ(first.Wait(), 0) << first.Err();
  // A row whose name the directory cannot even look up.
  const std::string name(300, 'x');
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(CatalogFile().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, ("UPDATE picture SET file = '" + name + "'").c_str(), nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Capture run({"--count", "1", "--keep-size", std::to_string(picture_.size()), url, dir_.Path()},
              "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); ");
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  const std::string out = run.Out();
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "<4>could not remove " + dir_.Path() + "/" + name + ": File name too long");
}

// The catalog on a small disk of its own: twenty pictures fit (its log stays small); a catalog
// that cannot be written stores nothing, says SQLite's reason and counts as a failed fetch,
// and once mended the series goes on by itself.
TEST_F(CaptureCliTest, CatalogOnAFullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a disk of its own";
  ScratchDir state;
  ASSERT_EQ(mount("tmpfs", state.Path().c_str(), "tmpfs", 0, "size=256k"), 0);
  const std::shared_ptr<void> unmount(nullptr, [&](void*) { umount(state.Path().c_str()); });
  const std::string shell = "export XDG_STATE_HOME=" + state.Path() + "; ";
  const std::string url = server_->Url("snap.jpg");
  Capture filling({"--every", "0", "--count", "20", "--quiet", url, dir_.Path()}, shell);
  EXPECT_EQ(filling.Wait(), 0) << filling.Err();
  Capture run({"--every", "200ms", "--count", "2", url, dir_.Path()}, shell);
  for (int polls = 0; run.Out().find(" stored ") == std::string::npos && polls < 2000; ++polls)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Full, the catalog's log cut back to nothing first.
  const std::string catalog = state.Path() + "/tessaly/catalog.sqlite";
  for (const char* name : {"/filler", "/filler2"}) {
    std::ofstream filler(state.Path() + name);
    const std::string block(512, 'f');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
    sqlite3* db = nullptr;
    sqlite3_open(catalog.c_str(), &db);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  for (int polls = 0; run.Out().find("failed") == std::string::npos && polls < 2000; ++polls)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fs::remove(state.Path() + "/filler");
  fs::remove(state.Path() + "/filler2");
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  const std::vector<std::string> lines = Lines(run.Out());
  ASSERT_GE(lines.size(), 3u);
  const size_t failed =
      std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == 'f'; }) -
      lines.begin();
  ASSERT_LT(failed, lines.size()) << run.Out();
  EXPECT_EQ(lines[failed].substr(0, lines[failed].find(':')),
            "failed cannot catalog " + dir_.Path() + "/snap_000000" + std::to_string(21 + failed) +
                ".jpg");
  EXPECT_EQ(lines[failed].substr(lines[failed].find(':')),
            std::string(": database or disk is full"));
  EXPECT_EQ(lines.back().rfind("stored ", 0), 0u) << run.Out();
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// A window settings file for address, storing into dir every second.
std::string CameraFile(const std::string& address, const std::string& dir) {
  return address + "\r\n1\r\n0\r\n0\r\n" + dir + "\r\n1\r\n";
}

// How many lines of out start with prefix.
int CountLines(const std::string& out, const std::string& prefix) {
  int count = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// Cameras as they are: redirects and truthful framing, through the program and --cameras.
// In the texts "@A" is "127.0.0.1:<port>" of scripted peer A, "@P" that port alone, "@B"
// "[::1]:<port>" of peer B, "@S" "127.0.0.1:<port>" of an https nginx (started when named) and
// "@DIR" the directory. Each peer connection answers its request with the next answer given.
struct CameraCase {
  std::string name;
  Args options;
  std::string url;
  std::vector<std::string> a, b;  // the answers of A's and B's connections, in turn
  std::string line;               // the one line expected
  // "A1:text": connection 1 of A received text; "B0!text": connection 0 of B did not.
  std::vector<std::string> seen = {};
  bool cameras = false;  // run as the camera "cam" of --cameras, the options in cam.options
};

void PrintTo(const CameraCase& row, std::ostream* os) {
  *os << row.name;
}

std::string Answer(const std::string& status, const std::string& head, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + head + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
std::string Moved(int code, const std::string& location) {
  return Answer(std::to_string(code) + " Moved", "Location: " + location + "\r\n", "");
}
const std::string kPicture = Answer("200 OK", "Content-Type: image/jpeg\r\n", SampleJpeg());
const std::string kStored = "stored @DIR/a_00000001.jpg 41 MS";

std::string Chunked(int declared) {
  char size[16];
  std::snprintf(size, sizeof size, "%x", declared);
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
         SampleJpeg() + "\r\n0\r\n\r\n";
}

// A stream whose first part's Content-Length takes in the second part, MIME headers and all.
std::string PartsRunTogether() {
  const std::string next = "\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n" + SampleJpeg(0x34);
  return "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n"
         "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
         std::to_string(SampleJpeg().size() + next.size()) + "\r\n\r\n" + SampleJpeg() + next +
         "\r\n--frame\r\n";
}

std::vector<CameraCase> CameraCases() {
  std::vector<CameraCase> rows;
  for (int code : {301, 302, 303, 307, 308})
    rows.push_back({"Status" + std::to_string(code),
                    {},
                    "http://@A/a.jpg",
                    {Moved(code, "/b.jpg"), kPicture},
                    {},
                    kStored,
                    {"A1:GET /b.jpg "}});
  const std::string digest =
      Answer("401 Unauthorized",
             "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"\r\n", "");
  std::vector<std::string> six;
  std::string chain = "http://@A/a.jpg";
  for (int i = 1; i <= 6; ++i) {
    six.push_back(Moved(302, "/" + std::to_string(i)));
    chain += " -> http://@A/" + std::to_string(i);
  }
  const CameraCase more[] = {
      {"Relative",
       {},
       "http://@A/cam/a.jpg",
       {Moved(302, "../p/./b.jpg?y=2#top"), kPicture},
       {},
       kStored,
       {"A1:GET /p/b.jpg?y=2 HTTP"}},
      {"ToHttps", {}, "http://@A/a.jpg", {Moved(302, "https://@S/pic.jpg")}, {}, kStored},
      // The camera's own move to https on its host keeps its password.
      {"ToHttpsWithCredentials",
       {"--fail"},
       "http://cam:secret@@A/a.jpg",
       {Moved(302, "https://@S/auth/pic.jpg")},
       {},
       kStored},
      {"Loop",
       {},
       "http://@A/a.jpg",
       {Moved(302, "/b.jpg"), Moved(307, "a.jpg")},
       {},
       "failed redirect loop: http://@A/a.jpg -> http://@A/b.jpg -> http://@A/a.jpg"},
      {"SixthRedirect", {}, "http://@A/a.jpg", six, {}, "failed more than 5 redirects: " + chain},
      // Credentials go to the same origin only; Digest starts again at the new address.
      {"CredentialsStayHome",
       {},
       "http://cam:secret@@A/a.jpg",
       {Moved(302, "/b.jpg"), Moved(302, "http://@B/c.jpg")},
       {kPicture},
       kStored,
       {"A1:Authorization: Basic Y2FtOnNlY3JldA==", "B0!Authorization", "B0!Cookie"}},
      {"DigestAgain",
       {},
       "http://cam:secret@@A/a.jpg",
       {Moved(302, "/b.jpg"), digest, kPicture},
       {},
       kStored,
       {"A2:Authorization: Digest username=\"cam\"", "A2:uri=\"/b.jpg\""}},
      {"HttpsToHttpRefused",
       {},
       "https://@S/go/@P/a.jpg",
       {},
       {},
       "failed redirect from https to http refused: https://@S/go/@P/a.jpg -> http://@A/a.jpg"},
      {"HttpsToHttpAllowed",
       {"--allow-downgrade"},
       "https://@S/go/@P/a.jpg",
       {kPicture},
       {},
       kStored,
       {},
       true},
      {"NoFollow",
       {"--no-follow"},
       "http://@A/a.jpg",
       {Moved(302, "/b.jpg")},
       {},
       "stored @DIR/a_00000001.jpg 0 MS",
       {},
       true},
      {"ChunkOfItsLength", {"--images-only"}, "http://@A/a.jpg", {Chunked(41)}, {}, kStored},
      {"ChunkOneByteLonger",
       {"--images-only"},
       "http://@A/a.jpg",
       {Chunked(42)},
       {},
       "failed broken chunk framing"},
      {"PartsRunTogether",
       {"--images-only"},
       "http://@A/a.jpg",
       {PartsRunTogether()},
       {},
       "failed not one picture: 80 bytes after the JPEG's end-of-image marker"}};
  rows.insert(rows.end(), std::begin(more), std::end(more));
  return rows;
}

class CamerasAsTheyAreTest : public testing::TestWithParam<CameraCase> {};

std::string Replaced(std::string text, const std::map<std::string, std::string>& with) {
  for (const auto& [from, to] : with)
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
      text.replace(at, from.size(), to);
  return text;
}

PeerScript Answering(const std::string& answer) {
  return {PeerStep::AwaitText("\r\n\r\n"), PeerStep::Send(answer), PeerStep::Close()};
}

TEST_P(CamerasAsTheyAreTest, OneLine) {
  const CameraCase& row = GetParam();
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<TlsNginx> web;
  std::map<std::string, std::string> names;
  std::string shell;
  if ((row.url + (row.a.empty() ? "" : row.a[0])).find("@S") != std::string::npos) {
    pki = std::make_unique<TestPki>();
    web = TlsNginx::Start(*pki);
    ASSERT_TRUE(web->Ok()) << web->Error();
    web->WriteFile("pic.jpg", SampleJpeg());
    names["@S"] = "127.0.0.1:" + std::to_string(web->Port(TestCert::Good));
    shell = "SSL_CERT_FILE='" + pki->CaFile() + "' ";
  }
  std::vector<PeerScript> b_scripts;
  for (const std::string& answer : row.b) b_scripts.push_back(Answering(answer));
  ScriptedPeer b(b_scripts, {.host = "::1"});
  names["@B"] = "[::1]:" + b.PortText();
  std::vector<PeerScript> a_scripts;
  for (const std::string& answer : row.a) a_scripts.push_back(Answering(Replaced(answer, names)));
  ScriptedPeer a(a_scripts, {});
  names["@A"] = "127.0.0.1:" + a.PortText();
  names["@P"] = a.PortText();
  ScratchDir dir, cameras;
  names["@DIR"] = dir.Path();
  const std::string url = Replaced(row.url, names);
  Args args = {"--count", "1", "--max-failures", "1"};
  if (row.cameras) {
    cameras.WriteFile("cam", CameraFile(url, dir.Path()));
    std::string options;
    for (const std::string& option : row.options) options += option + "\n";
    cameras.WriteFile("cam.options", options);
    args.insert(args.end(), {"--cameras", cameras.Path()});
  } else {
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {url, dir.Path()});
  }
  Capture run(args, shell);
  const std::string want = Replaced(row.line, names);
  EXPECT_EQ(run.Wait(), want.rfind("stored", 0) == 0 ? 0 : 3) << run.Err();
  std::string out = run.Out();
  if (row.cameras) out = Replaced("\n" + out, {{"\ncam ", "\n"}}).substr(1);
  EXPECT_EQ(Lines(out), std::vector<std::string>{want}) << out;
  for (const std::string& seen : row.seen) {
    const ScriptedPeer& peer = seen[0] == 'A' ? a : b;
    const std::string got = peer.Received(static_cast<size_t>(seen[1] - '0'));
    EXPECT_EQ(got.find(seen.substr(3)) != std::string::npos, seen[2] == ':') << seen << "\n" << got;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CamerasAsTheyAreTest, testing::ValuesIn(CameraCases()),
                         RowName<testing::TestParamInfo<CameraCase>>);

// Per camera: its name leads every line, --count and --max-failures count for it alone (its
// options file wins over the command line), and the exit status tells of the failed one.
TEST_F(CaptureCliTest, CamerasCountEachOnTheirOwn) {
  ScratchDir cameras, front, back, dead;
  const int refused = RefusedPort();
  cameras.WriteFile("front", CameraFile(server_->Url("snap.jpg"), front.Path()));
  cameras.WriteFile("back", CameraFile(server_->Url("snap.jpg"), back.Path()));
  cameras.WriteFile("back.options", "# more of this one\r\n  --count 3\r\n");
  cameras.WriteFile(
      "dead", CameraFile("http://127.0.0.1:" + std::to_string(refused) + "/a.jpg", dead.Path()));
  cameras.WriteFile("dead.options", "--max-failures=2\n");
  Capture run({"--cameras", cameras.Path(), "--every", "50ms", "--count", "2"});
  EXPECT_EQ(run.Wait(), 3) << run.Err();
  EXPECT_EQ(Listing(front.Path()),
            (std::vector<std::string>{"snap_00000001.jpg", "snap_00000002.jpg"}));
  EXPECT_EQ(Listing(back.Path()).size(), 3u);
  EXPECT_TRUE(Listing(dead.Path()).empty());
  const std::string out = run.Out();
  EXPECT_EQ(CountLines(out, "front "), 2) << out;
  EXPECT_EQ(CountLines(out, "back "), 3) << out;
  EXPECT_EQ(CountLines(out, "dead "), 2) << out;
  EXPECT_EQ(CountLines(out, "front ") + CountLines(out, "back ") + CountLines(out, "dead "),
            CountLines(out, ""))
      << out;
  EXPECT_EQ(run.Err(), "dead tessaly-capture: 2 failed fetches in a row, ending the series\n");
}

// A camera that never answers, one that trickles and one whose name takes long to look up hold
// only their own workers: the fourth keeps its ticks, and one signal ends all within a second.
TEST_F(CaptureCliTest, HangingCamerasDelayNoOther) {
  PeerScript silent = {PeerStep::AwaitText("\r\n\r\n")};
  PeerScript trickle = {PeerStep::AwaitText("\r\n\r\n"),
                        PeerStep::Send("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\nb")};
  for (int i = 0; i < 100; ++i) {
    silent.push_back(PeerStep::Pause(100));
    trickle.push_back(PeerStep::Pause(100));
    trickle.push_back(PeerStep::Send("b"));
  }
  ScriptedPeer silent_peer(silent), trickle_peer(trickle);
  ScratchDir cameras, good, hung;
  cameras.WriteFile(
      "silent", CameraFile("http://127.0.0.1:" + silent_peer.PortText() + "/a.jpg", hung.Path()));
  cameras.WriteFile(
      "trickle", CameraFile("http://127.0.0.1:" + trickle_peer.PortText() + "/b.jpg", hung.Path()));
  // Three lookups that hang share the one grace of the stop.
  for (const char* slow : {"slow", "slow2", "slow3"})
    cameras.WriteFile(slow, CameraFile("http://slow.test/c.jpg", hung.Path()));
  cameras.WriteFile("good", CameraFile(server_->Url("snap.jpg"), good.Path()));
  // A sanitizer's runtime would otherwise insist on being loaded first.
  Capture run({"--cameras", cameras.Path(), "--every", "100ms"},
              "export LD_PRELOAD=" TESSALY_SLOW_RESOLVE
              " ASAN_OPTIONS=$ASAN_OPTIONS:verify_asan_link_order=0; ");
  ASSERT_TRUE(silent_peer.WaitReceived(1, 10000));
  ASSERT_TRUE(trickle_peer.WaitReceived(1, 10000));
  // Ten ticks of the good camera while both others are stuck in their first fetch.
  const auto since = std::chrono::steady_clock::now();
  for (int polls = 0; CountLines(run.Out(), "good ") < 10 && polls < 1000; ++polls)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(CountLines(run.Out(), "good "), 10) << run.Out();
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(5000));
  EXPECT_EQ(CountLines(run.Out(), "silent ") + CountLines(run.Out(), "trickle ") +
                CountLines(run.Out(), "slow "),
            0)
      << run.Out();
  kill(run.child->Pid(), SIGTERM);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
  EXPECT_TRUE(Listing(hung.Path()).empty());
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// The service manager hears how many cameras run, pause and fail, and which fail.
TEST_F(CaptureCliTest, CamerasStatusCountsAndNamesTheFailing) {
  ScratchDir cameras, good, dead, night, place;
  const int refused = RefusedPort();
  cameras.WriteFile("good", CameraFile(server_->Url("snap.jpg"), good.Path()));
  cameras.WriteFile(
      "dead", CameraFile("http://127.0.0.1:" + std::to_string(refused) + "/a.jpg", dead.Path()));
  cameras.WriteFile("night", CameraFile(server_->Url("snap.jpg"), night.Path()));
  cameras.WriteFile("lost", CameraFile(server_->Url("snap.jpg"), "/no/such"));
  // A range that opens in two hours and closes in three.
  const std::time_t later = std::time(nullptr) + 2 * 3600 + 60;
  std::tm open{}, close{};
  localtime_r(&later, &open);
  const std::time_t end = later + 3600;
  localtime_r(&end, &close);
  char range[32];
  std::snprintf(range, sizeof range, "--between %02d:%02d-%02d:%02d\n", open.tm_hour, open.tm_min,
                close.tm_hour, close.tm_min);
  cameras.WriteFile("night.options", range);
  NotifySocket manager(place.File("notify"));
  Capture run({"--cameras", cameras.Path(), "--every", "1h"},
              "export NOTIFY_SOCKET=" + place.File("notify") + "; ");
  const std::string want = "STATUS=4 cameras: 1 running, 1 paused, 2 failing (lost, dead)";
  std::string got;
  for (int news = 0; news < 20 && got != want; ++news) got = manager.NextNews();
  EXPECT_EQ(got, want);
  // The manager's stop ends well, whatever the cameras did.
  kill(run.child->Pid(), SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(run.Err().rfind("lost tessaly-capture: directory /no/such does not exist\n", 0), 0u)
      << run.Err();
  EXPECT_TRUE(Listing(night.Path()).empty());
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// Reads the manager's news for ms, as a manager does: a full socket would hold the program.
void Listen(NotifySocket& manager, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) manager.Next(10);
}

// The next news that is not a status line.
std::string NextEvent(NotifySocket& manager) {
  std::string news;
  while ((news = manager.NextNews()).rfind("STATUS=", 0) == 0) {
  }
  return news;
}

struct ReloadCase {
  const char* name;
  // What changes, ";" between: "NAME=K" a camera storing into K, O, N or a path,
  // "NAME.options=TEXT" its options, "-NAME" a file removed.
  const char* change;
  const char* counts;   // started, stopped, restarted, refused
  const char* error;    // the line before the count, "DIR" the cameras' directory
  const char* storing;  // the pictures' directories that grow after the reload
};

void PrintTo(const ReloadCase& row, std::ostream* os) {
  *os << row.name;
}

class CaptureReloadTest : public CaptureCliTest, public testing::WithParamInterface<ReloadCase> {};

// Under the service manager SIGHUP reads the cameras' directory again, between RELOADING=1 and
// READY=1: only what changed starts or stops, and "keep" (one fetch an hour) is never restarted.
TEST_P(CaptureReloadTest, OnlyWhatChangedMoves) {
  ScratchDir cameras, place, k, o, n;
  auto dir = [&](const std::string& which) {
    return which == "K" ? k.Path() : which == "O" ? o.Path() : which == "N" ? n.Path() : which;
  };
  auto apply = [&](const std::string& change) {
    std::istringstream parts(change);
    for (std::string part; std::getline(parts, part, ';');) {
      const size_t is = part.find('=');
      const std::string name = part.substr(0, is), value = part.substr(is + 1);
      if (part[0] == '-')
        fs::remove(cameras.File(part.substr(1)));
      else if (name.find('.') != std::string::npos)
        cameras.WriteFile(name, value + "\n");
      else
        cameras.WriteFile(name, CameraFile(server_->Url("snap.jpg"), dir(value)));
    }
  };
  apply("keep=K;keep.options=--every 1h;other=O");
  NotifySocket manager(place.File("notify"));
  Capture run({"--cameras", cameras.Path(), "--every", "100ms", "--quiet"},
              "export NOTIFY_SOCKET=" + place.File("notify") + "; ");
  ASSERT_EQ(NextEvent(manager), "READY=1");
  for (int polls = 0; Listing(o.Path()).empty() && polls < 1000; ++polls) Listen(manager, 10);
  apply(GetParam().change);
  kill(run.child->Pid(), SIGHUP);
  EXPECT_EQ(NextEvent(manager).rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(NextEvent(manager), "READY=1");
  // A fetch abandoned at the reload may still end; then each directory is counted twice.
  Listen(manager, 200);
  std::map<std::string, size_t> before;
  for (const char* which : {"K", "O", "N"}) before[which] = Listing(dir(which)).size();
  Listen(manager, 600);
  std::string storing;
  for (const char* which : {"K", "O", "N"})
    if (Listing(dir(which)).size() >= before[which] + 2) storing += which;
  EXPECT_EQ(storing, GetParam().storing);
  EXPECT_EQ(Listing(k.Path()), std::vector<std::string>{"snap_00000001.jpg"});
  kill(run.child->Pid(), SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  const std::string counts = GetParam().counts;
  std::string told = GetParam().error;
  if (counts.size() == 4)
    told += "tessaly-capture: reloaded DIR: " + counts.substr(0, 1) + " started, " +
            counts.substr(1, 1) + " stopped, " + counts.substr(2, 1) + " restarted, " +
            counts.substr(3, 1) + " refused\n";
  for (size_t at; (at = told.find("DIR")) != std::string::npos;)
    told.replace(at, 3, cameras.Path());
  EXPECT_EQ(run.Err(), told);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureReloadTest,
    testing::Values(
        ReloadCase{"Added", "new=N", "1000", "", "ON"},
        ReloadCase{"Removed", "-other", "0100", "", ""},
        ReloadCase{"Changed", "other=N", "0010", "", "N"},
        ReloadCase{"OptionsChanged", "other.options=--every 1h", "0010", "", ""},
        ReloadCase{"BadOptionsKeepItRunning", "other.options=every 1h", "0001",
                   "other tessaly-capture: reload: options file DIR/other.options: line 1 is not "
                   "an option: every 1h; the camera runs on as it was\n",
                   "O"},
        ReloadCase{"AddedWithoutItsDirectory", "new=/no/such", "0001",
                   "new tessaly-capture: directory /no/such does not exist\n", "O"},
        ReloadCase{"NoCamerasLeft", "-keep;-keep.options;-other", "",
                   "tessaly-capture: reload: no cameras in DIR; every camera runs on as it was\n",
                   "O"}),
    RowName<testing::TestParamInfo<ReloadCase>>);

// A lone series under the service manager takes its changed settings file at its next tick
// after a reload, and one it cannot read leaves it running as it was.
TEST_F(CaptureCliTest, ReloadTheSettingsOfOneSeries) {
  ScratchDir place, other;
  const std::string settings =
      dir_.WriteFile("tessaly.ini", CameraFile(server_->Url("snap.jpg"), dir_.Path()));
  NotifySocket manager(place.File("notify"));
  Capture run({"--settings", settings, "--every", "100ms", "--quiet"},
              "export NOTIFY_SOCKET=" + place.File("notify") + "; ");
  ASSERT_EQ(NextEvent(manager), "READY=1");
  auto reload = [&](const std::string& status) {
    kill(run.child->Pid(), SIGHUP);
    EXPECT_EQ(NextEvent(manager).rfind("RELOADING=1", 0), 0u);
    EXPECT_EQ(NextEvent(manager), "READY=1");
    const std::string news = manager.NextNews();
    EXPECT_EQ(news.rfind(status, 0), 0u) << news;
    Listen(manager, 200);
  };
  for (int polls = 0; Listing(dir_.Path()).size() < 2 && polls < 1000; ++polls) Listen(manager, 10);
  fs::rename(settings, dir_.File("away"));
  reload("STATUS=last stored ");
  const size_t stored = Listing(dir_.Path()).size();
  Listen(manager, 500);
  EXPECT_GE(Listing(dir_.Path()).size(), stored + 2);
  // The beat goes on: the new settings' first fetch waits for the next tick.
  dir_.WriteFile("tessaly.ini", CameraFile(server_->Url("snap.jpg"), other.Path()));
  reload("STATUS=settings reloaded, the first fetch with them at the next tick");
  const size_t moved = Listing(dir_.Path()).size();
  Listen(manager, 500);
  EXPECT_EQ(Listing(dir_.Path()).size(), moved);
  EXPECT_GE(Listing(other.Path()).size(), 2u);
  kill(run.child->Pid(), SIGTERM);
  EXPECT_EQ(run.Wait(), 0);
  EXPECT_EQ(run.Err(), "tessaly-capture: reload: cannot read settings file " + settings +
                           ": No such file or directory; the series runs on with the settings "
                           "it had\ntessaly-capture: reloaded: the series begins anew with the "
                           "changed settings\n");
}

// With JOURNAL_STREAM naming standard output alone, standard error has no priorities, and every
// line of the cameras still starts with the camera's name (after the priority in the journal).
TEST_F(CaptureCliTest, JournalOnStandardOutputOnly) {
  ScratchDir cameras, good, dead;
  const int refused = RefusedPort();
  cameras.WriteFile("good", CameraFile(server_->Url("snap.jpg"), good.Path()));
  cameras.WriteFile(
      "dead", CameraFile("http://127.0.0.1:" + std::to_string(refused) + "/a.jpg", dead.Path()));
  cameras.WriteFile("lost", CameraFile(server_->Url("snap.jpg"), "/no/such"));
  Capture run(
      {"--cameras", cameras.Path(), "--every", "50ms", "--count", "2", "--max-failures", "2"},
      "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); ");
  EXPECT_EQ(run.Wait(), 3);
  EXPECT_EQ(run.Err(),
            "lost tessaly-capture: directory /no/such does not exist\n"
            "dead tessaly-capture: 2 failed fetches in a row, ending the series\n");
  std::istringstream in(run.Out());
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    if (line.rfind("<4>", 0) == 0) line.erase(0, 3);
    EXPECT_TRUE(line.rfind("good stored ", 0) == 0 || line.rfind("dead failed ", 0) == 0) << line;
  }
  EXPECT_EQ(lines, 4) << run.Out();
}

struct HostileCamera {
  std::string name, shown;        // the file's name, and as the lines show it
  std::string settings, options;  // "S": good settings, "/": a directory, "|": a FIFO, "->T": a
                                  // link to T, "": none, else the file's content
  std::string reason;             // after "tessaly-capture: "; "@": the settings file's path
};

void MakeEntry(const std::string& path, const std::string& what, const std::string& settings) {
  if (what == "/") {
    fs::create_directory(path);
  } else if (what == "|") {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (what.rfind("->", 0) == 0) {
    EXPECT_EQ(symlink(what.c_str() + 2, path.c_str()), 0);
  } else if (!what.empty()) {
    std::ofstream(path, std::ios::binary) << (what == "S" ? settings : what);
  }
}

// The cameras' directory as a careless or hostile hand leaves it: each bad camera is refused
// with its own line, escaped, the others run, and the service counts the refused as failing.
TEST_F(CaptureCliTest, HostileCameraFilesAreRefusedOneByOne) {
  ScratchDir cameras, good, place;
  ScriptedPeer busy(PeerScript{
      PeerStep::AwaitText("\r\n\r\n"),
      PeerStep::Send("HTTP/1.0 503 Busy\x1b[2J\r\nContent-Length: 0\r\n\r\n"), PeerStep::Close()});
  const std::string settings = CameraFile(server_->Url("snap.jpg"), good.Path());
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i * 97);
  const std::string name =
      "a camera's name may hold no space, backslash, control character or "
      "byte that is not UTF-8; rename its file";
  const std::string options = "cannot read options file @.options: ";
  const std::string not_settings =
      "settings file @ is not a settings file of the window (six lines): ";
  const std::vector<HostileCamera> rows = {
      {"big", "big", "S", std::string(70000, '#'), options + "larger than 64 KiB"},
      {"dangling", "dangling", "->gone", "",
       "cannot read settings file @: a link to nothing (gone)"},
      {"dir", "dir", "S", "/", options + "not a regular file but a directory"},
      {"esc\x1b[31m", "esc\\x1b[31m", "S", "", name},
      {"fifo", "fifo", "S", "|", options + "not a regular file but a FIFO"},
      {"has space", "has space", "S", "", name},
      {"nested", "nested", "S", "--cam /etc\n",
       "options file @.options: --cameras has no place in an options file"},
      {"passwd", "passwd", "->/etc/passwd", "", not_settings},
      {"random", "random", bytes, "", not_settings + "it holds a NUL byte"},
      {"short", "short", "http://h/a.jpg\n1\n", "", not_settings + "it has 2 lines"},
      {"subdir", "subdir", "/", "",
       "cannot read settings file @: not a regular file but a directory"},
      {"unit", "unit", "http://h/a.jpg\n1\nx\n0\n/d\n1\n", "",
       not_settings + "line 3 (the unit) is not a number"},
      {"x\n<0>INJECTED", "x\\x0a<0>INJECTED", "S", "", name},
      {"yes", "yes", "S", "--quiet yes\n",
       "options file @.options: 'yes' is not an option (a value given to one that takes none?)"},
      {"zero", "zero", "S", "->/dev/zero", options + "not a regular file but a character device"},
  };
  std::string failing;
  for (const HostileCamera& row : rows) {
    MakeEntry(cameras.File(row.name), row.settings, settings);
    MakeEntry(cameras.File(row.name + ".options"), row.options, settings);
    failing += (failing.empty() ? "" : ", ") + row.shown;
  }
  cameras.WriteFile("<0>good", settings + "Notes after the six lines, as the example has.\n");
  cameras.WriteFile("reason",
                    CameraFile("http://127.0.0.1:" + busy.PortText() + "/a.jpg", good.Path()));
  cameras.WriteFile("reason.options", "--fail\n--max-failures 1\n");
  NotifySocket manager(place.File("notify"));
  Capture run({"--cameras", cameras.Path(), "--count", "1", "--every", "50ms"},
              "export NOTIFY_SOCKET=" + place.File("notify") +
                  " JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); ");
  // Read as a manager does while it runs: a full socket would hold the program.
  std::vector<std::string> news;
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    while (!ended) news.push_back(manager.Next(10));
  });
  EXPECT_EQ(run.Wait(), 3) << run.Err();
  ended = true;
  reader.join();
  const std::string err = "\n" + run.Err(), out = run.Out();
  for (const HostileCamera& row : rows) {
    std::string line = "\n" + row.shown + " tessaly-capture: " + row.reason;
    for (size_t at; (at = line.find('@')) != std::string::npos;)
      line.replace(at, 1, cameras.File(row.name));
    EXPECT_NE(err.find(line), std::string::npos) << line << err;
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 17) << err;  // each, and reason's end
  EXPECT_EQ(Listing(good.Path()), std::vector<std::string>{"snap_00000001.jpg"});
  // Under the journal: a name's "<0>" is no priority, nor is a line end in a server's text.
  const std::string stored = "<6><0>good stored " + good.File("snap_00000001.jpg") + " " +
                             std::to_string(picture_.size()) + " ";
  EXPECT_EQ(CountLines(out, stored) + CountLines(out, "<4>reason failed HTTP 503 Busy\\x1b[2J"), 2)
      << out;
  EXPECT_EQ(CountLines(out, ""), 2) << out;
  const auto status = std::find_if(news.begin(), news.end(), [](const std::string& one) {
    return one.rfind("STATUS=", 0) == 0;
  });
  ASSERT_NE(status, news.end());
  EXPECT_EQ(*status, "STATUS=17 cameras: 2 running, 0 paused, 15 failing (" + failing + ")");
}

}  // namespace
}  // namespace tessaly
