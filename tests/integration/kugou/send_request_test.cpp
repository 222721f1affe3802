// send_request on the wire, against the fake service: what the service receives, retries,
// cancellation in each phase, and replies whatever their status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <future>
#include <thread>

#include "integration/kugou/client_fixture.h"
#include "integration/kugou/log_tap.h"
#include "kugou/client.h"
#include "kugou/reply.h"
#include "kugou/request.h"
#include "runtime/clock.h"
#include "support/fake_service.h"
#include "support/fake_service_raw.h"

namespace melvo::kugou {
namespace {

using namespace std::chrono_literals;
using test::FakeFault;
using test::FakeReply;
using test::FakeRequest;
using test::FakeService;
using test::kTestMid;
using test::RawFakeService;
using test::RawStep;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Both tests that compare full headers expect this exact string, logged in or not.
constexpr const char* kUserAgent = "Android15-1070-11083-46-0-DiscoveryDRADProtocol-wifi";

// A request with just a path is a GET to the gateway, with no cancel token and the standard
// signature. The POST tests start from it and change what they need.
KugouRequest get(std::string path) {
  KugouRequest r;
  r.path = std::move(path);
  return r;
}

// A port on 127.0.0.1 where nothing listens.
int closed_port() {
  // The socket is bound but never put into the listening state, and then closed, so a connection
  // to its port is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the system to pick a free one;
  // getsockname() then writes the chosen port back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Makes the compressed body for the decoding test in memory. It is meant for short texts, since it
// relies on one output buffer and a single deflate() call.
std::string gzip(const std::string& text) {
  z_stream z{};
  // The window argument 31 is 15 for the largest window plus 16, which makes zlib write a gzip
  // header and trailer in place of its own format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The 64 extra bytes leave room for the gzip header and trailer, and for short text that does
  // not shrink.
  std::string out(text.size() + 64, '\0');
  // zlib declares its input pointer as non-const in the default build, but deflate() only reads
  // from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the buffer down to the bytes written; the padding would otherwise be sent as part of the
  // body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Runs `send` on a thread of its own; the result arrives through the future.
template <class F>
auto start(F send) {
  // The callables capture the test's locals by reference. A future from std::async waits for its
  // thread when destroyed, so the result must be declared after those locals, as it is in the
  // tests here.
  return std::async(std::launch::async, std::move(send));
}

TEST(SendRequestWire, LoggedInRequestAsTheServiceSeesIt) {
  RawFakeService raw;
  // The last argument sets the device id that must appear in the query, the dfid header and the
  // cookie. Without it the client sends "-", as the logged-out test shows.
  auto client = test::make_test_client(raw.base_url(), nullptr, {}, "DFID9");
  // The third session value is set but must not appear in this request: neither the query nor the
  // headers expected below contain it.
  client->set_session("tok", "123", std::string("t1-secret"));
  auto r = get("/v1/wire");
  r.params = {{"keyword", "晴天 & 雨=1~"}};
  r.extra_headers = {{"x-router", "complexsearch.kugou.com"}};

  auto body = send_request(r, *client);
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(raw.request_count(), 1u);
  FakeRequest got = raw.requests()[0];
  EXPECT_TRUE(got.signature_ok);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.role, "gateway");
  EXPECT_EQ(got.path, "/v1/wire");
  // The time varies from run to run, so it is read back from the request. The same value must then
  // appear in the header, which ties the two together.
  const std::string ct = got.param("clienttime");
  // Parameters are sorted by name, with the signature in its sorted place and not at the end. In
  // values a space becomes +, the characters &, = and ~ become %26, %3D and %7E, and other text is
  // percent-encoded byte by byte in upper-case hex.
  EXPECT_EQ(got.raw_query, "appid=3116&clienttime=" + ct +
                               "&clientver=11440&dfid=DFID9"
                               "&keyword=%E6%99%B4%E5%A4%A9+%26+%E9%9B%A8%3D1%7E&mid=" +
                               kTestMid + "&signature=" + got.param("signature") +
                               "&token=tok&userid=123&uuid=-");
  // This is a list of pairs, not a map, so the comparison also fixes the order, the spelling of
  // names and the absence of extra headers. The caller's x-router comes last.
  const Headers expected = {
      {"Host", "127.0.0.1:" + std::to_string(raw.port())},
      {"User-Agent", kUserAgent},
      {"Accept", "*/*"},
      {"Accept-Encoding", "gzip"},
      {"dfid", "DFID9"},
      {"mid", kTestMid},
      {"clienttime", ct},
      {"kg-rc", "1"},
      {"kg-thash", "5d816a0"},
      {"kg-rec", "1"},
      {"kg-rf", "B9EDA08A64250DEFFBCADDEE00F8F25F"},
      {"Cookie", std::string("dfid=DFID9; KUGOU_API_MID=") + kTestMid + "; kg_mid=" + kTestMid +
                     "; kg_dfid=DFID9; token=tok; userid=123"},
      {"x-router", "complexsearch.kugou.com"},
  };
  EXPECT_EQ(got.headers, expected);
}

TEST(SendRequestWire, LoggedOutPostAsTheServiceSeesIt) {
  RawFakeService raw;
  auto client = test::make_test_client(raw.base_url());
  KugouRequest r = get("/v1/post");
  r.base = HostRole::risk_service;
  r.method = HttpMethod::post;
  r.body = nlohmann::json{{"z", 1}, {"a", "中"}};
  ASSERT_TRUE(send_request(r, *client));

  FakeRequest got = raw.requests().at(0);
  EXPECT_TRUE(got.signature_ok);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.role, "riskservice");
  EXPECT_EQ(got.body, R"({"a":"中","z":1})");
  // When logged out, the query has no token or userid at all, while the cookie below still carries
  // them as an empty token and user id 0.
  EXPECT_EQ(got.raw_query, "appid=3116&clienttime=" + got.param("clienttime") +
                               "&clientver=11440&dfid=-&mid=" + kTestMid +
                               "&signature=" + got.param("signature") + "&uuid=-");
  const std::string ct = got.param("clienttime");
  // A body adds Content-Type and Content-Length at the end of the list, after the cookie. The
  // length counts the UTF-8 bytes, not the characters.
  const Headers expected = {
      {"Host", "127.0.0.1:" + std::to_string(raw.port())},
      {"User-Agent", kUserAgent},
      {"Accept", "*/*"},
      {"Accept-Encoding", "gzip"},
      {"dfid", "-"},
      {"mid", kTestMid},
      {"clienttime", ct},
      {"kg-rc", "1"},
      {"kg-thash", "5d816a0"},
      {"kg-rec", "1"},
      {"kg-rf", "B9EDA08A64250DEFFBCADDEE00F8F25F"},
      {"Cookie", std::string("dfid=-; KUGOU_API_MID=") + kTestMid + "; kg_mid=" + kTestMid +
                     "; kg_dfid=-; token=; userid=0"},
      {"Content-Type", "application/json;charset=utf-8"},
      {"Content-Length", std::to_string(got.body.size())},
  };
  EXPECT_EQ(got.headers, expected);
}

TEST(SendRequestWire, TheRoutingFakeKeepsHeaderOrderOverAKeptAliveConnection) {
  FakeService fake;
  fake.route("POST", "gateway", "/v1/ordered", [](const FakeRequest&) {
    return FakeReply::json({{"error_code", 0}});
  });
  auto client = test::make_test_client(fake.base_url());
  KugouRequest r = get("/v1/ordered");
  r.method = HttpMethod::post;
  // Extra headers must keep the order given here and go between the cookie and the content
  // headers.
  r.extra_headers = {{"x-router", "openapi.kugou.com"}, {"kg-tid", "255"}};
  r.body = nlohmann::json{{"b", 1}, {"a", 2}};
  // Three in a row share one connection; each is recorded with its own head.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_request(r, *client));
  ASSERT_EQ(fake.request_count(), 3u);
  // All three recorded requests are checked, so a header lost or reordered on a reused connection
  // would show, even if the first request was right.
  for (const auto& got : fake.requests()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : got.headers) names.push_back(name);
    const std::vector<std::string> expected = {
        "Host",       "User-Agent", "Accept",       "Accept-Encoding", "dfid",  "mid",
        "clienttime", "kg-rc",      "kg-thash",     "kg-rec",          "kg-rf", "Cookie",
        "x-router",   "kg-tid",     "Content-Type", "Content-Length"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(got.header("kg-tid"), "255");
    // The body is compared for every request, since a POST on a shared connection must not pick up
    // bytes of its neighbour.
    EXPECT_EQ(got.body, R"({"a":2,"b":1})");
    EXPECT_TRUE(got.signature_ok);
  }
}

TEST(SendRequestWire, GzipDecodedRedirectNotFollowedAnyStatusReturned) {
  RawFakeService raw;
  auto client = test::make_test_client(raw.base_url());
  const std::string json = R"({"status":1,"data":"压缩的回复"})";
  // Content-Length is the compressed size. The client must undo the gzip coding and return the
  // original text.
  raw.push(RawStep::raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                        std::to_string(gzip(json).size()) + "\r\nConnection: close\r\n\r\n" +
                        gzip(json)));
  // The target is a different port from the fake's, so following the redirect could not produce
  // the body "moved" that is expected below.
  raw.push(
      RawStep::raw("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
                   "Content-Length: 5\r\nConnection: close\r\n\r\nmoved"));
  raw.push(RawStep::reply(500, R"({"error":"busy"})"));
  // With value_or() a failed request shows up as a mismatch against "<error>" and the remaining
  // checks still run.
  EXPECT_EQ(send_request(get("/a"), *client).value_or("<error>"), json);
  EXPECT_EQ(send_request(get("/b"), *client).value_or("<error>"), "moved");
  EXPECT_EQ(send_request(get("/c"), *client).value_or("<error>"), R"({"error":"busy"})");
  // One request for each of the three calls: the redirect caused no second request, and the 500
  // reply was not retried.
  EXPECT_EQ(raw.request_count(), 3u);
}

TEST(SendRequestWire, TheFakeRechecksSignaturesAndKeys) {
  FakeService fake;
  // The request_key option makes the fake check the key parameter on this route, in addition to
  // the signature.
  fake.route("GET", "gateway", "/v5/url",
             [](const FakeRequest&) {
               return FakeReply::json({{"status", 1}});
             },
             {.request_key = true});
  auto client = test::make_test_client(fake.base_url());
  client->set_session("tok", "99", std::nullopt);
  auto r = get("/v5/url");
  r.params = {{"hash", "A1B2C3D4E5F60718293A4B5C6D7E8F90"}};
  r.add_key = true;
  ASSERT_TRUE(send_request(r, *client));
  // No route is registered for this path. The call still succeeds because send_request returns the
  // body whatever the status, and the fake checks the signature all the same.
  KugouRequest qr = get("/v2/qrcode");
  qr.base = HostRole::qr_login;
  // The signature mode must suit the host role. The same request is sent again below in standard
  // mode, and the fake counts that one as a mismatch.
  qr.sign_mode = SignMode::qr_login;
  ASSERT_TRUE(send_request(qr, *client));
  EXPECT_EQ(fake.signature_mismatches(), 0);
  EXPECT_EQ(fake.key_mismatches(), 0);
  EXPECT_EQ(fake.requests()[0].key_ok, true);

  // A wrong salt, a signature of its own and a key of its own are all caught.
  qr.sign_mode = SignMode::standard;
  ASSERT_TRUE(send_request(qr, *client));
  auto own = get("/v5/url");
  // Values that the caller supplies for signature and key reach the service as given.
  own.params = {{"signature", "0123"}, {"key", "0123"}};
  ASSERT_TRUE(send_request(own, *client));
  // The counts add up over the test: the QR request in the wrong mode and the request with its own
  // signature make 2. Only the latter went to the route that checks keys, which makes 1.
  EXPECT_EQ(fake.signature_mismatches(), 2);
  EXPECT_EQ(fake.key_mismatches(), 1);
}

TEST(SendRequestWire, ManyRequestsAtOnceThroughOneClient) {
  FakeService fake;
  fake.route("GET", "gateway", "/v1/echo", [](const FakeRequest& req) {
    return FakeReply::json({{"n", req.param("n")}});
  });
  auto client = test::make_test_client(fake.base_url());
  constexpr int kThreads = 16, kEach = 10;
  std::vector<std::future<int>> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      int right = 0;
      for (int i = 0; i < kEach; ++i) {
        auto r = get("/v1/echo");
        // The number is unique across threads because kEach is below 100: thread 3, request 7
        // sends 307. A reply delivered to the wrong caller would therefore not match.
        r.params["n"] = std::to_string(t * 100 + i);
        // Every third request is cancelled while it may be anywhere on its way.
        if (i % 3 == 2) {
          r.cancel.emplace();
          // The token is cancelled before send_request is called, so these requests must end in an
          // error. For ten requests they are i = 2, 5 and 8.
          r.cancel->cancel();
        }
        auto body = send_request(r, *client);
        if (i % 3 == 2) {
          right += body ? 0 : 1;
        } else {
          // Comparing the result with a string is true only if it holds a value and that value is
          // equal, so an error counts as wrong here.
          right += body == "{\"n\":\"" + std::to_string(t * 100 + i) + "\"}" ? 1 : 0;
        }
      }
      return right;
    }));
  }
  for (auto& w : workers) {
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    // Ten right per thread are seven echoed numbers and three cancelled requests.
    EXPECT_EQ(w.get(), kEach);
  }
  EXPECT_EQ(fake.signature_mismatches(), 0);
}

