#pragma once

// Readers and writers of anchor sources. A parser indexes one source (a JSON
// document in the anchor-file layout, or the environment server's entities)
// per anchor and component type and fills runtime components from it; the
// JSON parser also writes a registry out as a document. AnchorSerializer joins
// a parser with an optional query filter and imports into a registry.
//
// The JSON readers fail by throwing std::runtime_error whose text begins
// "Anchor Parser: " (document level) or "Anchor Serializer: " (element level),
// or the JSON library's own error for inner keys and value types.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavren_client_library/kavren_client.h"
#include "spatial_anchors/query/sim_anchor_query_filter.h"
#include "spatial_anchors/sim_anchor_manager.h"

namespace tessaly {

struct AnchorDataFormat {};

struct AnchorDataFormatJson : AnchorDataFormat {
  nlohmann::json json;
};

struct AnchorDataFormatGrpc : AnchorDataFormat {
  explicit AnchorDataFormatGrpc(const std::vector<kavren::SpatialAnchor>& list) : anchors(list) {}
  const std::vector<kavren::SpatialAnchor>& anchors;
};

// Parses an anchor uuid text: 36 characters 8-4-4-4-12 or 32 digits, either
// case, optionally in braces. Throws std::runtime_error otherwise.
AnchorUuid parseAnchorUuidText(const std::string& text);

// The document printed the way anchor files are written: sorted keys, 4-space
// indentation, UTF-8 kept as is, no final line break. Throws, writing nothing,
// when the document holds what could not be read back: a text that is not
// UTF-8 (the JSON library's error) or a number that is not finite
// (std::runtime_error).
std::string printAnchorDocument(const nlohmann::json& document);

class AnchorParser {
 public:
  virtual ~AnchorParser() = default;
  virtual void deserialize(const std::shared_ptr<AnchorDataFormat>& format) = 0;
  virtual std::vector<AnchorUuid> getAnchorIDs() const = 0;
  virtual std::vector<XrSpaceComponentTypeQV> getAvailableAnchorComponents(const AnchorUuid& uuid) const = 0;
  virtual bool deserializeAnchor(const AnchorUuid& uuid, XrSpaceComponentTypeQV type,
                                 IAnchorComponent& component) = 0;
  virtual std::shared_ptr<AnchorDataFormat> serialize(const AnchorManager& manager) = 0;
};

class AnchorParserJson : public AnchorParser {
 public:
  struct ComponentDeserializer {
    std::string name;
    std::function<void(const nlohmann::json&, IAnchorComponent&)> deserialize;
  };
  struct ComponentSerializer {
    std::string name;
    std::function<void(nlohmann::json&, const IAnchorComponent&)> serialize;
  };
  struct Anchor {
    AnchorUuid uuid{};
    std::unordered_map<XrSpaceComponentTypeQV, nlohmann::json> components;
  };

  AnchorParserJson();

  void deserialize(const std::shared_ptr<AnchorDataFormat>& format) override;
  std::vector<AnchorUuid> getAnchorIDs() const override;
  std::vector<XrSpaceComponentTypeQV> getAvailableAnchorComponents(const AnchorUuid& uuid) const override;
  bool deserializeAnchor(const AnchorUuid& uuid, XrSpaceComponentTypeQV type, IAnchorComponent& component) override;
  std::shared_ptr<AnchorDataFormat> serialize(const AnchorManager& manager) override;

 private:
  std::vector<std::pair<XrSpaceComponentTypeQV, ComponentDeserializer>> componentDeserializers;
  std::unordered_map<AnchorUuid, Anchor, AnchorUuidHash> anchors;
};

class AnchorParserGrpc : public AnchorParser {
 public:
  void deserialize(const std::shared_ptr<AnchorDataFormat>& format) override;
  std::vector<AnchorUuid> getAnchorIDs() const override;
  std::vector<XrSpaceComponentTypeQV> getAvailableAnchorComponents(const AnchorUuid& uuid) const override;
  bool deserializeAnchor(const AnchorUuid& uuid, XrSpaceComponentTypeQV type, IAnchorComponent& component) override;
  std::shared_ptr<AnchorDataFormat> serialize(const AnchorManager& manager) override;

 private:
  std::unordered_map<AnchorUuid, kavren::SpatialAnchor, AnchorUuidHash> anchors;
  std::vector<kavren::SpatialAnchor> emptyList;
};

class AnchorSerializer {
 public:
  AnchorSerializer(std::shared_ptr<AnchorParser> parser, std::shared_ptr<AnchorQueryFilter> filter);

  // Imports the anchors of the source that pass the filter into `target`;
  // returns their uuids once each, ascending.
  std::vector<AnchorUuid> deserializeManager(const std::shared_ptr<AnchorDataFormat>& format, AnchorManager& target);
  void deserialize(const std::shared_ptr<AnchorDataFormat>& format);
  std::shared_ptr<AnchorDataFormat> serialize() const;
  void addAnchor(const AnchorManager& source, const AnchorUuid& uuid);
  void removeAnchor(const AnchorUuid& uuid);
  bool testUUIDFilter(const AnchorUuid& uuid) const;
  bool testComponentFilter(XrSpaceComponentTypeQV type) const;
  // The serializer's own registry (merged anchors before a write).
  const AnchorManager& ownManager() const { return manager; }

 private:
  std::vector<AnchorUuid> importInto(const std::shared_ptr<AnchorDataFormat>& format, AnchorManager& target);

  AnchorManager manager;
  std::shared_ptr<AnchorParser> parser;
  std::shared_ptr<AnchorQueryFilter> filter;
  mutable std::mutex mutex;
};

}  // namespace tessaly
