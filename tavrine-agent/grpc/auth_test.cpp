/*
 * Exercises the token functions against real files in a fresh directory per test. The ApiToken
 * tests cover what creation leaves on disk and how the two readers treat links, blank files and
 * missing files; the AuthorizeRequest tests write a token file and vary the header or the file
 * between calls. The fallback test changes process-wide environment variables, so it must not run
 * alongside other code in the process that reads them.
 */
#include "tavrine-agent/grpc/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tavrine_agent::grpc::auth {
namespace {

using ::rpc::grpc::Code;

// Process id and test name keep parallel test processes apart. The constructor clears what an
// aborted earlier run with the same id may have left, and the destructor removes the tree again.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() /
           ("tavrine-auth-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  // Truncates an existing file, so a second write to the same name replaces the content. Parent
  // folders must exist already.
  std::filesystem::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path / name, std::ios::binary) << text;
    return path / name;
  }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ApiToken, CreateWritesLowerHexOwnerOnlyWithoutLineEnd) {
  TempDir dir;
  auto path = dir.path / "auth.token";
  // An old token is in place, so the test also shows that creation replaces an existing file.
  dir.write("auth.token", "old");
  auto token = create_api_token(path, 24);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->size(), 48u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(slurp(path), *token);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call on the same path must give new random text; a match would mean the old token was
  // reused.
  EXPECT_NE(*create_api_token(path, 24), *token);
  // Only the token is left behind; the temporary file went with the rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(ApiToken, CreateWithAGroupIsGroupReadable) {
  TempDir dir;
  auto path = dir.path / "auth.token";
  // The process's own group is used because changing a file to it needs no special rights.
  ASSERT_TRUE(create_api_token(path, 16, static_cast<unsigned>(::getgid())));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, ::getgid());
}

TEST(ApiToken, CreateReplacesALinkInsteadOfWritingThroughIt) {
  TempDir dir;
  auto victim = dir.write("victim", "keep");
  auto path = dir.path / "auth.token";
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(create_api_token(path, 16));
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  // Reading never follows a link either.
  std::filesystem::remove(path);
  // The link's target is a readable file holding "keep", so the read can fail only because of the
  // link.
  std::filesystem::create_symlink(victim, path);
  EXPECT_FALSE(read_api_token_file(path));
}

TEST(ApiToken, CreateInAMissingDirectoryFails) {
  TempDir dir;
  EXPECT_FALSE(create_api_token(dir.path / "none" / "auth.token", 24));
}

TEST(ApiToken, StrictReadStripsAndRefusesEmpty) {
  TempDir dir;
  // Blanks in front and CR LF behind are both stripped.
  EXPECT_EQ(*read_api_token_file(dir.write("a", "  abc\r\n")), "abc");
  auto blank = dir.write("b", " \t\n");
  auto e = read_api_token_file(blank);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Token file " + blank.string() + " is empty");
  // The bytes 0xff and 0xfe never occur in UTF-8, so this fails in read_whole before trimming.
  EXPECT_FALSE(read_api_token_file(dir.write("c", "\xff\xfe")));
  EXPECT_EQ(read_api_token_file(dir.path / "missing").error().kind,
            std::errc::no_such_file_or_directory);
}

