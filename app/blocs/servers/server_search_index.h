#pragma once

#include "repository/models/server_location.h"

#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace velmor {

// The searched texts and filter values of one list of locations, worked out once per list: a
// typed character then only compares texts, with no expression run on any row.
class ServerSearchIndex {
public:
    explicit ServerSearchIndex(QList<ServerLocationPtr> servers);

    // Whether this index was made of `servers`: the same records in the same order.
    bool indexes(const QList<ServerLocationPtr> &servers) const;

    // Positions, in list order, of the locations whose protocol value is `protocol` and whose
    // region value is `region` ("all" lets every location pass either) and whose searched texts
    // contain `query`, which is lower case (the empty query is in every text).
    QList<qsizetype> matching(const QString &protocol, const QString &region, const QString &query) const;

    // Whether one of the location's searched texts, lower-cased, contains `query`: its short
    // name, locName, locLabel, the legacy country of its locName, its raw country and region code.
    static bool textsContain(const ServerLocation &location, const QString &query);

private:
    struct Keys {
        // The lower-cased searched texts, each ended by a NUL so that no match spans two.
        QString texts;
        QString protocol;
        std::optional<QString> region;
    };

    QList<ServerLocationPtr> servers_;
    std::vector<Keys> keys_;
};

} // namespace velmor
