#pragma once

#include "ui/servers/servers_tab_model.h"

#include <QAbstractListModel>
#include <QList>

namespace velmor {

// The rows of the servers list in the order they are shown, with each row's selected,
// connected and connecting flags from the engine. A new row list resets the model; an engine
// change reports only the rows whose flags changed.
class ServerListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        SelectedRole,
        ConnectedRole,
        ConnectingRole,
        FavoriteRole,
    };

    explicit ServerListModel(QObject *parent = nullptr);

    void setRows(QList<ServersTabRow> rows);
    void setSelection(const ServerSelectionView &selection);

    const ServersTabRow &row(int index) const { return rows_.at(index); }
    ServerRowFlags flags(int index) const;
    const ServerSelectionView &selection() const { return selection_; }
    // The first row with `id`, or -1.
    int indexOf(const QString &id) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QList<ServersTabRow> rows_;
    ServerSelectionView selection_;
};

} // namespace velmor
