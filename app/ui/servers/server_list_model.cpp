/*
 * Keeps the server rows apart from the engine's selection and joins them on reading: the selected,
 * connected and connecting flags are not stored but worked out from selection_ each time. A
 * selection change therefore leaves the rows untouched and only has to announce where the flags
 * differ.
 */
#include "ui/servers/server_list_model.h"

namespace velmor {

ServerListModel::ServerListModel(QObject *parent) : QAbstractListModel(parent) {}

void ServerListModel::setRows(QList<ServersTabRow> rows) {
    // Listeners are told while rows_ still holds the old list; ServerListView reads the focused
    // row at that moment.
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

void ServerListModel::setSelection(const ServerSelectionView &selection) {
    if (selection == selection_) {
        return;
    }
    // Both selections are needed for the comparison, and selection_ is replaced before the signals
    // go out so that listeners read the new flags.
    const ServerSelectionView previous = selection_;
    selection_ = selection;
    // Only rows named by the old or the new selection can change; report each run of them.
    int runStart = -1;
    // The loop runs one step past the last row to close a run that reaches the end. With five rows
    // where 3 and 4 changed, i = 5 counts as unchanged and reports 3 to 4.
    for (int i = 0; i <= int(rows_.size()); ++i) {
        const bool changed = i < int(rows_.size()) && serverRowFlags(previous, rows_[i].server->id) !=
                                                          serverRowFlags(selection_, rows_[i].server->id);
        if (changed && runStart < 0) {
            runStart = i;
        } else if (!changed && runStart >= 0) {
            Q_EMIT dataChanged(index(runStart), index(i - 1), {SelectedRole, ConnectedRole, ConnectingRole});
            runStart = -1;
        }
    }
}

ServerRowFlags ServerListModel::flags(int index) const {
    return serverRowFlags(selection_, rows_.at(index).server->id);
}

int ServerListModel::indexOf(const QString &id) const {
    for (int i = 0; i < int(rows_.size()); ++i) {
        if (rows_[i].server->id == id) {
            return i;
        }
    }
    return -1;
}

int ServerListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant ServerListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size())) {
        return {};
    }
    const ServersTabRow &row = rows_[index.row()];
    const ServerRowFlags f = flags(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return row.displayName;
    case IdRole:
        return row.server->id;
    case SelectedRole:
        return f.selected;
    case ConnectedRole:
        return f.connected;
    case ConnectingRole:
        return f.connecting;
    case FavoriteRole:
        return row.server->isFavorite;
    default:
        return {};
    }
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
    return {{Qt::DisplayRole, "displayName"}, {IdRole, "id"},
            {SelectedRole, "selected"},       {ConnectedRole, "connected"},
            {ConnectingRole, "connecting"},   {FavoriteRole, "favorite"}};
}

} // namespace velmor
