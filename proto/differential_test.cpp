// Differential codec test against python3-protobuf, built from the same .proto files.
//
// Deviation on purpose: inside a map entry our encoder leaves out an empty key and a value with no
// field set, as our wire form requires; libprotobuf always writes both. Random values therefore
// never hold such entries here, and MapEntryDeviation pins the difference down.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "proto/agent.hpp"
#include "proto/controller.hpp"
#include "proto/empty.hpp"
#include "proto/random_message.hpp"
#include "rpc/protobuf/codec.hpp"

namespace {

using rpc::protobuf::MessageTable;

std::map<std::string, const MessageTable*> tables() {
  std::map<std::string, const MessageTable*> out;
  for (auto all : {proto::agent::v1::all_messages(), proto::controller::v1::all_messages(),
                   proto::google::protobuf::all_messages()}) {
    for (const MessageTable* t : all) out[t->full_name] = t;
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

std::vector<std::uint8_t> from_hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         (name + "." + std::to_string(::getpid()) + ".txt");
}

void run_oracle(const std::string& args) {
  std::string cmd = std::string(TAVRINE_PYTHON3) + " " + TAVRINE_SOURCE_DIR +
                    "/proto/differential_oracle.py " + TAVRINE_PROTO_PY_DIR + " " + args;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::vector<std::pair<std::string, std::string>> read_lines(const std::filesystem::path& p) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in(p);
  std::string name, data, line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    ls >> name;
    data.clear();
    ls >> data;
    out.emplace_back(name, data);
  }
  return out;
}

TEST(Differential, OurEncodingIsCanonicalForPythonProtobuf) {
  auto all = tables();
  std::mt19937_64 rng(20261216);
  std::vector<std::pair<std::string, std::string>> ours;
  std::ofstream out(temp_file("ours"));
  for (const auto& [name, table] : all) {
    for (int i = 0; i < 40; ++i) {
      void* msg = table->ops.create();
      proto::testing::random_fill(*table, msg, rng);
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(rpc::protobuf::encode(*table, msg, bytes));
      ASSERT_EQ(bytes.size(), rpc::protobuf::encoded_len(*table, msg));
      // Our own decoder gives back the same value.
      void* back = table->ops.create();
      auto r = rpc::protobuf::merge(*table, back, bytes);
      ASSERT_TRUE(r) << name << ": " << r.error().to_string();
      EXPECT_TRUE(table->ops.equal(msg, back)) << name << " " << to_hex(bytes);
      table->ops.destroy(back);
      table->ops.destroy(msg);
      ours.emplace_back(name, to_hex(bytes));
      out << name << " " << ours.back().second << "\n";
    }
  }
  out.close();
  run_oracle("reencode " + temp_file("ours").string() + " " + temp_file("theirs").string());
  auto theirs = read_lines(temp_file("theirs"));
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(theirs[i], ours[i]) << "python re-encoded " << ours[i].first << " differently";
  }
  std::filesystem::remove(temp_file("ours"));
  std::filesystem::remove(temp_file("theirs"));
}

TEST(Differential, WeDecodeAndReencodePythonsBytesUnchanged) {
  auto all = tables();
  run_oracle("random 7 40 " + temp_file("python").string());
  auto lines = read_lines(temp_file("python"));
  ASSERT_EQ(lines.size(), all.size() * 40);
  for (const auto& [name, data] : lines) {
    auto it = all.find(name);
    ASSERT_NE(it, all.end()) << name;
    const MessageTable& table = *it->second;
    void* msg = table.ops.create();
    auto r = rpc::protobuf::merge(table, msg, from_hex(data));
    ASSERT_TRUE(r) << name << " " << data << ": " << r.error().to_string();
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(rpc::protobuf::encode(table, msg, again));
    EXPECT_EQ(to_hex(again), data) << name;
    table.ops.destroy(msg);
  }
  std::filesystem::remove(temp_file("python"));
}

TEST(Differential, MapEntryDeviation) {
  // {"": {}}: we write the entry with neither key nor value; python writes both and reads ours.
  proto::agent::v1::NetworkStatus net;
  net.peer_activity[""] = {};
  EXPECT_EQ(to_hex(rpc::protobuf::encode_to_vec(net)), "4a00");
  {
    std::ofstream out(temp_file("map"));
    out << "tavrine.agent.v1.NetworkStatus 4a00\n";
  }
  run_oracle("reencode " + temp_file("map").string() + " " + temp_file("map_out").string());
  auto lines = read_lines(temp_file("map_out"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].second, "4a040a001200");
  auto theirs = rpc::protobuf::decode<proto::agent::v1::NetworkStatus>(from_hex(lines[0].second));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, net);
  std::filesystem::remove(temp_file("map"));
  std::filesystem::remove(temp_file("map_out"));
}

}  // namespace
