/*
 * Pins down the parsers and serializers of Proxy-QUIC-Forwarding and ECN-DSCP-Context-ID by value
 * and by exact error text. Each field has a table of accepted values, a table of refused ones and
 * a round trip in which serialized text is parsed again. The ECN-DSCP-Context-ID reader also runs
 * on a HeaderMap, where several field lines count as one List. A reworded message or a reordered
 * check in a parser shows up here as a failure.
 */
#include "masque-proto/header_fields.hpp"

#include <gtest/gtest.h>

namespace masque_proto {
namespace {

using Assignment = EcnDscpContextAssignment;

// Folds both outcomes into one string, so a value that parses by mistake shows up as "ok" against
// the expected error text.
std::string pqf_error_text(std::string_view value) {
  auto r = parse_proxy_quic_forwarding(value);
  return r ? std::string("ok") : r.error().message();
}

// An absent parameter and an empty one differ: without accept-transform the list is nullopt, while
// "" or blanks alone give a present list with no names. Names are trimmed around commas, and
// parameters with other keys leave no trace in the result.
TEST(ProxyQuicForwarding, ParsesTheBooleanAndItsParameters) {
  struct Case {
    const char* value;
    ProxyQuicForwarding want;
  } cases[] = {
      {"?1", {true, std::nullopt, std::nullopt}},
      {" \t?0", {false, std::nullopt, std::nullopt}},
      {"?1;transform=\"identity\"", {true, std::nullopt, "identity"}},
      {"?1; accept-transform=\" identity , other \"",
       {true, std::vector<std::string>{"identity", "other"}, std::nullopt}},
      {"?1;accept-transform=\"\"", {true, std::vector<std::string>{}, std::nullopt}},
      {"?1;accept-transform=\"  \"", {true, std::vector<std::string>{}, std::nullopt}},
      {"?1;other=:cGFk:", {true, std::nullopt, std::nullopt}},
      {"?1;x=1;x=-2.5;y=?0;z=Tok/en:1;w;*k=\"s\\\"q\\\\\" ;transform=\"a\\\"b\"",
       {true, std::nullopt, "a\"b"}},
  };
  for (const auto& c : cases) {
    auto r = parse_proxy_quic_forwarding(c.value);
    // Stops before the dereference below when parsing failed. The streamed error is evaluated only
    // on failure, so a good result is never asked for its error.
    ASSERT_TRUE(r) << c.value << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.value;
  }
}

// Check order matters where a value breaks two rules: a backslash as the last byte is reported as
// a bad escape, not as an unterminated string. A bare transform key counts as a non-String, and a
// repeated key is refused even when both values are equal.
TEST(ProxyQuicForwarding, RefusesMalformedValuesWithTheirTexts) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"", "Proxy-QUIC-Forwarding is a Boolean item: it starts '?1' or '?0'"},
      {"  ", "Proxy-QUIC-Forwarding is a Boolean item: it starts '?1' or '?0'"},
      {"?2", "Proxy-QUIC-Forwarding is a Boolean item: it starts '?1' or '?0'"},
      {"1", "Proxy-QUIC-Forwarding is a Boolean item: it starts '?1' or '?0'"},
      {"?1 x", "Proxy-QUIC-Forwarding: only parameters may follow the Boolean"},
      {"?1;", "Proxy-QUIC-Forwarding: a parameter starts with its (lowercase) key"},
      {"?1;Transform=\"a\"", "Proxy-QUIC-Forwarding: a parameter starts with its (lowercase) key"},
      {"?1;k=", "Proxy-QUIC-Forwarding: a parameter value that matches no bare-item form"},
      {"?1;k=(1)", "Proxy-QUIC-Forwarding: a parameter value that matches no bare-item form"},
      {"?1;k=\"a\\n\"",
       "Proxy-QUIC-Forwarding: a string escape that quotes neither quote nor backslash"},
      {"?1;k=\"a\\",
       "Proxy-QUIC-Forwarding: a string escape that quotes neither quote nor backslash"},
      {"?1;k=\"a\x01\"", "Proxy-QUIC-Forwarding: a string carries a byte outside field content"},
      {"?1;k=\"abc", "Proxy-QUIC-Forwarding: an unterminated string"},
      {"?1;other=:cGFk", "Proxy-QUIC-Forwarding: an unterminated byte sequence"},
      {"?1;k=?x", "Proxy-QUIC-Forwarding: a Boolean is '?0' or '?1'"},
      {"?1;transform=identity", "Proxy-QUIC-Forwarding: transform is a String"},
      {"?1;transform", "Proxy-QUIC-Forwarding: transform is a String"},
      {"?1;transform=\"identity\";transform=\"identity\"",
       "Proxy-QUIC-Forwarding: a parameter appears twice"},
      {"?1;accept-transform=identity", "Proxy-QUIC-Forwarding: accept-transform is a String"},
      {"?1;accept-transform=\"a,,b\"",
       "Proxy-QUIC-Forwarding: an accept-transform entry names no transform"},
      // The entry check runs before the repetition check.
      {"?1;accept-transform=\"a\";accept-transform=\"a,\"",
       "Proxy-QUIC-Forwarding: an accept-transform entry names no transform"},
      {"?1;accept-transform=\"a\";accept-transform=\"b\"",
       "Proxy-QUIC-Forwarding: a parameter appears twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(pqf_error_text(c.value), c.error) << c.value;
}

TEST(ProxyQuicForwarding, SerializesTheOfferAndRefusesBadNames) {
  std::vector<std::string> one{"identity"};
  auto offer = serialize_proxy_quic_forwarding(one);
  ASSERT_TRUE(offer);
  // The serializer writes a blank after the semicolon and joins names with a bare comma; the
  // parser takes this form and the tighter ones above.
  EXPECT_EQ(*offer, "?1; accept-transform=\"identity\"");
  auto back = parse_proxy_quic_forwarding(*offer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->accept_transform, one);

  std::vector<std::string> two{"identity", "x"};
  EXPECT_EQ(*serialize_proxy_quic_forwarding(two), "?1; accept-transform=\"identity,x\"");

  // An empty list is refused on the way out, although the parser accepts accept-transform="" on
  // the way in.
  EXPECT_EQ(serialize_proxy_quic_forwarding({}).error().kind,
            ProxyQuicForwardingError::Kind::OfferWithoutTransforms);
  for (std::string bad :
       {std::string(), std::string("a\"b"), std::string("a\\b"), std::string("caf\xc3\xa9")}) {
    // A good name stands first, so the check of the reported name proves that the error points at
    // the offending entry and not at the head of the list.
    std::vector<std::string> list{"ok", bad};
    auto e = serialize_proxy_quic_forwarding(list);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().kind, ProxyQuicForwardingError::Kind::UnserializableTransform);
    EXPECT_EQ(e.error().name, bad);
  }
}