TEST(SendRequestRetry, TwoDroppedConnectionsThenSuccess) {
  RawFakeService raw;
  // Queued steps are used first, one per request; the default answers once they run out. The third
  // attempt is thus the first to get a reply.
  raw.push(RawStep::drop());
  raw.push(RawStep::drop());
  raw.set_default(RawStep::reply(200, R"({"third":true})"));
  auto client = test::make_test_client(raw.base_url());
  client->set_session("tok-secret", "123", std::string("t1-secret"));
  test::LogTap tap;

  auto body = send_request(get("/v1/retry"), *client);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, R"({"third":true})");
  EXPECT_EQ(raw.request_count(), 3u);
  auto warns = tap.warn_lines();
  // One line for each failed attempt; the attempt that succeeds logs nothing.
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_NE(warns[0].find("[WARN] 酷狗接口网络重试 (1/3) /v1/retry: 网络请求异常: "),
            std::string::npos)
      << warns[0];
  EXPECT_NE(warns[1].find("[WARN] 酷狗接口网络重试 (2/3) /v1/retry: 网络请求异常: "),
            std::string::npos)
      << warns[1];
  // Every attempt is the same request: same query, same signature and clienttime.
  auto reqs = raw.requests();
  // The first and third attempts are compared. Building the request anew for a retry could change
  // the time and with it the signature.
  EXPECT_EQ(reqs[0].raw_query, reqs[2].raw_query);
  EXPECT_EQ(reqs[0].header("clienttime"), reqs[2].header("clienttime"));
  // Nothing secret reached the log.
  const std::string log = tap.text();
  // The bare "?" catches a logged query string: the log may name the path but nothing after it.
  for (const char* secret : {"tok-secret", "t1-secret", "signature", "?", "Cookie", kTestMid})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(SendRequestRetry, ThreeFailuresGiveTheLastErrorText) {
  RawFakeService raw;
  raw.set_default(RawStep::drop());
  auto client = test::make_test_client(raw.base_url());
  test::LogTap tap;
  auto body = send_request(get("/v1/down"), *client);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("网络请求异常: ")) << body.error();
  // The error must be longer than its prefix, so that the cause from the network layer is
  // included.
  EXPECT_GT(body.error().size(), std::string("网络请求异常: ").size());
  auto warns = tap.warn_lines();
  // The last failure is logged too, although no retry follows it, so three attempts give three
  // lines.
  ASSERT_EQ(warns.size(), 3u);
  // The caller receives the text of the third failure, the same as in the last log line.
  EXPECT_TRUE(warns[2].ends_with("酷狗接口网络重试 (3/3) /v1/down: " + body.error())) << warns[2];
  EXPECT_EQ(raw.request_count(), 3u);
}