// Walks one missing primary path through the fallback states: variable set with a file, variable
// set without a file, and variable unset. The fallback's own failures must not show; the message
// keeps naming the primary path.
TEST(ApiToken, LoadFallsBackOnlyForAMissingPrimary) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "pd" / "Tavrine");
  dir.write("pd/Tavrine/auth.token", "fallback\n");
  ::setenv("ProgramData", (dir.path / "pd").c_str(), 1);
  auto missing = dir.path / "missing";
  EXPECT_EQ(*load_api_token(missing), "fallback");
  // An empty primary never falls back.
  auto blank = dir.write("blank", "\n");
  EXPECT_EQ(load_api_token(blank).error().message, "Token file " + blank.string() + " is empty");
  EXPECT_EQ(*load_api_token(dir.write("good", "primary")), "primary");
  std::filesystem::remove(dir.path / "pd" / "Tavrine" / "auth.token");
  EXPECT_EQ(load_api_token(missing).error().message,
            "Token file " + missing.string() + " does not exist");
  ::unsetenv("ProgramData");
  // Relies on PROGRAMDATA being unset or holding no token, and on no service token at the default
  // path of the machine running the test.
  EXPECT_EQ(load_api_token(missing).error().message,
            "Token file " + missing.string() + " does not exist");
  // Without ProgramData the installed service's folder is still looked at.
  std::filesystem::create_directories(dir.path / "service" / "Tavrine");
  dir.write("service/Tavrine/auth.token", "service\n");
  ::setenv("PROGRAMDATA", (dir.path / "service").c_str(), 1);
  EXPECT_EQ(*load_api_token(missing), "service");
  ::unsetenv("PROGRAMDATA");
  // With both variables gone the fixed default remains. Only the path is compared; nothing is
  // read.
  EXPECT_EQ(fallback_token_path(), std::filesystem::path("/var/lib/Tavrine/auth.token"));
}

// Separates the two refusals: "missing" means the value could not be split into scheme and token,
// "wrong" means it could but one part did not match. The near misses are one character short, one
// too long, and equal in length with the final "f" turned into "0".
TEST(AuthorizeRequest, HeaderCases) {
  TempDir dir;
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto path = dir.write("auth.token", token + "\n");
  struct Case {
    // No value means the metadata carries no authorization entry at all.
    std::optional<std::string> value;
    std::optional<Code> code;  // nothing: authorized
    const char* message;
  } cases[] = {
      {"Bearer " + token, std::nullopt, ""},
      {"bearer " + token, std::nullopt, ""},
      {"BEARER " + token, std::nullopt, ""},
      {std::nullopt, Code::Unauthenticated, "bearer token missing"},
      {"Bearer", Code::Unauthenticated, "bearer token missing"},
      {"Bearer" + token, Code::Unauthenticated, "bearer token missing"},
      {"Bearer \x01" + token, Code::Unauthenticated, "bearer token missing"},
      {"Bearer  " + token, Code::Unauthenticated, "token wrong"},
      {"Bearer " + token + " ", Code::Unauthenticated, "token wrong"},
      {"Bearer ", Code::Unauthenticated, "token wrong"},
      {"Basic " + token, Code::Unauthenticated, "token wrong"},
      {"Bearerx " + token, Code::Unauthenticated, "token wrong"},
      {"Bearer " + token.substr(1), Code::Unauthenticated, "token wrong"},
      {"Bearer " + token + "0", Code::Unauthenticated, "token wrong"},
      {"Bearer " + token.substr(0, 31) + "0", Code::Unauthenticated, "token wrong"},
  };
  for (const auto& c : cases) {
    ::rpc::grpc::Metadata md = {{"x-other", "1"}};
    // An unrelated entry always comes first, so the lookup has to go by key.
    if (c.value) md.emplace_back("authorization", *c.value);
    auto r = authorize_request(md, path);
    SCOPED_TRACE(c.value.value_or("<none>"));
    if (!c.code) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->code, *c.code);
      EXPECT_EQ(r->message, c.message);
    }
  }
}

// The same header is judged against changing file content: accepted, refused after a rewrite, and
// answered with Internal once the file is blank or gone.
TEST(AuthorizeRequest, ReadsTheFileOnEveryCall) {
  TempDir dir;
  auto path = dir.write("auth.token", "first-token-0123");
  ::rpc::grpc::Metadata md = {{"authorization", "Bearer first-token-0123"}};
  EXPECT_FALSE(authorize_request(md, path));
  // As long as the first token, so the refusal comes from the content and not from the length.
  dir.write("auth.token", "second-token-012");
  EXPECT_EQ(authorize_request(md, path)->message, "token wrong");
  for (const char* content : {"", " \n"}) {
    dir.write("auth.token", content);
    auto r = authorize_request(md, path);
    EXPECT_EQ(r->code, Code::Internal);
    EXPECT_EQ(r->message, "token file not found");
  }
  std::filesystem::remove(path);
  EXPECT_EQ(authorize_request(md, path)->message, "token file not found");
}

}  // namespace
}  // namespace tavrine_agent::grpc::auth