// ---- ECN-DSCP-Context-ID --------------------------------------------------------------------

TEST(EcnDscpContextId, ParsesListsOfFiveIntegers) {
  // In each inner list the DSCP comes first and four more integers follow. Commas and blanks both
  // separate items, and -0 reads as 0. The last row holds both upper limits: DSCP 63 and the
  // largest 15-digit integer.
  struct Case {
    const char* value;
    std::vector<Assignment> want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"(10 0 5 7 9)", {{10, 0, 5, 7, 9}}},
      {"(10,0,5,7,9)", {{10, 0, 5, 7, 9}}},
      {"( 10 , 0 ,5, 7 9 )", {{10, 0, 5, 7, 9}}},
      {"(-0 1 3 5 7)", {{0, 1, 3, 5, 7}}},
      {"(46 1 3 5 7) \t, \t(0 11 13 15 17)  ", {{46, 1, 3, 5, 7}, {0, 11, 13, 15, 17}}},
      {"(63 999999999999999 3 5 7)", {{63, 999999999999999, 3, 5, 7}}},
  };
  for (const auto& c : cases) {
    auto r = parse_ecn_dscp_context_id(c.value);
    ASSERT_TRUE(r) << c.value << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.value;
  }
}

// Refused numbers sit just past the accepted limits: DSCP 64, and a 16-digit integer, which counts
// as a non-integer item. A tab is fine between inner lists but refused between the items of one.
TEST(EcnDscpContextId, RefusesEveryMalformedForm) {
  using K = EcnDscpContextIdError::Kind;
  // v is the number the error reports: the negative value itself, the item count, the DSCP or the
  // repeated context id. For example, (10 0 5 7) gives 4. A null text leaves the message
  // unchecked.
  struct Case {
    const char* value;
    K kind;
    std::int64_t v;
    const char* text;
  } cases[] = {
      {"10 0 5 7 9", K::Malformed, 0,
       "ECN-DSCP-Context-ID: each member of the List is an Inner List"},
      {"(10 0 5 7 9", K::Malformed, 0, "ECN-DSCP-Context-ID: unterminated inner list"},
      {"(10 0 5 7 ", K::Malformed, 0, "ECN-DSCP-Context-ID: unterminated inner list"},
      {"(;a)", K::Malformed, 0, "ECN-DSCP-Context-ID defines no parameters"},
      {"(10 ;a 0 5 7 9)", K::Malformed, 0, "ECN-DSCP-Context-ID defines no parameters"},
      {"(10,,0 5 7 9)", K::Malformed, 0,
       "ECN-DSCP-Context-ID: a comma between items with no item between"},
      {"(10 0 5 7 9,)", K::Malformed, 0,
       "ECN-DSCP-Context-ID: a comma between items with no item between"},
      {"(10 0 5 7 9,", K::Malformed, 0,
       "ECN-DSCP-Context-ID: a comma between items with no item between"},
      {"(10 0 5 7 9);x", K::Malformed, 0, "ECN-DSCP-Context-ID: expected ',' between inner lists"},
      {"(10 0 5 7 9) (1 3 5 7 11)", K::Malformed, 0,
       "ECN-DSCP-Context-ID: expected ',' between inner lists"},
      {"(10 0 5 7 9), ", K::Malformed, 0, "ECN-DSCP-Context-ID ends on ',': a member is missing"},
      {"(10 0 5 7 9),x", K::Malformed, 0,
       "ECN-DSCP-Context-ID: each member of the List is an Inner List"},
      {"(10 01 5 7 9)", K::NonIntegerItem, 0, nullptr},
      {"(10 0 5 7 a)", K::NonIntegerItem, 0, nullptr},
      {"(10 0 5 7 9a)", K::NonIntegerItem, 0, nullptr},
      {"(10 - 5 7 9)", K::NonIntegerItem, 0, nullptr},
      {"(10 0 5 7 1.5)", K::NonIntegerItem, 0, nullptr},
      {"(10 0 5 7 1000000000000000)", K::NonIntegerItem, 0, nullptr},
      {"(10 0\t5 7 9)", K::NonIntegerItem, 0, nullptr},
      {"(10 0 -5 7 9)", K::NegativeValue, -5, "ECN-DSCP-Context-ID: negative value -5"},
      {"(10 0 5 7)", K::WrongArity, 4, "ECN-DSCP-Context-ID: an inner list holds 4 items, not 5"},
      {"()", K::WrongArity, 0, nullptr},
      {"(10 0 5 7 9 11)", K::WrongArity, 6, nullptr},
      {"(64 0 5 7 9)", K::DscpOutOfRange, 64, "ECN-DSCP-Context-ID: DSCP 64 is above 63"},
      {"(10 0 5 7 9), (12 0 11 13 15)", K::DuplicateContextId, 0,
       "ECN-DSCP-Context-ID: context id 0 appears twice"},
      {"(10 3 5 5 9)", K::DuplicateContextId, 5, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_ecn_dscp_context_id(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().kind, c.kind) << c.value;
    // For these two kinds the 0 in the table is only a filler, so the number is not compared.
    if (c.kind != K::Malformed && c.kind != K::NonIntegerItem) {
      EXPECT_EQ(r.error().value, c.v) << c.value;
    }
    if (c.text) {
      EXPECT_EQ(r.error().message(), c.text) << c.value;
    }
  }
}

TEST(EcnDscpContextId, ReadsEveryFieldLineJoined) {
  // Without the field the reader returns no value at all, which differs from the empty List of a
  // field that is present but blank.
  HeaderMap none;
  EXPECT_FALSE(read_ecn_dscp_context_id_header(none).has_value());

  HeaderMap two;
  two.append("ecn-dscp-context-id", "(10 0 5 7 9)");
  // An unrelated field stands between the two lines to show that joining goes by name and keeps
  // arrival order.
  two.append("other", "x");
  two.append("ecn-dscp-context-id", "(12 1 11 13 15)");
  auto r = read_ecn_dscp_context_id_header(two);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(r->value(), (std::vector<Assignment>{{10, 0, 5, 7, 9}, {12, 1, 11, 13, 15}}));

  // Context ids must be distinct across the whole joined List: the third line reuses 0 from the
  // first, though no line repeats an id by itself.
  HeaderMap dup = two;
  dup.append("ecn-dscp-context-id", "(1 0 17 19 21)");
  EXPECT_EQ(read_ecn_dscp_context_id_header(dup)->error().kind,
            EcnDscpContextIdError::Kind::DuplicateContextId);

  HeaderMap bad;
  bad.append("ecn-dscp-context-id", "(10 0 5 7 9)\x7f");
  EXPECT_EQ(read_ecn_dscp_context_id_header(bad)->error().message(),
            "ECN-DSCP-Context-ID: a field line that is not field content");

  HeaderMap empty;
  empty.append("ecn-dscp-context-id", "");
  ASSERT_TRUE(read_ecn_dscp_context_id_header(empty)->has_value());
}

TEST(EcnDscpContextId, SerializesWhatItParses) {
  // No assignments serialize to an empty value, the same text the parser reads as an empty List.
  EXPECT_EQ(*serialize_ecn_dscp_context_id({}), "");
  std::vector<Assignment> list{{10, 0, 5, 7, 9}, {46, 1, 3, 11, 13}};
  auto text = serialize_ecn_dscp_context_id(list);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "(10 0 5 7 9), (46 1 3 11 13)");
  EXPECT_EQ(*parse_ecn_dscp_context_id(*text), list);
  // The last number has 16 digits, one above the largest the parser takes, so its text could not
  // be read back.
  std::vector<Assignment> huge{{0, 0, 1, 3, 1'000'000'000'000'000}};
  EXPECT_EQ(serialize_ecn_dscp_context_id(huge).error().kind,
            EcnDscpContextIdError::Kind::ValueTooLargeForInteger);
}

}  // namespace
}  // namespace masque_proto
