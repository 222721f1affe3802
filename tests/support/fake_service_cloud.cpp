/*
 * Keeps a user's cloud lists and their songs in memory, so that a change made by one request shows
 * in the next. The constructor fills the state from a fixture and registers handlers that share
 * it; handlers, setters and getters hold its one mutex while they use it. The song routes look the
 * list up first and refuse an unknown one, and those that change songs recount afterwards.
 * Deleting a list stands apart: it removes nothing until a test calls set_delete_key, and from
 * then on reads an encrypted request and encrypts its answer.
 */
#include "support/fake_service_cloud.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/fake_fixtures.h"
#include "support/fake_service_signing.h"

namespace melvo::test {

namespace {

using nlohmann::json;

// Wraps `data` as a success. Callers pass nested braces, which the JSON library turns into an
// object because each inner pair starts with a string.
json ok(json data) {
  return json{{"status", 1}, {"error_code", 0}, {"data", std::move(data)}};
}

json no_such_list(std::int64_t listid) {
  return json{{"status", 0},
              {"error_code", kFakeNoSuchList},
              {"errmsg", "no such list " + std::to_string(listid)}};
}

// AES-128-CBC with key and IV from md5_hex(random key), as the service's register crypto is.
std::optional<std::string> aes128(bool encrypt, std::string_view in, std::string_view random_key) {
  // The digest is 32 hex digits, used as text and not as 16 raw bytes: the first 16 characters are
  // the key, the last 16 the IV.
  const std::string d = fake_md5_hex(random_key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes when encrypting, so 16 bytes in give 32 out; the spare 32 cover
  // that and the final block. The real length, n1 + n2, is set at the end.
  std::string out(in.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  bool good = EVP_CipherInit_ex(
                  ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(d.data()),
                  reinterpret_cast<const unsigned char*>(d.data() + 16), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                               reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  // Reached on success and on failure alike, since the chain above stops at the first failed call
  // without returning. When decrypting, a wrong key usually shows as bad padding in the final
  // step.
  EVP_CIPHER_CTX_free(ctx);
  if (!good) return std::nullopt;
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Gives nothing for empty text or a length that is not a multiple of 4, so an empty delete body is
// refused like a garbled one.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QUI=" returns 3, and taking off one for
  // the "=" leaves the two bytes "AB".
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

std::string fake_encrypt_delete_reply(std::string_view plain, std::string_view random_key) {
  auto c = aes128(true, plain, random_key);
  if (!c) throw std::runtime_error("fake service: AES-128-CBC failed");
  return *c;
}

// Held by a shared_ptr that each handler copies, so the lists live as long as the routes do. The
// methods here take no lock themselves; the caller must hold `mutex`, which is not recursive.
struct FakeCloudLists::State {
  mutable std::mutex mutex;  // guards everything below
  std::vector<json> lists;   // entries as get_all_list lists them, `count` kept up to date
  std::map<std::int64_t, std::vector<json>> songs;
  // Both counters are raised before use, so the first new list is 101 and the first new song
  // 990001.
  std::int64_t next_listid = 100;
  std::int64_t next_fileid = 990000;
  std::optional<std::string> delete_key;
  std::optional<std::string> delete_answer;

  // The pointer goes into the `lists` vector and is good only until an entry is added or erased.
  json* find(std::int64_t listid) {
    for (auto& l : lists)
      if (l["listid"] == listid) return &l;
    return nullptr;
  }
  // Must follow each change to a list's songs, as get_all_list sends the stored `count` as it is.
  void recount(std::int64_t listid) {
    if (json* l = find(listid)) (*l)["count"] = songs[listid].size();
  }
};

FakeCloudLists::FakeCloudLists(FakeService& fake) : state_(std::make_shared<State>()) {
  // Filled without the lock, because no route that could reach the state is registered yet. A list
  // with no entry under "tracks" starts without songs.
  const json& start = fixture("cloud_lists");
  for (const auto& l : start["lists"]["data"]["info"]) {
    state_->lists.push_back(l);
    const std::string id = std::to_string(l["listid"].get<std::int64_t>());
    if (start["tracks"].contains(id))
      state_->songs[l["listid"]] = start["tracks"][id]["data"]["info"].get<std::vector<json>>();
  }
  auto state = state_;

  fake.route("POST", "gateway", "/v7/get_all_list", [state](const FakeRequest& req) {
    json body = body_object(req.body);
    std::lock_guard lock(state->mutex);
    // The totals are taken from the full set before fixture_page cuts out the page asked for.
    json reply = ok({{"userid", kFakeCloudUserId},
                     {"list_count", state->lists.size()},
                     {"info", state->lists}});
    return FakeReply::json(fixture_page(reply, json::json_pointer("/data/info"),
                                        member_u64(body, "page"), member_u64(body, "pagesize")));
  });

  fake.route("POST", "gateway", "/v4/get_list_all_file_v3", [state](const FakeRequest& req) {
    json body = body_object(req.body);
    std::int64_t listid = member_i64(body, "listid");
    std::lock_guard lock(state->mutex);
    if (!state->find(listid)) return FakeReply::json(no_such_list(listid));
    json reply = ok({{"listid", listid},
                     {"count", state->songs[listid].size()},
                     {"info", state->songs[listid]}});
    return FakeReply::json(fixture_page(reply, json::json_pointer("/data/info"),
                                        member_u64(body, "page"), member_u64(body, "pagesize")));
  });

  fake.route("POST", "gateway", "/cloudlist.service/v6/add_song", [state](const FakeRequest& req) {
    json body = body_object(req.body);
    std::int64_t listid = member_i64(body, "listid");
    std::lock_guard lock(state->mutex);
    // Checked before songs[listid] is used, as that would create an entry for a list that does not
    // exist.
    if (!state->find(listid)) return FakeReply::json(no_such_list(listid));
    json added = json::array();
    if (body.contains("data") && body["data"].is_array()) {
      for (const auto& song : body["data"]) {
        // value() throws on anything but an object, so other elements are skipped and use up no
        // fileid.
        if (!song.is_object()) continue;
        json entry{{"fileid", ++state->next_fileid},
                   {"hash", song.value("hash", "")},
                   {"name", song.value("name", "")},
                   {"timelen", song.value("timelen", 0)},
                   {"album_id", std::to_string(member_i64(song, "album_id"))},
                   {"mixsongid", member_i64(song, "mixsongid")}};
        // Duplicates are not merged: the same hash sent twice becomes two entries with different
        // fileids.
        state->songs[listid].push_back(entry);
        added.push_back({{"fileid", entry["fileid"]}, {"hash", entry["hash"]}});
      }
    }
    state->recount(listid);
    return FakeReply::json(
        ok({{"listid", listid}, {"count", state->songs[listid].size()}, {"info", added}}));
  });

  fake.route("POST", "gateway", "/v4/delete_songs", [state](const FakeRequest& req) {
    json body = body_object(req.body);
    std::int64_t listid = member_i64(body, "listid");
    std::lock_guard lock(state->mutex);
    if (!state->find(listid)) return FakeReply::json(no_such_list(listid));
    auto& list = state->songs[listid];
    if (body.contains("data") && body["data"].is_array()) {
      for (const auto& gone : body["data"]) {
        // A non-object element counts as fileid 0, which no song added through add_song has. An id
        // that matches nothing is passed over and the reply is still a success.
        std::int64_t fileid = gone.is_object() ? member_i64(gone, "fileid") : 0;
        std::erase_if(list, [&](const json& s) { return s["fileid"] == fileid; });
      }
    }
    state->recount(listid);
    return FakeReply::json(ok({{"listid", listid}, {"count", list.size()}}));
  });

  fake.route("POST", "gateway", "/cloudlist.service/v5/add_list", [state](const FakeRequest& req) {
    json body = body_object(req.body);
    std::lock_guard lock(state->mutex);
    std::int64_t listid = ++state->next_listid;
    // A collected list (type 1) keeps the global id the request gave as list_create_gid. Any other
    // gets one built from the user and the new listid, ending in "_101_0" for list 101.
    const bool collected = member_u64(body, "type") == 1;
    std::string gid = body.value("list_create_gid", "");
    json entry{
        {"listid", listid},
        {"name", body.value("name", "")},
        {"count", 0},
        {"sort", state->lists.size() + 1},
        {"type", collected ? 1 : 0},
        {"pic", ""},
        {"global_collection_id", collected ? gid
                                           : "collection_3_" + std::to_string(kFakeCloudUserId) +
                                                 "_" + std::to_string(listid) + "_0"},
        {"list_create_gid", gid},
        {"list_create_userid", member_u64(body, "list_create_userid")},
        {"list_create_listid", member_i64(body, "list_create_listid")},
        {"is_def", 0}};
    state->lists.push_back(entry);
    state->songs[listid] = {};
    return FakeReply::json(ok(entry));
  });

  fake.route("POST", "gateway", "/v2/delete_list", [state](const FakeRequest& req) {
    std::lock_guard lock(state->mutex);
    // Without a key the body cannot be read, so the reply is a bare success and the lists stay as
    // they are.
    if (!state->delete_key) return FakeReply::json(ok(json::object()));
    const std::string& key = *state->delete_key;
    auto cipher = base64_decode(req.body);
    auto plain = cipher ? aes128(false, *cipher, key) : std::nullopt;
    // Parsing with exceptions off yields a discarded value for malformed text. That, like the null
    // used when decoding or decrypting failed, is not an object, so one check catches all three;
    // this refusal goes out unencrypted.
    json asked = plain ? json::parse(*plain, nullptr, false) : json();
    if (!asked.is_object()) return FakeReply::json({{"status", 0}, {"error_code", 400}});
    std::int64_t listid = member_i64(asked, "listid");
    json answer = no_such_list(listid);
    if (state->find(listid)) {
      std::erase_if(state->lists, [&](const json& l) { return l["listid"] == listid; });
      state->songs.erase(listid);
      answer = ok({{"listid", listid}});
    }
    // A set answer replaces only the text of the reply: the list has already been removed if it
    // existed. The request arrives as base64, but the reply is sent as raw cipher bytes.
    std::string text = state->delete_answer ? *state->delete_answer : answer.dump();
    return FakeReply::text(fake_encrypt_delete_reply(text, key), "application/octet-stream");
  });
}

// Has to be the same random key the client encrypts with, and set before its delete request
// arrives.
void FakeCloudLists::set_delete_key(std::string random_key) {
  std::lock_guard lock(state_->mutex);
  state_->delete_key = std::move(random_key);
}

// Has no effect until a delete key is set and the request decrypts; nullopt brings the computed
// answer back.
void FakeCloudLists::set_delete_answer(std::optional<std::string> plain) {
  std::lock_guard lock(state_->mutex);
  state_->delete_answer = std::move(plain);
}

std::vector<json> FakeCloudLists::lists() const {
  std::lock_guard lock(state_->mutex);
  return state_->lists;
}

// Returns a copy, so later requests do not alter it. Looking up with find adds no entry for an
// unknown list, which comes back empty just as a list without songs does.
std::vector<json> FakeCloudLists::songs(std::int64_t listid) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->songs.find(listid);
  return it == state_->songs.end() ? std::vector<json>{} : it->second;
}

// The local object is gone on return; the handlers' own copies of the shared_ptr keep the state
// alive.
void add_cloud_routes(FakeService& fake) {
  FakeCloudLists routes(fake);
}

}  // namespace melvo::test