TEST(SendRequestRetry, ShortBodyIsAReadFailure) {
  RawFakeService raw;
  // The head promises 100 bytes and 5 arrive. The head itself is complete, so this counts as a
  // failure to read the body and has its own error text and log wording.
  raw.set_default(RawStep::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"cut"));
  auto client = test::make_test_client(raw.base_url());
  test::LogTap tap;
  auto body = send_request(get("/v1/cut"), *client);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("读取响应字节失败: ")) << body.error();
  auto warns = tap.warn_lines();
  // A cut-off GET is tried three times, like a dropped connection.
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[0].find("酷狗接口读取重试 (1/3) /v1/cut: 读取响应字节失败: "), std::string::npos);
}

TEST(SendRequestRetry, PostIsRetriedOnlyWhenItNeverLeft) {
  // Dropped after the service read it: it may have acted, so one attempt only.
  RawFakeService raw;
  raw.set_default(RawStep::drop());
  auto client = test::make_test_client(raw.base_url());
  KugouRequest post = get("/v1/playlist/add");
  post.method = HttpMethod::post;
  post.body = nlohmann::json{{"name", "new list"}};
  test::LogTap tap;
  // The connection is dropped only after the request was read, so the client cannot know whether
  // the playlist was changed. That uncertainty rules out another attempt.
  auto dropped = send_request(post, *client);
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("网络请求异常: "));
  EXPECT_EQ(raw.request_count(), 1u);
  EXPECT_EQ(tap.warn_lines().size(), 1u);

  // Refused connections never reached anyone: all three attempts run.
  auto refused_client = test::make_test_client("http://127.0.0.1:" + std::to_string(closed_port()));
  test::LogTap tap2;
  auto refused = send_request(post, *refused_client);
  ASSERT_FALSE(refused);
  // No service exists to count requests here, so the warning lines stand for the attempts: three
  // lines, three attempts.
  EXPECT_EQ(tap2.warn_lines().size(), 3u);
}

