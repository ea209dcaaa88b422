// Upward calls of the binary reader and writer: peer handles belong to the
// node runtime and store keys and versions to the store.  Those layers register
// their codecs here at start-up; until they do, the calls answer E_FAIL.
#pragma once

#include <vector>

#include "foundation/QZResult.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;
class Key;
class Node;
class NodeId;
class Store;
class Timestamp;

// Peer-handle codec, registered by the node runtime.
struct NodeIdCodec {
    // Writes the node-id form of id; E_FAIL for a null handle.
    HRESULT (*write)(BinaryWriter& writer, const NodeId& id) = nullptr;
    // Reads a node-id form into id through node; false when it cannot.
    bool (*read)(BinaryReader& reader, NodeId& id, const Node& node) = nullptr;
};

// Store-key and store-version codec, registered by the store.
struct StoreCodec {
    HRESULT (*writeKeys)(BinaryWriter& writer, const std::vector<Key>& keys, const Store& store) = nullptr;
    HRESULT (*readKeys)(BinaryReader& reader, std::vector<Key>& keys, const Store& store) = nullptr;
    HRESULT (*writeTimestamp)(BinaryWriter& writer, const Timestamp& t) = nullptr;
    HRESULT (*readTimestamp)(BinaryReader& reader, Timestamp& t, const Store& store) = nullptr;
};

// Registration is meant for start-up; a later call replaces the codec.
void registerNodeIdCodec(const NodeIdCodec& codec) noexcept;
void registerStoreCodec(const StoreCodec& codec) noexcept;
NodeIdCodec nodeIdCodec() noexcept;
StoreCodec storeCodec() noexcept;

}  // namespace QZ
