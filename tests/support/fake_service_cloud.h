#pragma once
// The fake service's cloud lists: the signed-in user's playlists, kept in memory for the life of
// the fake and starting from fixtures/cloud_lists.json. Gateway routes:
//   POST /v7/get_all_list                   the lists, paged by the body's `page` and `pagesize`
//   POST /v4/get_list_all_file_v3           the songs of the body's `listid`, paged likewise
//   POST /cloudlist.service/v6/add_song     adds the body's songs (each gets a new `fileid`)
//   POST /v4/delete_songs                   removes the body's `fileid`s from `listid`
//   POST /cloudlist.service/v5/add_list     creates (`type` 0) or collects (`type` 1) a list
//   POST /v2/delete_list                    deletes a list (below)
// The fake does not check who asks: tests read what was sent from the recorded requests.
//
// The deletion is encrypted under a random key text that only the service's private key could
// recover from `p`, and the fake lacks that key. A test that gave the client a FixedRandomSource
// knows the key text and hands it over (set_delete_key): the fake then decrypts the body, deletes
// the list and answers encrypted, as the service does. Without it (tools/fake_service) the fake
// answers plain JSON and deletes nothing.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service.h"

namespace melvo::test {

inline constexpr std::uint64_t kFakeCloudUserId = 10086;
// The reply's error code for a list that is not there (not one of the program-wide classes).
inline constexpr int kFakeNoSuchList = 20001;

class FakeCloudLists {
 public:
  // Adds the routes; they keep the store alive after this object goes.
  explicit FakeCloudLists(FakeService& fake);

  // The 6-character random key text the next deletions were encrypted with.
  void set_delete_key(std::string random_key);
  // An answer the deletion sends encrypted in place of its JSON (e.g. "ok"); nothing: the JSON.
  void set_delete_answer(std::optional<std::string> plain);

  // The store as it stands: the list entries, and the songs of one list (empty when none).
  std::vector<nlohmann::json> lists() const;
  std::vector<nlohmann::json> songs(std::int64_t listid) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// For tools/fake_service.
void add_cloud_routes(FakeService& fake);

// The fake's own AES-128-CBC under md5_hex(random key text), as the service answers a deletion.
std::string fake_encrypt_delete_reply(std::string_view plain, std::string_view random_key);

}  // namespace melvo::test