TEST(SendRequestRetry, ATimedOutPostIsNotSentAgain) {
  FakeService fake;
  // Four stalls cover the whole test: one for the POST and three for the attempts of the GET.
  for (int i = 0; i < 4; ++i) fake.push_fault(FakeFault{.stall_head = true});
  HttpSettings quick;
  // The short limit ends a stalled attempt after 300 ms, so four timeouts stay quick.
  quick.total_timeout = std::chrono::milliseconds(300);
  auto client = test::make_test_client(fake.base_url(), nullptr, quick);
  test::LogTap tap;

  KugouRequest post = get("/v1/playlist/add");
  post.method = HttpMethod::post;
  post.body = nlohmann::json{{"song", "x"}};
  auto added = send_request(post, *client);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("网络请求异常: ")) << added.error();
  // A timeout leaves the same doubt as a dropped connection: the request was delivered, and only
  // the answer is missing.
  EXPECT_EQ(fake.request_count(), 1u);  // the service may have added it: never twice
  EXPECT_EQ(tap.warn_lines().size(), 1u);

  // A GET that times out is tried three times.
  auto got = send_request(get("/v1/list"), *client);
  ASSERT_FALSE(got);
  // The count includes the POST: 1 plus the three GET attempts.
  EXPECT_EQ(fake.request_count(), 4u);
  fake.release_stalls();
}

