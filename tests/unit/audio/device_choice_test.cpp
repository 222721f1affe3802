#include <gtest/gtest.h>

#include "audio/device_choice.h"
#include "audio/devices.h"
#include "audio/simulated_backend.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/temp_dir.h"

namespace melvo::audio {
namespace {

TEST(SetAudioDevice, StoresTheChoiceThenAppliesIt) {
  test::TempDir dir;
  auto db = storage::Database::open_file(dir / "melvo.db");
  ASSERT_TRUE(db) << db.error();
  auto catalog = std::make_shared<FixedDeviceCatalog>();
  catalog->add({"sink-a", "A"});
  auto clock = runtime::real_clock();
  auto backend = std::make_unique<SimulatedBackend>(clock);
  auto* sim = backend.get();
  AudioEngine engine(std::move(backend), catalog, std::make_shared<RecordingTransportControls>(),
                     clock);

  ASSERT_TRUE(set_audio_device(engine, **db, "sink-a"));
  EXPECT_EQ(storage::kv_get(**db, "audio_device_id"), "sink-a");
  EXPECT_EQ(sim->output_device()->id(), "sink-a");

  ASSERT_TRUE(set_audio_device(engine, **db, std::nullopt));
  EXPECT_EQ(storage::kv_get(**db, "audio_device_id"), "");
  EXPECT_FALSE(sim->output_device());

  // An unplugged device is stored all the same, and playback falls back to the default.
  ASSERT_TRUE(set_audio_device(engine, **db, "usb-gone"));
  EXPECT_EQ(storage::kv_get(**db, "audio_device_id"), "usb-gone");
  EXPECT_FALSE(sim->output_device());

  // A device that cannot be set keeps the new setting for the next start.
  sim->fail(SimulatedBackend::Op::set_output_device, "busy");
  auto failed = set_audio_device(engine, **db, "sink-a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "绑定音频设备失败: busy");
  EXPECT_EQ(storage::kv_get(**db, "audio_device_id"), "sink-a");
}

}  // namespace
}  // namespace melvo::audio
