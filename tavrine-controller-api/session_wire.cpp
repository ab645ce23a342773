/*
 * Translates between the plain session records and the protobuf message types: to_wire for what
 * the agent sends, from_wire for what the controller sends. Optional parts stay absent when they
 * are absent, since change reports rely on absence to mean unchanged. Outgoing records are copied
 * from a const message, while incoming messages are taken by value and their strings moved out.
 */
#include "tavrine-controller-api/session_wire.hpp"

namespace tavrine_controller_api::session {
namespace {

namespace cv1 = ::proto::controller::v1;

cv1::BuildId build_to_wire(const BuildId& b) {
  return cv1::BuildId{b.version, b.built_at};
}

BuildId build_from_wire(cv1::BuildId&& b) {
  return BuildId{std::move(b.version), std::move(b.built_at)};
}

VersionArtifact artifact_from_wire(cv1::VersionArtifact&& a) {
  VersionArtifact out;
  // The check keeps an artifact without a build distinct from one whose build has empty texts.
  if (a.build) out.build = build_from_wire(std::move(*a.build));
  out.url = std::move(a.url);
  out.sha256 = std::move(a.sha256);
  return out;
}

UpdateOffer offer_from_wire(cv1::UpdateOffer&& o) {
  UpdateOffer out;
  if (o.target) out.target = artifact_from_wire(std::move(*o.target));
  for (auto& a : o.installable) out.installable.push_back(artifact_from_wire(std::move(a)));
  return out;
}

cv1::AgentStateReport report_to_wire(const AgentStateReport& r) {
  cv1::AgentStateReport out;
  out.full = r.full;
  out.text_2 = r.field2;
  out.text_3 = r.field3;
  out.text_4 = r.field4;
  out.text_5 = r.field5;
  // A present but empty list is still sent, as it means no addresses, not unknown ones.
  if (r.local_addresses) out.local_addresses = cv1::AddressList{r.local_addresses->addresses};
  out.text_7 = r.field7;
  out.config_text = r.field8;
  for (const auto& [key, f] : r.field9) {
    out.flags.emplace(key, cv1::ReportFlags{f.first, f.value, f.second, f.third});
  }
  for (const auto& [key, n] : r.networks) {
    // Counters are capped at 2^63 - 1, the largest signed 64-bit value; a count of 2^63 goes out
    // as 2^63 - 1 and stays there as it grows.
    out.networks.emplace(key,
                         cv1::NetworkReport{std::min(n.counter_a, kMaxReportedCounter),
                                            std::min(n.counter_b, kMaxReportedCounter), n.flag});
  }
  out.text_11 = r.field11;
  if (r.issues) {
    cv1::IssueList list;
    list.entries.reserve(r.issues->entries.size());
    for (const auto& issue : r.issues->entries) {
      cv1::Issue w;
      w.kind = issue.kind;
      for (const auto& ref : issue.refs) {
        cv1::IssueRef wr;
        // Index 0 is the pair of kind and text. The alternatives on the wire are chosen by index:
        // TextA goes to 1, any other kind to 2, and the marker, which has no content, to 3.
        if (const auto* text = std::get_if<0>(&ref.ref)) {
          if (text->first == IssueRef::Kind::TextA) {
            wr.ref.emplace<1>(text->second);
          } else {
            wr.ref.emplace<2>(text->second);
          }
        } else {
          wr.ref.emplace<3>();
        }
        w.refs.push_back(std::move(wr));
      }
      w.args = issue.args;
      list.entries.push_back(std::move(w));
    }
    out.issues = std::move(list);
  }
  return out;
}

}  // namespace

cv1::AgentMessage to_wire(const AgentMessage& message) {
  cv1::AgentMessage out;
  // An empty message matches neither branch, so the wire message goes out with no alternative set.
  if (const auto* hello = std::get_if<AgentHello>(&message.msg)) {
    out.msg.emplace<1>(
        cv1::AgentHello{build_to_wire(hello->build), hello->os, hello->arch, hello->os_version});
  } else if (const auto* report = std::get_if<AgentStateReport>(&message.msg)) {
    out.msg.emplace<2>(report_to_wire(*report));
  }
  return out;
}

ControllerMessage from_wire(cv1::ControllerMessage message) {
  // Starts as monostate and stays so when the incoming message holds none of the three known
  // alternatives, so callers must handle that case.
  ControllerMessage out;
  if (auto* hello = std::get_if<1>(&message.msg)) {
    ServerHello h;
    if (hello->offer) h.offer = offer_from_wire(std::move(*hello->offer));
    out.msg = std::move(h);
  } else if (auto* update = std::get_if<2>(&message.msg)) {
    out.msg =
        ConfigUpdate{std::move(update->config_toml), static_cast<std::int64_t>(update->serial)};
  } else if (auto* offer = std::get_if<3>(&message.msg)) {
    // An offer sent on its own takes the same conversion as one inside the hello, so both arrive
    // in the same form.
    out.msg = offer_from_wire(std::move(*offer));
  }
  return out;
}

}  // namespace tavrine_controller_api::session
