#pragma once

#include <QDebug>
#include <QString>

#include <memory>
#include <vector>

namespace velmor {

enum class NodeType { country, city, server };

// "NodeType.country", "NodeType.city" or "NodeType.server".
QString nodeTypeText(NodeType type);

// One node of the location tree. Nodes carry only their id and shape; screens look the servers
// up by id. Equal when the ids are equal: an expanded node stays expanded across reloads.
class LocationNode {
public:
    LocationNode(QString id, NodeType type, std::vector<LocationNode> children = {})
        : id_(std::move(id)),
          type_(type),
          children_(std::make_shared<const std::vector<LocationNode>>(std::move(children))) {}

    const QString &id() const { return id_; }
    NodeType type() const { return type_; }
    const std::vector<LocationNode> &children() const { return *children_; }

    // "LocationNode(NodeType.city, city:germany:berlin, children=2)"
    QString toString() const;

    friend bool operator==(const LocationNode &a, const LocationNode &b) { return a.id_ == b.id_; }

private:
    QString id_;
    NodeType type_;
    // Shared: states copy trees often and never change them.
    std::shared_ptr<const std::vector<LocationNode>> children_;
};

QDebug operator<<(QDebug debug, const LocationNode &node);

} // namespace velmor
