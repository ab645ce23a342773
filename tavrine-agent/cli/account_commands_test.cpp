/*
 * Checks the account commands' readers and printed texts without an agent, a terminal or a
 * browser. Where a function takes an agent message, the test builds it by hand, and texts are
 * compared whole, so a changed blank or line break fails. The confirmation question reads from a
 * string stream and writes to a memory stream, which lets prompt and answer be checked together.
 * Input variants sit in tables of cases, with a trace naming the input that failed.
 */
#include "tavrine-agent/cli/account_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace tavrine_agent::cli {
namespace {

namespace av1 = ::proto::agent::v1;

TEST(LoginEvents, PendingBlockByTheEventsUrls) {
  EXPECT_EQ(format_user_code("ABCDEFGHI"), "ABC-DEF-GHI");
  // Eight characters: only a length of nine is split into groups of three.
  EXPECT_EQ(format_user_code("ABCDEFGH"), "ABCDEFGH");

  av1::LoginEvent ev;
  // The reference points into ev, so clearing a field through it further down changes the same
  // event. The views are unaffected, as login_event_view takes its event by value.
  auto& p = ev.event.emplace<av1::LoginEvent::kPending>();
  p.user_code = "ABCDEFGHI";
  p.verification_url = "https://l.example/device";
  p.verification_url_complete = "https://l.example/device?code=ABCDEFGHI";
  auto full = login_event_view(ev);
  EXPECT_EQ(login_pending_text(full),
            "\nDevice Authorization Required\n\n"
            "To complete authorization, visit this URL on your browser:\n"
            "https://l.example/device?code=ABCDEFGHI\n\n"
            "Or visit this URL and enter the code manually:\n"
            "https://l.example/device\nCode: ABC-DEF-GHI\n");
  p.verification_url_complete.reset();
  auto bare = login_event_view(ev);
  EXPECT_EQ(login_pending_text(bare),
            "\nDevice Authorization Required\n\n"
            "Please visit the following URL and enter the code:\n"
            "https://l.example/device\n\nCode: ABC-DEF-GHI\n");
}

TEST(LogoutConfirmation, AnswersPromptAndReplies) {
  struct Case {
    std::string input;
    bool yes;
  };
  // Blanks around the answer and letter case do not matter, but the word must match whole: "yeah"
  // is no. The last case has no line at all and must read as no, not as an error.
  const Case answers[] = {{"y\n", true},      {"Y\n", true},  {"yes\n", true}, {"YES\n", true},
                          {"  yes \n", true}, {"n\n", false}, {"no\n", false}, {"yeah\n", false},
                          {"\n", false},      {"", false}};
  for (const auto& c : answers) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* out = ::open_memstream(&buf, &len);
    auto r = ask_confirmation("Sure? [y/N]", in, out);
    // Closing comes first because open_memstream settles buf and len only on a flush or close; the
    // buffer is then the test's to free.
    std::fclose(out);
    EXPECT_EQ(std::string(buf, len), "Sure? [y/N] ");
    std::free(buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.yes);
  }
  EXPECT_EQ(logout_prompt_text("a@example.com"),
            "Are you sure you want to log out (a@example.com)? This device will be removed from "
            "all networks.");
  EXPECT_EQ(logout_prompt_text(std::nullopt),
            "Are you sure you want to log out? This device will be removed from all networks.");
  // An account that is present but empty still gets its brackets; only nullopt leaves them out.
  EXPECT_EQ(logout_prompt_text(std::string()),
            "Are you sure you want to log out ()? This device will be removed from all networks.");

  // With failed set, success tells a logout on this device only from one that changed nothing and
  // gets the --force hint; with both false the message stands alone.
  auto reply = [](bool success, bool failed, std::string message) {
    av1::LogoutResponse r;
    r.success = success;
    r.controller_delete_failed = failed;
    r.message = std::move(message);
    return r;
  };
  EXPECT_EQ(logout_result_text(reply(true, false, "")),
            "Logged out successfully. This device was removed from the controller.");
  EXPECT_EQ(logout_result_text(reply(true, true, "unreachable")),
            "Logged out on this device only.\nunreachable\nThis device stays in all its networks "
            "on the controller. Run `tavrine logout` again to remove it there.");
  EXPECT_EQ(logout_result_text(reply(false, true, "unreachable")).error(),
            "unreachable\nNothing was changed on this device. To log out on this device only, run: "
            "tavrine logout --force");
  EXPECT_EQ(logout_result_text(reply(false, false, "Agent is not running")).error(),
            "Agent is not running");
}

TEST(JoinReport, OutputAndWarningByCount) {
  EXPECT_EQ(join_report({}), "No network was joined.\n");
  EXPECT_EQ(join_report({"office"}), "Successfully joined network \"office\".\n");
  EXPECT_EQ(join_report({"a", "b"}), "Successfully joined 2 networks:\n  - \"a\"\n  - \"b\"\n");
  // The two counts choose singular or plural separately: 0 takes "networks", 1 takes "network".
  EXPECT_EQ(join_warning(1, 0),
            "Warning: 1 join key supplied but only 0 networks joined. Not all networks could be "
            "joined.\n");
  EXPECT_EQ(join_warning(3, 1),
            "Warning: 3 join keys supplied but only 1 network joined. Not all networks could be "
            "joined.\n");
}

TEST(ParseControllerNetworkUrl, IdentifierOrMessage) {
  constexpr std::string_view kNoId =
      "Network URL must contain a network ID (UUID). Expected format: controller://{uuid}";
  struct Case {
    std::string_view url;
    std::string_view id;
    std::string_view error;
  };
  const Case cases[] = {
      {"controller://0", "0", {}},
      {"CONTROLLER://AbC", "AbC", {}},
      {"controller:/abc", "abc", {}},
      {"controller:///abc", "abc", {}},
      {"controller://abc/def", "abc", {}},
      {"controller:abc", {}, kNoId},
      {"controller://", {}, kNoId},
      {"network://abc",
       {},
       "Network URL must use scheme 'controller'. Expected format: controller://{uuid}"},
      {"not a url", {}, "Invalid network URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_controller_network_url(c.url);
    // An empty id marks a case that must fail; its error text is compared instead.
    if (c.id.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.id);
    }
  }
}

}  // namespace
}  // namespace tavrine_agent::cli
