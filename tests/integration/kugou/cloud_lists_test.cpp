// The cloud-list calls against the fake's in-memory store: login guards, what each edit sends,
// a whole round from creating a list to deleting it (the deletion encrypted both ways, readable
// to the fake because the client's random source is a fixed one), and the deletion's replies.
#include "kugou/endpoints/cloud_lists.h"

#include <gtest/gtest.h>

#include "integration/kugou/catalogue_rig.h"
#include "kugou/client.h"
#include "kugou/crypto.h"
#include "support/fake_service_signing.h"

namespace melvo::kugou {
namespace {

using nlohmann::json;

const std::vector<std::string> kCloudPaths = {
    "/v7/get_all_list", "/v4/get_list_all_file_v3",       "/cloudlist.service/v6/add_song",
    "/v4/delete_songs", "/cloudlist.service/v5/add_list", "/v2/delete_list"};

FavoriteSong song(std::optional<std::string> album_id = std::nullopt,
                  std::optional<std::int64_t> album_audio_id = std::nullopt) {
  return FavoriteSong{"0A1B2C3D4E5F60718293A4B5C6D7E8F9", "晨光", "林间乐队", std::move(album_id),
                      album_audio_id};
}

// A rig whose client draws its random bytes from a fixed source; the fake gets the key text of
// the first deletion.
struct FixedRig : test::CatalogueRig {
  FixedRig() : test::CatalogueRig(nullptr, std::make_shared<FixedRandomSource>("delete")) {
    FixedRandomSource mirror("delete");
    cloud.set_delete_key(random_key_string(6, mirror));
  }
};

TEST(CloudLists, SignedOutTheGuardedCallsSendNothing) {
  for (const char* userid : {"0", "42a", "-5", ""}) {
    test::CatalogueRig rig;
    rig.client->set_session(*userid ? "tok-1" : "", userid, std::nullopt);
    EXPECT_EQ(get_user_playlists(*rig.client, 1, 20).error(), "请先登录账号") << userid;
    EXPECT_EQ(favorite_song(*rig.client, 1, song()).error(), "请先登录后再收藏歌曲");
    EXPECT_EQ(create_or_collect_playlist(*rig.client, {.name = "x"}).error(), "请先登录账号");
    EXPECT_EQ(delete_playlist(*rig.client, 2).error(), "请先登录账号");
    EXPECT_EQ(rig.fake.request_count(), 0u) << userid;
  }
  // A token without a user id is signed out too.
  test::CatalogueRig rig;
  rig.client->set_session("", "10086", std::nullopt);
  EXPECT_EQ(get_user_playlists(*rig.client, 1, 20).error(), "请先登录账号");
  EXPECT_EQ(rig.fake.request_count(), 0u);
}

TEST(CloudLists, TheUnguardedCallsSendWhatTheSessionHolds) {
  test::CatalogueRig rig;
  auto tracks = get_user_playlist_tracks(*rig.client, 2, 0, 0);
  ASSERT_TRUE(tracks) << tracks.error();
  auto removed = remove_playlist_song(*rig.client, 2, 880025);
  ASSERT_TRUE(removed) << removed.error();
  auto t = rig.last("/v4/get_list_all_file_v3");
  EXPECT_EQ(t.body,
            R"({"allplatform":1,"area_code":1,"listid":2,"page":1,"pagesize":1,"show_cover":1,)"
            R"("token":"","type":0,"userid":"0"})");
  auto r = rig.last("/v4/delete_songs");
  EXPECT_EQ(
      r.body,
      R"({"data":[{"fileid":880025}],"list_ver":0,"listid":2,"token":"","type":0,"userid":0})");
  for (const auto& sent : {t, r}) {
    EXPECT_EQ(test::extra_header_names(sent), std::vector<std::string>{"x-router"});
    EXPECT_EQ(sent.header("x-router"), "cloudlist.service.kugou.com");
    EXPECT_TRUE(test::own_params(sent).empty());
  }
  // The stored user id text goes out as it stands in the tracks body.
  rig.client->set_session("tok-1", "+4242", std::nullopt);
  ASSERT_TRUE(get_user_playlist_tracks(*rig.client, -7, 3, 1000));
  EXPECT_EQ(rig.last("/v4/get_list_all_file_v3").body,
            R"({"allplatform":1,"area_code":1,"listid":-7,"page":3,"pagesize":300,"show_cover":1,)"
            R"("token":"tok-1","type":0,"userid":"+4242"})");
}

TEST(CloudLists, ListsRequestAndItsClamps) {
  test::CatalogueRig rig;
  rig.sign_in("+10086");
  auto lists = get_user_playlists(*rig.client, 0, 80);
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_EQ((*lists)["data"]["info"].size(), 4u);
  EXPECT_EQ((*lists)["data"]["info"][0]["name"], "我喜欢");
  auto r = rig.last("/v7/get_all_list");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(test::extra_header_names(r), std::vector<std::string>{"x-router"});
  // The user id goes out as a number, without its sign, in the query as in the body.
  EXPECT_EQ(test::own_params(r), (std::map<std::string, std::string>{
                                     {"plat", "1"}, {"token", "tok-1"}, {"userid", "10086"}}));
  EXPECT_EQ(r.body,
            R"({"page":1,"pagesize":50,"token":"tok-1","total_ver":979,"type":2,"userid":10086})");
  // Not cached: a second call asks again.
  ASSERT_TRUE(get_user_playlists(*rig.client, 0, 80));
  EXPECT_EQ(rig.sent("/v7/get_all_list").size(), 2u);
}

TEST(CloudLists, CreateAddListRemoveAndDeleteOnTheStore) {
  FixedRig rig;
  rig.sign_in("+10086");
  auto created = create_or_collect_playlist(*rig.client, {.name = "  晨跑  "});
  ASSERT_TRUE(created) << created.error();
  const std::int64_t listid = (*created)["data"]["listid"];
  auto c = rig.last("/cloudlist.service/v5/add_list");
  EXPECT_TRUE(test::extra_header_names(c).empty());
  auto query = test::own_params(c);
  EXPECT_EQ(query["last_area"], "gztx");
  EXPECT_EQ(query["userid"], "10086");
  EXPECT_EQ(query["token"], "tok-1");
  EXPECT_NEAR(std::stod(query["last_time"]), static_cast<double>(unix_time_secs()), 60);
  EXPECT_EQ(query.size(), 4u);
  EXPECT_EQ(c.body,
            R"({"from_shupinmv":0,"is_pri":0,"list_create_gid":"","list_create_listid":0,)"
            R"("list_create_userid":10086,"name":"晨跑","source":1,"token":"tok-1","total_ver":0,)"
            R"("type":0,"userid":10086})");

  auto added = favorite_song(*rig.client, listid, song("960001", 600000001));
  ASSERT_TRUE(added) << added.error();
  auto a = rig.last("/cloudlist.service/v6/add_song");
  EXPECT_TRUE(test::extra_header_names(a).empty());
  EXPECT_EQ(test::own_params(a).size(), 4u);
  EXPECT_EQ(a.body,
            R"({"data":[{"album_id":960001,"bitrate":0,"hash":"0A1B2C3D4E5F60718293A4B5C6D7E8F9",)"
            R"("mixsongid":600000001,"name":"林间乐队 - 晨光","number":1,"size":0,"sort":0,)"
            R"("timelen":0}],"list_ver":0,"listid":)" +
                std::to_string(listid) +
                R"(,"scene":"false;null","slow_upload":1,"token":"tok-1","type":0,)"
                R"("userid":10086})");

  auto tracks = get_user_playlist_tracks(*rig.client, listid, 1, 300);
  ASSERT_TRUE(tracks) << tracks.error();
  ASSERT_EQ((*tracks)["data"]["info"].size(), 1u);
  const json& entry = (*tracks)["data"]["info"][0];
  EXPECT_EQ(entry["name"], "林间乐队 - 晨光");
  ASSERT_TRUE(remove_playlist_song(*rig.client, listid, entry["fileid"]));
  EXPECT_TRUE(rig.cloud.songs(listid).empty());

  auto deleted = delete_playlist(*rig.client, listid);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, (json{{"status", 1}, {"error_code", 0}, {"data", {{"listid", listid}}}}));
  for (const auto& l : rig.cloud.lists()) EXPECT_NE(l["listid"], listid);
  auto lists = get_user_playlists(*rig.client, 1, 50);
  ASSERT_TRUE(lists);
  EXPECT_EQ((*lists)["data"]["info"].size(), 4u);  // the fixture's four, the new one gone