TEST(SendRequestCancel, BeforeAnAttempt) {
  FakeService fake;
  auto client = test::make_test_client(fake.base_url());
  auto r = get("/v1/x");
  // The token is optional and absent by default; it has to be created before it can be cancelled.
  // The test keeps the request, so it can cancel through the same object while another thread
  // sends.
  r.cancel.emplace();
  r.cancel->cancel();
  test::LogTap tap;
  EXPECT_EQ(send_request(r, *client).error(), "请求已被取消");
  // The cancel is noticed before anything is sent, and it is not logged as a failed attempt.
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(tap.warn_lines().empty());
}

TEST(SendRequestCancel, DuringTheBackoffWait) {
  RawFakeService raw;
  raw.set_default(RawStep::drop());
  // The test does not advance this clock, so the back-off cannot run out by itself and the cancel
  // is what ends the wait.
  auto clock = std::make_shared<runtime::ManualClock>();
  auto client = test::make_test_client(raw.base_url(), clock);
  auto r = get("/v1/x");
  r.cancel.emplace();
  test::LogTap tap;
  auto result = start([&] { return send_request(r, *client); });
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));  // the first attempt failed; the back-off waits
  r.cancel->cancel();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // The text differs from the one for a cancel before an attempt, so it shows that the wait itself
  // was interrupted.
  EXPECT_EQ(result.get().error(), "请求在重试等待期间被取消");
  EXPECT_EQ(raw.request_count(), 1u);
  EXPECT_EQ(tap.warn_lines().size(), 1u);  // the failed attempt's line; none for the cancel
}

