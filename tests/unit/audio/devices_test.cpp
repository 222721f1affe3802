/*
 * Checks how output devices are listed, written as JSON and applied, using a catalog in memory and
 * a simulated backend. A test fills the catalog, applies a device through the engine and then asks
 * the backend which device it holds. Log text and error prefixes are compared too, because they
 * tell the outcomes apart. The engine shares the rig's catalog, so devices added after the engine
 * is built are found.
 */
#include "audio/devices.h"

#include <gtest/gtest.h>

#include "audio/simulated_backend.h"
#include "unit/audio/log_capture.h"

namespace melvo::audio {
namespace {

struct Rig {
  std::shared_ptr<FixedDeviceCatalog> catalog = std::make_shared<FixedDeviceCatalog>();
  SimulatedBackend* backend = nullptr;
  std::shared_ptr<AudioEngine> engine;
  Rig() {
    auto clock = runtime::real_clock();
    auto b = std::make_unique<SimulatedBackend>(clock);
    // Taken before the move. The engine owns the backend, so this pointer is good only as long as
    // the engine lives.
    backend = b.get();
    engine = std::make_shared<AudioEngine>(std::move(b), catalog,
                                           std::make_shared<RecordingTransportControls>(), clock);
  }
};

TEST(AudioDevices, ListKeepsOrderMarksTheDefaultAndNamesTheNameless) {
  Rig rig;
  rig.catalog->add({"alsa_output.usb", "USB 耳机"});
  rig.catalog->add({"alsa_output.pci", std::nullopt});
  rig.catalog->set_default("alsa_output.pci");
  auto devices = list_audio_devices(*rig.catalog);
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, (std::vector<AudioDevice>{{"alsa_output.usb", "USB 耳机", false},
                                                {"alsa_output.pci", "未知音频设备", true}}));
  EXPECT_EQ(audio_devices_json(*devices),
            R"([{"id":"alsa_output.usb","name":"USB 耳机","is_default":false},)"
            R"({"id":"alsa_output.pci","name":"未知音频设备","is_default":true}])");

  // With no default known the list still succeeds; just the mark is missing.
  rig.catalog->set_default(std::nullopt);  // unreadable default: nobody is marked
  auto unmarked = list_audio_devices(*rig.catalog);
  ASSERT_TRUE(unmarked);
  for (const auto& d : *unmarked) EXPECT_FALSE(d.is_default);

  // An empty catalog is a valid empty list, unlike the failed query below, which is an error.
  FixedDeviceCatalog empty;  // no sound server
  ASSERT_TRUE(list_audio_devices(empty));
  EXPECT_TRUE(list_audio_devices(empty)->empty());
  EXPECT_EQ(audio_devices_json({}), "[]");

  rig.catalog->fail_list("monitor failed");
  EXPECT_EQ(list_audio_devices(*rig.catalog).error(), "查询设备列表失败: monitor failed");
}

// sink-a is bound again before each fallback, so an empty output device shows that it was cleared
// and not merely never set.
TEST(AudioDevices, ApplyFollowsTheDefaultFallsBackOrBinds) {
  Rig rig;
  rig.catalog->add({"sink-a", "A"});

  ASSERT_TRUE(apply_audio_device(*rig.engine, "sink-a"));
  ASSERT_TRUE(rig.backend->output_device());
  EXPECT_EQ(rig.backend->output_device()->id(), "sink-a");
  EXPECT_NE(test::logged_text().find("[INFO] 已切换音频输出设备: sink-a"), std::string::npos);

  ASSERT_TRUE(apply_audio_device(*rig.engine, std::nullopt));
  EXPECT_FALSE(rig.backend->output_device());
  EXPECT_NE(test::logged_text().find("[INFO] 音频输出设备已设为跟随系统默认"), std::string::npos);

  ASSERT_TRUE(apply_audio_device(*rig.engine, "sink-a"));
  ASSERT_TRUE(apply_audio_device(*rig.engine, std::string()));  // empty is the default too
  EXPECT_FALSE(rig.backend->output_device());

  ASSERT_TRUE(apply_audio_device(*rig.engine, "sink-a"));
  ASSERT_TRUE(apply_audio_device(*rig.engine, "unplugged"));  // not an error
  EXPECT_FALSE(rig.backend->output_device());
  EXPECT_NE(
      test::logged_text().find("[WARN] 指定音频设备无效或已拔出，自动回退系统默认设备: 设备不存在"),
      std::string::npos);
}

TEST(AudioDevices, ApplyReportsWhatCannotBeSet) {
  Rig rig;
  rig.catalog->add({"sink-a", "A"});
  // The failure stays on for the next three calls. They reach the same refusal by different ways,
  // binding, following the default and falling back, and the prefix names which.
  rig.backend->fail(SimulatedBackend::Op::set_output_device, "sink refused");
  EXPECT_EQ(apply_audio_device(*rig.engine, "sink-a").error(), "绑定音频设备失败: sink refused");
  EXPECT_EQ(apply_audio_device(*rig.engine, std::nullopt).error(),
            "设置默认音频设备失败: sink refused");
  EXPECT_EQ(apply_audio_device(*rig.engine, "gone").error(), "回退默认设备失败: sink refused");
  // The lookup comes before the backend is touched, so its error is reported although setting the
  // device would still fail.
  rig.catalog->fail_find("probe failed");
  EXPECT_EQ(apply_audio_device(*rig.engine, "sink-a").error(), "获取设备句柄失败: probe failed");
}

}  // namespace
}  // namespace melvo::audio
