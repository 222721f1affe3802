// tools/fake_service as a demo would run it: its first line is the base URL, and a client pointed
// there through MELVO_SERVICE_OVERRIDE's rule finds the catalogue.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "integration/kugou/client_fixture.h"
#include "kugou/reply.h"
#include "support/fake_service_catalogue.h"
#include "support/process.h"

namespace melvo::kugou {
namespace {

TEST(FakeServiceTool, PrintsItsUrlAndServesASongSearch) {
  test::Process tool(test::built_program("tools/fake_service/fake_service"), {"--port", "0"});
  auto line = tool.read_line();
  ASSERT_TRUE(line);
  ASSERT_TRUE(std::regex_match(*line, std::regex(R"(http://127\.0\.0\.1:[0-9]+)"))) << *line;
  auto config = apply_service_override(ServiceConfig::defaults(), *line);
  EXPECT_EQ(config.host(HostRole::gateway), *line + "/gateway");

  auto client = test::make_test_client(*line);
  KugouRequest search;
  search.path = "/v2/search/song";
  search.params = {{"keyword", "任何词"}, {"page", "1"}, {"pagesize", "4"}};
  auto reply = request_json(search, *client);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["data"]["lists"].size(), 4u);
  EXPECT_EQ((*reply)["data"]["lists"][0]["FileHash"], test::fake_catalogue()[0].hash);
  EXPECT_EQ((*reply)["data"]["total"], test::fake_catalogue().size());

  ::kill(tool.pid(), SIGTERM);
  EXPECT_EQ(tool.wait(), 0);
}

TEST(FakeServiceTool, RefusesABadPort) {
  test::Process tool(test::built_program("tools/fake_service/fake_service"), {"--port", "70000"});
  EXPECT_EQ(tool.wait(), 2);
}

}  // namespace
}  // namespace melvo::kugou
