#include "kugou/client.h"
#include "storage/settings.h"

namespace melvo::kugou {

BuiltClient build_client(storage::Database& db, ServiceConfig config) {
  // A value that cannot be stored is generated again at the next start; this run uses it anyway.
  std::string guid;
  if (auto stored = storage::kv_get(db, "guid")) {
    guid = std::move(*stored);
  } else {
    guid = generate_guid();
    (void)storage::kv_set(db, "guid", guid);
  }
  std::string device_mac;
  if (auto stored = storage::kv_get(db, "device_mac")) {
    device_mac = std::move(*stored);
  } else {
    device_mac = generate_device_mac();
    (void)storage::kv_set(db, "device_mac", device_mac);
  }
  std::string dfid = storage::kv_get(db, "dfid").value_or(std::string());
  // Sent in every request's header and cookie: a stored text that could break them is dropped,
  // and the start-up task registers the device again.
  if (!is_usable_dfid(dfid)) dfid.clear();

  KugouClient::Parts parts;
  parts.identity = DeviceIdentity{guid, derive_mid(guid), std::move(device_mac)};
  parts.dfid = dfid;
  parts.config = std::move(config);
  return BuiltClient{std::make_shared<KugouClient>(std::move(parts)), std::move(dfid)};
}

}  // namespace melvo::kugou
