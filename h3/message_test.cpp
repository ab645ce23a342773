#include "h3/message.hpp"

#include <gtest/gtest.h>

namespace h3 {
namespace {

using Fields = std::vector<HeaderField>;

TEST(Message, RequestFieldsPutThePseudoHeadersFirstInOrder) {
  Request r;
  r.method = "CONNECT";
  r.scheme = "https";
  r.authority = "192.0.2.10:8443";
  r.path = "/signal";
  r.protocol = "connect-udp";
  r.headers.append("capsule-protocol", "?1");
  r.headers.append("user-agent", "tavrine-p2p/1.0.0-rc.5");
  auto f = request_fields(r);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Fields{{":method", "CONNECT"},
                        {":scheme", "https"},
                        {":authority", "192.0.2.10:8443"},
                        {":path", "/signal"},
                        {":protocol", "connect-udp"},
                        {"capsule-protocol", "?1"},
                        {"user-agent", "tavrine-p2p/1.0.0-rc.5"}}));
  auto back = parse_request(*f, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->protocol, "connect-udp");
  EXPECT_EQ(back->headers, r.headers);

  Request plain;
  plain.method = "CONNECT";
  plain.authority = "example.com:443";
  EXPECT_EQ(*request_fields(plain),
            (Fields{{":method", "CONNECT"}, {":authority", "example.com:443"}}));
}

TEST(Message, UnsendableMessagesAreRefused) {
  auto with = [](std::string name, std::string value) {
    Request r;
    r.method = "GET";
    r.scheme = "https";
    r.authority = "a";
    r.path = "/";
    r.headers.append(std::move(name), std::move(value));
    return r;
  };
  for (const auto& r :
       {with("Upper", "v"), with(":path", "v"), with("a b", "v"), with("x", "a\r\nb"),
        with("connection", "close"), with("te", "gzip"), with("", "v")})
    EXPECT_FALSE(request_fields(r)) << r.headers.fields()[0].name;
  EXPECT_TRUE(request_fields(with("te", "trailers")));
  EXPECT_FALSE(response_fields(Response{101, {}}));
  EXPECT_FALSE(response_fields(Response{600, {}}));
}

TEST(Message, MalformedRequestsAreStreamErrors) {
  const Fields get = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}};
  auto plus = [&](Fields extra) {
    Fields f = get;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
    bool extended = true;
  } cases[] = {
      {"no method", {{":scheme", "https"}, {":authority", "a"}, {":path", "/"}}},
      {"no path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}},
      {"empty path",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", ""}}},
      {"no authority", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}},
      {"pseudo after regular",
       {{":method", "GET"}, {"x", "1"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}},
      {"twice", plus({{":path", "/"}})},
      {"unknown pseudo", plus({{":foo", "1"}})},
      {"status in a request", plus({{":status", "200"}})},
      {"uppercase", plus({{"X-Up", "1"}})},
      {"connection-specific", plus({{"transfer-encoding", "chunked"}})},
      {"NUL in value", plus({{"x", std::string("a\0b", 3)}})},
      {"host differs", plus({{"host", "b"}})},
      {"CONNECT with path", {{":method", "CONNECT"}, {":authority", "a"}, {":path", "/"}}},
      {"CONNECT without authority", {{":method", "CONNECT"}}},
      {"protocol on GET", plus({{":protocol", "connect-udp"}})},
      {"extended without path",
       {{":method", "CONNECT"},
        {":protocol", "connect-udp"},
        {":scheme", "https"},
        {":authority", "a"}}},
      {"extended not announced",
       {{":method", "CONNECT"},
        {":protocol", "connect-udp"},
        {":scheme", "https"},
        {":authority", "a"},
        {":path", "/"}},
       false},
      {"bad content-length", plus({{"content-length", "12a"}})},
      {"content-lengths disagree", plus({{"content-length", "1"}, {"content-length", "2"}})},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.fields, c.extended);
    if (r) {
      auto n = content_length(r->headers);
      ASSERT_FALSE(n) << c.name;
      EXPECT_EQ(n.error().code, code::H3_MESSAGE_ERROR);
      continue;
    }
    EXPECT_EQ(r.error().scope, Violation::Scope::Stream) << c.name;
    EXPECT_EQ(r.error().code, code::H3_MESSAGE_ERROR) << c.name;
  }
  // Blanks around a value are passed on as they are.
  auto kept = parse_request(plus({{"x", " padded "}}), true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->headers.first("x"), " padded ");
}

TEST(Message, ResponsesNeedOneValidStatus) {
  EXPECT_EQ(parse_response({{":status", "204"}, {"x", "1"}})->status, 204);
  EXPECT_EQ(parse_response({{":status", "103"}})->status, 103);
  for (const Fields& f :
       {Fields{}, Fields{{":status", "20"}}, Fields{{":status", "2000"}},
        Fields{{":status", "099"}}, Fields{{":status", "abc"}}, Fields{{":status", "101"}},
        Fields{{":status", "200"}, {":status", "200"}}, Fields{{":status", "200"}, {":path", "/"}},
        Fields{{"x", "1"}, {":status", "200"}}})
    EXPECT_FALSE(parse_response(f));
}

}  // namespace
}  // namespace h3
