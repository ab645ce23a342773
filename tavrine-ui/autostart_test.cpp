/*
 * Checks the autostart entry against a real temporary folder, the Exec quoting against a table of
 * paths, and the tray icons by loading one for each listed state and comparing pixels.
 */
#include "tavrine-ui/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tavrine-ui/icons.hpp"

namespace tavrine_ui {
namespace {

TEST(Autostart, WritesReadsAndRemovesTheEntry) {
  char dir_template[] = "/tmp/tavrine-ui-autostart.XXXXXX";
  // mkdtemp replaces the X characters in place, so the template must be a writable array.
  ASSERT_TRUE(::mkdtemp(dir_template));
  std::filesystem::path dir = dir_template;
  auto entry = std::optional(dir / "autostart" / "tavrine-ui.desktop");

  EXPECT_FALSE(is_start_on_login_enabled(entry));
  EXPECT_FALSE(set_start_on_login(entry, false, "/usr/bin/tavrine_ui"));  // nothing to remove
  EXPECT_TRUE(set_start_on_login(entry, true, "/opt/my apps/tavrine_ui"));
  EXPECT_TRUE(set_start_on_login(entry, true, "/opt/my apps/tavrine_ui"));  // overwrites
  EXPECT_TRUE(is_start_on_login_enabled(entry));
  std::ifstream in(*entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Exec=\"/opt/my apps/tavrine_ui\"\n"), std::string::npos);
  // An empty program is fine here: removal returns before the path is looked at.
  EXPECT_TRUE(set_start_on_login(entry, false, {}));
  EXPECT_FALSE(is_start_on_login_enabled(entry));

  // A path that an entry cannot hold as it is is refused, and nothing is written.
  EXPECT_FALSE(set_start_on_login(entry, true, "/opt/a\nb/tavrine_ui"));
  // The byte 0xff never occurs in UTF-8, so this path fails the encoding check, while the one
  // above fails on its newline.
  EXPECT_FALSE(set_start_on_login(entry, true, std::string("/opt/\xff/tavrine_ui")));
  EXPECT_FALSE(std::filesystem::exists(*entry));
  std::filesystem::remove_all(dir);
}

TEST(Autostart, ExecValueEscapesAsTheDesktopEntryRulesSay) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;
  };
  // In the second case `%` is doubled and `$` gains two backslashes, one from each escaping pass;
  // the tab in the last case gives no value.
  Case cases[] = {
      {"/usr/bin/tavrine_ui", "\"/usr/bin/tavrine_ui\""},
      {"/opt/100%/$x`y\"z", "\"/opt/100%%/\\\\$x\\\\`y\\\\\"z\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/tab\there", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_value(c.path), c.exec) << c.path;
}

TEST(TrayIcons, EachStateDecodesToItsImage) {
  using K = TrayState::Kind;
  std::map<TrayImage, std::vector<std::uint8_t>> seen;
  for (K k : {K::Initializing, K::Ready, K::AgentNotRunning, K::ServiceUnreachable,
              K::UpdateAvailable, K::AuthorizationPending, K::LoginFailure, K::Error}) {
    auto icon = load_tray_icon(k);
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 256);
    EXPECT_EQ(icon->height, 256);
    // emplace keeps the first pixels stored for an image, so a later state that maps to the same
    // image is compared with them.
    auto [it, fresh] = seen.emplace(tray_image(k), icon->pixels);
    if (!fresh) {
      EXPECT_EQ(it->second, icon->pixels);
    }
  }
  // The eight states share three images, and the checks below need those to differ from one
  // another.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[TrayImage::Update], seen[TrayImage::Normal]);
  EXPECT_NE(seen[TrayImage::Update], seen[TrayImage::Attention]);
  EXPECT_NE(seen[TrayImage::Normal], seen[TrayImage::Attention]);
}

}  // namespace
}  // namespace tavrine_ui