  // The deletion as the service sees it: the query's key and p, the body Base64 text.
  auto d = rig.last("/v2/delete_list");
  EXPECT_EQ(d.method, "POST");
  EXPECT_EQ(test::extra_header_names(d), std::vector<std::string>{"x-router"});
  EXPECT_EQ(d.header("Content-Type"), "text/plain;charset=utf-8");
  auto q = test::own_params(d);
  const std::string clienttime = d.param("clienttime");
  EXPECT_EQ(q["last_time"], clienttime);
  EXPECT_EQ(q["last_area"], "gztx");
  EXPECT_EQ(q["key"],
            test::fake_md5_hex("3116" + std::string(test::kFakeSignSalt) + "11440" + clienttime));
  EXPECT_EQ(q["p"].size(), 256u);
  EXPECT_EQ(q["p"].find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(d.body.size() % 4, 0u);
  EXPECT_EQ(rig.fake.signature_mismatches(), 0);
}

TEST(CloudLists, TheSongObjectOfAFavourite) {
  const struct {
    std::optional<std::string> album_id;
    std::optional<std::int64_t> album_audio_id;
    const char* sent;
  } cases[] = {
      {std::nullopt, std::nullopt, R"("album_id":0,)"},
      {"-12", 5, R"("album_id":-12,)"},
      {"+12", 5, R"("album_id":12,)"},
      {"12a", 5, R"("album_id":0,)"},
      {"", 5, R"("album_id":0,)"},
      {"9223372036854775808", 5, R"("album_id":0,)"},
  };
  for (const auto& c : cases) {
    test::CatalogueRig rig;
    rig.sign_in();
    ASSERT_TRUE(favorite_song(*rig.client, 2, song(c.album_id, c.album_audio_id)));
    std::string body = rig.last("/cloudlist.service/v6/add_song").body;
    EXPECT_NE(body.find(c.sent), std::string::npos) << body;
    EXPECT_NE(body.find(c.album_audio_id ? R"("mixsongid":5,)" : R"("mixsongid":0,)"),
              std::string::npos)
        << body;
  }
}

TEST(CloudLists, CollectingSendsNoQueryOfItsOwnAndTheGivenIds) {
  test::CatalogueRig rig;
  rig.sign_in("+10086");
  ASSERT_TRUE(create_or_collect_playlist(*rig.client, {.name = "通勤路上的轻音乐",
                                                       .list_type = 1,
                                                       .create_userid = 20000,
                                                       .create_listid = 3,
                                                       .create_gid = "collection_3_fixture_1"}));
  auto c = rig.last("/cloudlist.service/v5/add_list");
  // Only the defaults: the session's user id text as stored, no time or area.
  EXPECT_EQ(test::own_params(c),
            (std::map<std::string, std::string>{{"token", "tok-1"}, {"userid", "+10086"}}));
  EXPECT_EQ(c.body,
            R"({"from_shupinmv":0,"is_pri":0,"list_create_gid":"collection_3_fixture_1",)"
            R"("list_create_listid":3,"list_create_userid":20000,"name":"通勤路上的轻音乐",)"
            R"("source":1,"token":"tok-1","total_ver":0,"type":1,"userid":10086})");
  EXPECT_EQ(rig.cloud.lists().back()["list_create_gid"], "collection_3_fixture_1");
}

TEST(CloudLists, ADeletionReplyThatIsNeitherEncryptedNorJsonIsAFailure) {
  {
    FixedRig rig;
    rig.sign_in();
    rig.fake.push_fault({.path = "/gateway/v2/delete_list",
                         .status = 502,
                         .raw_body = "<html><body>Bad Gateway</body></html>"});
    auto html = delete_playlist(*rig.client, 2);
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error(), "歌单删除响应无法识别");
  }
  {
    // Decrypts to a text that is not JSON: the service's own short answer, kept.
    FixedRig rig;
    rig.sign_in();
    rig.cloud.set_delete_answer("ok");
    auto ok = delete_playlist(*rig.client, 2);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->dump(), R"({"raw":"ok","status":1})");
  }
  {
    // Plain JSON (what tools/fake_service answers, knowing no key) is taken as it is.
    test::CatalogueRig rig;
    rig.sign_in();
    auto plain = delete_playlist(*rig.client, 2);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ((*plain)["status"], 1);
  }
  {
    // The network failing is send_request's text; nothing is retried after a POST went out.
    test::CatalogueRig rig;
    rig.sign_in();
    rig.fake.push_fault({.path = "/gateway/v2/delete_list", .cut_after = 3});
    auto cut = delete_playlist(*rig.client, 2);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("读取响应字节失败: ")) << cut.error();
  }
}

}  // namespace
}  // namespace melvo::kugou
