// The device identity through a real database file, as start-up builds the client.
#include <gtest/gtest.h>

#include "kugou/client.h"
#include "kugou/request.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/temp_dir.h"

namespace melvo::kugou {
namespace {

// Each block opens the same folder with its own database and client, so the second can know the
// first's identity only through what was stored.
TEST(DeviceIdentity, FirstStartStoresItAndTheSecondReadsItBack) {
  test::TempDir dir;
  std::string guid, mac, mid;
  {
    auto db = storage::open_database(dir.path());
    ASSERT_TRUE(db) << db.error();
    auto built = build_client(**db, ServiceConfig::defaults());
    ASSERT_TRUE(built.client);
    guid = built.client->guid();
    mac = built.client->device_mac();
    mid = built.client->mid();
    EXPECT_EQ(storage::kv_get(**db, "guid"), guid);
    EXPECT_EQ(storage::kv_get(**db, "device_mac"), mac);
    // These are the lengths of the usual text forms: 32 hex digits with 4 hyphens, and six pairs
    // with 5 separators.
    EXPECT_EQ(guid.size(), 36u);
    EXPECT_EQ(mac.size(), 17u);
    // The mid follows from the guid, so keeping the guid is enough to keep the mid the same across
    // starts.
    EXPECT_EQ(mid, derive_mid(guid));
    EXPECT_EQ(built.dfid, "");
    // Without a fingerprint the build result holds an empty string, but the client reads out "-"
    // in its place.
    EXPECT_EQ(built.client->read_dfid(), "-");
    EXPECT_FALSE(storage::kv_get(**db, "dfid"));  // nothing stored for the fingerprint
  }
  {
    auto db = storage::open_database(dir.path());
    ASSERT_TRUE(db) << db.error();
    // Written between the two starts, as if a fingerprint had been obtained meanwhile. The second
    // client must pick it up without changing the other identity values.
    ASSERT_TRUE(storage::kv_set(**db, "dfid", "1a2B3c"));
    auto built = build_client(**db, ServiceConfig::defaults());
    EXPECT_EQ(built.client->guid(), guid);
    EXPECT_EQ(built.client->device_mac(), mac);
    EXPECT_EQ(built.client->mid(), mid);
    EXPECT_EQ(built.dfid, "1a2B3c");
    EXPECT_EQ(built.client->read_dfid(), "1a2B3c");
  }
}

// A guid of "abc" is far from the 36 characters a first start makes, yet it is neither replaced
// nor refused, so an existing identity survives.
TEST(DeviceIdentity, StoredValuesAreUsedAsTheyStand) {
  test::TempDir dir;
  auto db = storage::open_database(dir.path());
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(storage::kv_set(**db, "guid", "abc"));
  ASSERT_TRUE(storage::kv_set(**db, "device_mac", "3a:1f:00:c2:9b:46"));
  auto built = build_client(**db, ServiceConfig::defaults().with_base("http://127.0.0.1:9"));
  // A fixed number pins the derivation itself. The first test compares with derive_mid and would
  // not notice if that function changed its result.
  EXPECT_EQ(built.client->mid(), "191415658344158766168031473277922803570");
  EXPECT_EQ(built.client->device_mac(), "3a:1f:00:c2:9b:46");
  EXPECT_EQ(built.client->config().host(HostRole::gateway), "http://127.0.0.1:9/gateway");
}

TEST(DeviceIdentity, AStoredFingerprintThatCouldBreakARequestCountsAsNone) {
  test::TempDir dir;
  auto db = storage::open_database(dir.path());
  ASSERT_TRUE(db) << db.error();
  // The values try a cookie separator, a space, a line break that would begin a new header, and
  // nothing at all. Each round overwrites the same key and builds a new client.
  for (const char* stored : {"ab; token=forged", "ab cd", "ab\r\nX: 1", ""}) {
    ASSERT_TRUE(storage::kv_set(**db, "dfid", stored));
    auto built = build_client(**db, ServiceConfig::defaults());
    EXPECT_EQ(built.dfid, "") << stored;  // so the start-up task registers the device again
    EXPECT_EQ(built.client->read_dfid(), "-");
  }
  // A client given one anyway sends nothing with it.
  KugouClient::Parts parts;
  // Filling Parts directly goes round the check in build_client, so this reaches the second one,
  // in prepare_request. There the bad value fails the request instead of being replaced by "-".
  parts.dfid = "ab; token=forged";
  KugouClient client(std::move(parts));
  KugouRequest request;
  request.path = "/v1/anything";
  auto prepared = prepare_request(request, client);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "设备指纹 dfid 含有非法字符");
}

}  // namespace
}  // namespace melvo::kugou