TEST(SendRequestCancel, WhileTheServerStallsBeforeTheHead) {
  FakeService fake;
  fake.push_fault(FakeFault{.stall_head = true});
  auto client = test::make_test_client(fake.base_url());
  auto r = get("/v1/x");
  r.cancel.emplace();
  test::LogTap tap;
  auto result = start([&] { return send_request(r, *client); });
  // The stall confirms that the service has the request and is withholding the head. Cancelling
  // sooner could hit the phase before the attempt and give another text.
  ASSERT_TRUE(fake.wait_for_stalls(1));
  auto cancelled_at = std::chrono::steady_clock::now();
  r.cancel->cancel();
  // The server would stall for a minute; the request must not wait for it.
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // The time is recorded for the test report and not checked; the 5 second wait above is the limit
  // that can fail.
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  ::testing::Test::RecordProperty(
      "cancel_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(result.get().error(), "请求已被新操作取消");
  EXPECT_TRUE(tap.warn_lines().empty());
  // A cancel is final: it leads to no second attempt, although a GET that fails on the network is
  // retried.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(SendRequestCancel, WhileTheBodyIsBeingRead) {
  FakeService fake;
  fake.route("GET", "gateway", "/v1/big", [](const FakeRequest&) {
    return FakeReply::json({{"data", std::string(4096, 'x')}});
  });
  // Here the head is sent and the body held back, so the client is caught in the reading phase.
  fake.push_fault(FakeFault{.stall_body = true});
  auto client = test::make_test_client(fake.base_url());
  auto r = get("/v1/big");
  r.cancel.emplace();
  test::LogTap tap;
  auto result = start([&] { return send_request(r, *client); });
  ASSERT_TRUE(fake.wait_for_stalls(1));
  // The head is on the wire; give the client a moment to read it before cancelling.
  std::this_thread::sleep_for(300ms);
  // The clock starts after the pause, so the recorded time covers only the reaction to the cancel.
  auto cancelled_at = std::chrono::steady_clock::now();
  r.cancel->cancel();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  ::testing::Test::RecordProperty(
      "cancel_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // This text belongs to the reading phase. If the head had not yet been read, the error would be
  // the one from the test above.
  EXPECT_EQ(result.get().error(), "响应读取已被新操作取消");
  EXPECT_TRUE(tap.warn_lines().empty());
}

TEST(SendRequestCancel, ACancelledRequestLeavesTheClientUsable) {
  FakeService fake;
  fake.route("GET", "gateway", "/v1/ok", [](const FakeRequest&) {
    return FakeReply::json({{"ok", 1}});
  });
  // The one fault stalls the first request; the next request on the same path gets the normal
  // answer.
  fake.push_fault(FakeFault{.stall_head = true});
  auto client = test::make_test_client(fake.base_url());
  auto r = get("/v1/ok");
  r.cancel.emplace();
  auto result = start([&] { return send_request(r, *client); });
  ASSERT_TRUE(fake.wait_for_stalls(1));
  r.cancel->cancel();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // The stalled reply has not been released at this point. The second request must succeed
  // regardless, so the cancelled transfer may not block the client or spoil its next result.
  EXPECT_EQ(send_request(get("/v1/ok"), *client).value_or(""), R"({"ok":1})");
  EXPECT_EQ(fake.signature_mismatches(), 0);
}

// An idle client's network thread sleeps until a caller wakes it: a request or the client's end
// after a long quiet spell is taken at once, not at the next hourly wake.
TEST(SendRequestWire, AClientLeftIdleAnswersAndClosesAtOnce) {
  FakeService fake;
  fake.route("GET", "gateway", "/v1/ok", [](const FakeRequest&) {
    return FakeReply::json({{"ok", 1}});
  });
  auto client = test::make_test_client(fake.base_url());
  // The first request puts the network thread to work, so the pause that follows tests a thread
  // that has gone idle after use and not one that has just started.
  EXPECT_EQ(send_request(get("/v1/ok"), *client).value_or(""), R"({"ok":1})");
  std::this_thread::sleep_for(1500ms);  // past the wait it takes while transfers run
  // The request runs on its own thread so that a missed wake-up shows as a failed wait after 10
  // seconds.
  auto again = start([&] { return send_request(get("/v1/ok"), *client); });
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(again.get().value_or(""), R"({"ok":1})");
  // The last request woke the network thread, so the client has to fall idle again before its end
  // is tested.
  std::this_thread::sleep_for(1500ms);
  // Dropping the pointer ends the client, which has to wake its sleeping network thread to finish.
  // The reset runs on another thread so that the time it takes can be limited.
  auto closed = std::async(std::launch::async, [&] { client.reset(); });
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace melvo::kugou
