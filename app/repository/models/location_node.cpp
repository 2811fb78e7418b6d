/*
 * Produces debug text for location nodes; the stream operator prints what toString composes, where
 * children counts direct children only.
 */
#include "repository/models/location_node.h"

namespace velmor {

QString nodeTypeText(NodeType type) {
    switch (type) {
    case NodeType::country:
        return QStringLiteral("NodeType.country");
    case NodeType::city:
        return QStringLiteral("NodeType.city");
    case NodeType::server:
        return QStringLiteral("NodeType.server");
    }
    return {};
}

QString LocationNode::toString() const {
    return QStringLiteral("LocationNode(%1, %2, children=%3)").arg(nodeTypeText(type_), id_).arg(children_->size());
}

QDebug operator<<(QDebug debug, const LocationNode &node) {
    // Restores the caller's stream settings on return, so noquote does not leak.
    QDebugStateSaver saver(debug);
    debug.noquote() << node.toString();
    return debug;
}

} // namespace velmor
