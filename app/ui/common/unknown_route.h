#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace velmor {

// The page of a route name the route table does not know. As the first route of its navigator
// (or outside any) it shows the view it was given, the auth gate; pushed over other pages it
// shows nothing and removes its own route after its first frame, so the user stays where they
// were.
class UnknownRoute : public QWidget {
    Q_OBJECT
public:
    using ChildFactory = std::function<QWidget *()>;
    explicit UnknownRoute(ChildFactory child, QWidget *parent = nullptr);

    // The view shown, or null while nothing is.
    QWidget *child() const { return child_.data(); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Its route exists and is not the first one: the page stands over others.
    bool standsOverOthers() const;

    ChildFactory factory_;
    QPointer<QWidget> child_;
    bool decided_ = false;
};

} // namespace velmor
