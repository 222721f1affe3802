// tools/fake_service as a demo would run it: its first line is the base URL, a client pointed
// there through MELVO_SERVICE_OVERRIDE's rule finds the catalogue, and --log writes down what
// it was sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>

#include "integration/kugou/client_fixture.h"
#include "kugou/reply.h"
#include "kugou/request.h"
#include "support/fake_service_catalogue.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace melvo::kugou {
namespace {

// Port 0 lets the system choose a free port, so the printed line is the only way to learn the
// address. Everything after it depends on that first read.
TEST(FakeServiceTool, PrintsItsUrlAndServesASongSearch) {
  test::Process tool(test::built_program("tools/fake_service/fake_service"), {"--port", "0"});
  auto line = tool.read_line();
  ASSERT_TRUE(line);
  // regex_match needs the whole line to fit, so any text before or after the URL fails.
  ASSERT_TRUE(std::regex_match(*line, std::regex(R"(http://127\.0\.0\.1:[0-9]+)"))) << *line;
  // An override keeps the roles apart by path: the gateway becomes the base URL followed by
  // /gateway.
  auto config = apply_service_override(ServiceConfig::defaults(), *line);
  EXPECT_EQ(config.host(HostRole::gateway), *line + "/gateway");

  auto client = test::make_test_client(*line);
  KugouRequest search;
  search.path = "/v2/search/song";
  search.params = {{"keyword", "任何词"}, {"page", "1"}, {"pagesize", "4"}};
  auto reply = request_json(search, *client);
  ASSERT_TRUE(reply) << reply.error();
  // The page holds the 4 songs asked for, starting with the catalogue's first, while the total
  // below counts the whole catalogue.
  EXPECT_EQ((*reply)["data"]["lists"].size(), 4u);
  EXPECT_EQ((*reply)["data"]["lists"][0]["FileHash"], test::fake_catalogue()[0].hash);
  EXPECT_EQ((*reply)["data"]["total"], test::fake_catalogue().size());

  ::kill(tool.pid(), SIGTERM);
  // SIGTERM must end the tool with status 0, as an ordinary stop.
  EXPECT_EQ(tool.wait(), 0);
}

// One POST to an unknown route is sent, the tool is stopped, and its log is read back and compared
// with what the client should have put on the wire.
TEST(FakeServiceTool, LogsEveryRequestWithItsHeadersInOrder) {
  test::TempDir dir;
  const auto log = dir / "requests.jsonl";
  test::Process tool(test::built_program("tools/fake_service/fake_service"),
                     {"--log", log.string(), "--port", "0"});
  auto line = tool.read_line();
  ASSERT_TRUE(line);
  auto client = test::make_test_client(*line);
  KugouRequest post;
  post.method = HttpMethod::post;
  post.path = "/v1/not/a/route";
  post.params = {{"keyword", "晴 天"}};
  post.extra_headers = {{"x-router", "openapi.kugou.com"}};
  post.body = nlohmann::json{{"k", "中"}};
  ASSERT_TRUE(send_request(post, *client));  // a 404 is still a reply, and still logged

  ::kill(tool.pid(), SIGTERM);
  // The log is read only after the tool has ended, so no write can still be under way.
  EXPECT_EQ(tool.wait(), 0);
  auto text = test::read_file(log);
  // Exactly one newline means one entry, which lets the whole text be parsed as a single JSON
  // value below.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  auto entry = nlohmann::json::parse(text);
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["role"], "gateway");
  EXPECT_EQ(entry["path"], "/v1/not/a/route");
  EXPECT_EQ(entry["body"], R"({"k":"中"})");
  std::vector<std::string> keys;
  // Queries and headers are logged as arrays of name and value pairs, which keeps their order;
  // q[0] is the name. The test set only "keyword", and the client added the other seven.
  for (const auto& q : entry["query"]) keys.push_back(q[0]);
  EXPECT_EQ(keys, (std::vector<std::string>{"appid", "clienttime", "clientver", "dfid", "keyword",
                                            "mid", "signature", "uuid"}));
  // Index 4 is "keyword" in the list above. The value is logged decoded, with its space and its
  // Chinese characters.
  EXPECT_EQ(entry["query"][4][1], "晴 天");
  std::vector<std::string> names;
  for (const auto& h : entry["headers"]) names.push_back(h[0]);
  const std::vector<std::string> sent = {"dfid",     "mid",         "clienttime", "kg-rc",
                                         "kg-thash", "kg-rec",      "kg-rf",      "Cookie",
                                         "x-router", "Content-Type"};
  // Other headers may stand before or after these, so the comparison starts at "dfid" and covers
  // the next ten names without a gap.
  auto first = std::find(names.begin(), names.end(), "dfid");
  // If "dfid" is missing, or too few names follow it, the range built below would run past the end
  // of the vector. This stops the test first.
  ASSERT_GE(names.end() - first, static_cast<long>(sent.size()));
  EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(sent.size())), sent);
}

// Bad arguments end with status 2: a port above 65535, or --log without a value. A well-formed
// --log whose file can't be created ends with 1.
TEST(FakeServiceTool, RefusesABadPortOrLog) {
  const auto program = test::built_program("tools/fake_service/fake_service");
  test::Process port(program, {"--port", "70000"});
  EXPECT_EQ(port.wait(), 2);
  test::Process no_file(program, {"--log"});
  EXPECT_EQ(no_file.wait(), 2);
  test::Process bad_folder(program, {"--log", "/nonexistent/folder/log.jsonl"});
  EXPECT_EQ(bad_folder.wait(), 1);
}

}  // namespace
}  // namespace melvo::kugou
