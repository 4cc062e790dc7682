// The registry of data piece classes by type name, with which layouts are
// rebuilt from their JSON description.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ktq/DataPieces.h"

namespace ktq::internal {

class DataPieceFactory {
 public:
  // Builds a new piece, owned by the caller, into the layout being declared.
  using Maker = DataPiece* (*)(const DataPiece::MakerBundle& bundle);

  // Registers one piece class under makePieceName(kind, element type).
  template <class PieceClass>
  class Registerer {
   public:
    Registerer(const std::string& kindName, const std::string& elementTypeName) {
      DataPieceFactory::get().makers_[makePieceName(kindName, elementTypeName)] = &makeDataPiece;
    }
    // Registers under a type name formed already (the text pieces' kind form).
    explicit Registerer(const std::string& typeName) { DataPieceFactory::get().makers_[typeName] = &makeDataPiece; }
    static DataPiece* makeDataPiece(const DataPiece::MakerBundle& bundle) { return new PieceClass(bundle); }
  };

  // The process-wide registry.
  static DataPieceFactory& get();
  // The piece registered under `typeName` (exact match) built from `bundle`,
  // or nothing when no class has that name.
  static std::unique_ptr<DataPiece> makeDataPiece(const std::string& typeName, const DataPiece::MakerBundle& bundle);

  const std::map<std::string, Maker>& getMakers() const { return makers_; }

 private:
  DataPieceFactory() = default;
  std::map<std::string, Maker> makers_;
};

}  // namespace ktq::internal
