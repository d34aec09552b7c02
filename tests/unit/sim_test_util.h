// Helpers for the Tally simulator's unit tests: an engine on small books and
// readers of its replies.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim_requests.h"
#include "tally-sim/engine.h"
#include "tally-sim/request.h"
#include "tally-sim/xml.h"

namespace lr::sim::test {

inline std::unique_ptr<Engine> SmallEngine() {
  auto engine = std::make_unique<Engine>();
  std::string error;
  EXPECT_TRUE(engine->LoadJson(kSmallBooks, &error)) << error;
  return engine;
}

inline std::string Ask(Engine& engine, std::string_view body) {
  return engine.Answer(ParseRequest(body));
}

inline XmlNode Parse(std::string_view reply) {
  XmlNode root;
  std::string error;
  EXPECT_TRUE(ParseXml(reply, &root, &error)) << error << "\n" << reply;
  return root;
}

// The node at a path of child names, or nullptr.
inline const XmlNode* At(const XmlNode& root, std::initializer_list<std::string_view> path) {
  const XmlNode* n = &root;
  for (auto name : path) {
    n = n->Child(name);
    if (n == nullptr) return nullptr;
  }
  return n;
}

struct ImportOutcome {
  bool classic = false;  // Tally's flat RESPONSE, not an ENVELOPE
  std::string status;
  std::map<std::string, std::string> counters;
  std::vector<std::string> errors;
  int64_t Count(const std::string& name) const {
    auto it = counters.find(name);
    return it == counters.end() ? -1 : std::stoll(it->second);
  }
};

// Reads either reply shape: an ENVELOPE (line errors and IMPORTRESULT in
// DATA) or the older envelope's RESPONSE (line errors and counters directly).
inline ImportOutcome ReadImport(std::string_view reply) {
  ImportOutcome out;
  const XmlNode root = Parse(reply);
  if (root.name == "RESPONSE") {
    out.classic = true;
    for (const auto& c : root.children) {
      if (c.name == "LINEERROR") {
        out.errors.push_back(c.text);
      } else {
        out.counters[c.name] = c.text;
      }
    }
    return out;
  }
  if (const XmlNode* s = At(root, {"HEADER", "STATUS"})) out.status = s->text;
  const XmlNode* data = At(root, {"BODY", "DATA"});
  if (data == nullptr) return out;
  for (const auto& c : data->children) {
    if (c.name == "LINEERROR") out.errors.push_back(c.text);
    if (c.name == "IMPORTRESULT")
      for (const auto& k : c.children) out.counters[k.name] = k.text;
  }
  return out;
}

inline ImportOutcome Import(Engine& engine, std::string_view objects,
                            std::string_view company = "Test Co") {
  return ReadImport(Ask(engine, ImportXml(company, objects)));
}

inline ImportOutcome ClassicImport(Engine& engine, std::string_view objects,
                                   std::string_view company = "Test Co") {
  return ReadImport(Ask(engine, ClassicImportXml(company, objects)));
}

// The VOUCHER elements of a Voucher Register reply, in order.
inline std::vector<XmlNode> RegisterVouchers(std::string_view reply) {
  std::vector<XmlNode> out;
  const XmlNode root = Parse(reply);
  const XmlNode* data = At(root, {"BODY", "IMPORTDATA", "REQUESTDATA"});
  if (data == nullptr) return out;
  for (const auto& msg : data->children)
    for (const auto& v : msg.children) out.push_back(v);
  return out;
}

inline std::vector<XmlNode> Register(Engine& engine, std::string_view from = "20250101",
                                     std::string_view to = "20251231",
                                     std::string_view company = "Test Co") {
  return RegisterVouchers(Ask(engine, VoucherRegisterXml(company, from, to)));
}

// The entries of a COLLECTION reply.
inline std::vector<XmlNode> CollectionItems(std::string_view reply) {
  const XmlNode root = Parse(reply);
  const XmlNode* coll = At(root, {"BODY", "DATA", "COLLECTION"});
  EXPECT_NE(coll, nullptr) << reply;
  return coll ? coll->children : std::vector<XmlNode>{};
}

}  // namespace lr::sim::test
